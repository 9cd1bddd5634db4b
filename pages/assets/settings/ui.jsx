// The small building blocks both halves of the settings page draw with: a
// card, a labelled field, a switch, a row, a muted line and a warning box.
// Their class names are the ones settings.css styles.

import { useId } from 'preact/hooks';

/** @typedef {import('preact').ComponentChildren} Children */

/** @param {{ title: string, children?: Children, className?: string, id?: string }} props */
export function Card({ title, children, className, id }) {
  const headingId = useId();
  return (
    <section class={className ? `card ${className}` : 'card'} id={id} aria-labelledby={headingId}>
      <h2 id={headingId}>{title}</h2>
      {children}
    </section>
  );
}

/**
 * A label over its control; `control` gets the id the label points at,
 * `id` when given.
 * @param {{ label: string, children: (id: string) => Children, hint?: Children, id?: string }} props
 */
export function Field({ label, children, hint, id: given }) {
  const own = useId();
  const id = given ?? own;
  return (
    <div class="field">
      <label for={id}>{label}</label>
      {children(id)}
      {hint ? <p class="muted">{hint}</p> : null}
    </div>
  );
}

/**
 * A checkbox drawn as a pill, its label beside it and a help line under the
 * label; clicking the label flips it.
 * @param {{ label: string, help?: string, checked: boolean, disabled?: boolean,
 *           onChange: (checked: boolean) => void, id?: string }} props
 */
export function Switch({ label, help, checked, disabled, onChange, id }) {
  const own = useId();
  const inputId = id ?? own;
  const helpId = `${inputId}-help`;
  return (
    <div class="switch-row">
      <input
        type="checkbox"
        role="switch"
        class="switch"
        id={inputId}
        checked={checked}
        disabled={disabled}
        aria-describedby={help ? helpId : undefined}
        onChange={(e) => onChange(/** @type {HTMLInputElement} */ (e.currentTarget).checked)}
      />
      <div class="switch-text">
        <label for={inputId}>{label}</label>
        {help ? (
          <p class="muted" id={helpId}>
            {help}
          </p>
        ) : null}
      </div>
    </div>
  );
}

/** Items on one line that wrap, 10 px apart. @param {{ children?: Children }} props */
export const Row = ({ children }) => <div class="row">{children}</div>;

/** @param {{ children?: Children, id?: string }} props */
export const Muted = ({ children, id }) => (
  <p class="muted" id={id}>
    {children}
  </p>
);

/** A warning box, announced as an alert. @param {{ children?: Children, id?: string }} props */
export const Warning = ({ children, id }) => (
  <div class="warning" role="alert" id={id}>
    {children}
  </div>
);
