// The settings window's fonts, looked up ahead in the core page. WebKit keeps
// a font lookup's answer per look (size, weight and the other traits it keys
// its font cache on, the language among them) and family, and a lookup of a
// family that is not installed costs about a hundred fontconfig matches:
// the settings page's font stack names five such families in most desktops,
// so its first show spent most of its fonts' time on those. The pages share
// one web process and so one font cache: the core page lays out a word in each
// of the settings page's looks, with its language, one look per turn while
// idle, so that the first show finds every answer made.

/** The settings page's font stack, as its stylesheet names it. */
export const settingsFontStack = 'system-ui, -apple-system, BlinkMacSystemFont, "Segoe UI", Roboto, sans-serif';

/**
 * Each look of the settings page's text in its font stack: size in px,
 * weight, and whether its figures are tabular or its letters spaced (either
 * gives another font).
 * @typedef {{ size: number, weight: number, tabular?: boolean, spaced?: boolean }} TextLook
 * @type {TextLook[]}
 */
export const settingsTextLooks = [
  { size: 14, weight: 400 },
  { size: 14, weight: 500 },
  { size: 20, weight: 700 },
  { size: 17, weight: 700 },
  { size: 15, weight: 650 },
  { size: 13.5, weight: 400 },
  { size: 13.5, weight: 500 },
  { size: 13.5, weight: 500, tabular: true, spaced: true },
  { size: 13, weight: 400 },
  { size: 13, weight: 500 },
  { size: 13, weight: 600 },
  { size: 13, weight: 400, tabular: true },
  { size: 13, weight: 500, tabular: true },
  { size: 12.5, weight: 400 },
  { size: 12, weight: 400 },
  { size: 11, weight: 400 },
  { size: 11, weight: 600 },
];

/** The CSS text of one look in the settings page's stack. @param {TextLook} look */
export const lookStyle = (look) =>
  `font: ${look.weight} ${look.size}px ${settingsFontStack};` +
  (look.tabular ? ' font-variant-numeric: tabular-nums;' : '') +
  (look.spaced ? ' letter-spacing: 0.04em;' : '');

/**
 * Lays out `text` in every look, and a bare text field (the controls' own
 * font), inside a box out of sight in `doc` with the language `lang`, one
 * look per call of `next`. The box stays: a font that nothing shows any more
 * may be dropped from the cache under memory pressure.
 * @param {{ doc: Document, lang: string, text: string, next: (step: () => void) => void, looks?: TextLook[] }} options
 * @returns {Promise<void>} settles once every look is laid out
 */
export function warmSettingsFonts({ doc, lang, text, next, looks = settingsTextLooks }) {
  const box = doc.createElement('div');
  box.lang = lang;
  box.setAttribute('aria-hidden', 'true');
  box.style.cssText = 'position: absolute; top: 0; left: -10000px; visibility: hidden; white-space: nowrap';
  doc.body.append(box);
  const steps = [
    ...looks.map((look) => () => {
      const span = doc.createElement('span');
      span.style.cssText = lookStyle(look);
      span.textContent = text;
      return span;
    }),
    () => doc.createElement('input'),
  ];
  return new Promise((resolve) => {
    /** @param {number} i */
    const step = (i) => {
      if (i === steps.length) return resolve();
      const element = steps[i]();
      box.append(element);
      // Reading its size lays it out now, which looks its font up.
      element.getBoundingClientRect();
      next(() => step(i + 1));
    };
    next(() => step(0));
  });
}
