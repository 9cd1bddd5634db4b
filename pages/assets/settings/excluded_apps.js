// The list of applications where Ortavo stays quiet, as the Desktop card
// shows it: the rows with their titles, the ids to ask names for, what the
// app picker offers, and the edits its buttons make.

import { builtinExclusions, effectiveExclusions, exclusionMatcher, maxOwnExclusions } from '../lib/desktop_settings_schema.js';
import { getMessageOrKey } from '../lib/i18n.js';

/** @typedef {import('../lib/desktop_settings_schema.js').DesktopSettings} DesktopSettings */
/** @typedef {Pick<DesktopSettings, 'excluded' | 'removedBuiltins'>} ExclusionLists */
/** @typedef {{ bundleId: string, name: string }} AppInfo */

/**
 * @typedef {object} ExcludedRow
 * @property {string} pattern the entry as stored
 * @property {boolean} builtin one of the defaults
 * @property {string} title the row's title; for a named app its name
 * @property {string | null} bundleId shown under a known name, else null
 * @property {string} removeName the accessible name of the row's Remove button
 */

/** @param {string} pattern */
const isPrefix = (pattern) => pattern.endsWith('*');

/**
 * @param {string} pattern @param {boolean} builtin
 * @param {Readonly<Record<string, string>>} names
 * @returns {ExcludedRow}
 */
function row(pattern, builtin, names) {
  const name = isPrefix(pattern) ? undefined : names[pattern];
  const title = isPrefix(pattern)
    ? getMessageOrKey('desktop_excluded_prefix', pattern.slice(0, -1))
    : name ?? pattern;
  return {
    pattern,
    builtin,
    title,
    bundleId: name !== undefined ? pattern : null,
    removeName: getMessageOrKey('desktop_excluded_remove_named', title),
  };
}

/**
 * @typedef {object} ExcludedView
 * @property {ExcludedRow[]} defaults the defaults the user kept, in their order
 * @property {string} defaultsLabel the name of their group, with their count
 * @property {ExcludedRow[]} own the user's own entries as drawn: the first `maxOwnExclusions`
 * @property {number} ownCount how many entries of their own the user has, drawn or not
 * @property {boolean} full whether they reached `maxOwnExclusions`, so that none can be added
 * @property {string | null} limitNote why none can be added, while full
 * @property {string | null} shownNote how many of the user's own are drawn, when not all are
 */

/**
 * The user's own entries the card draws: a longer list stored before stays
 * in force whole, but only its beginning is drawn.
 * @param {ExclusionLists} lists
 */
const drawnOwn = (lists) => lists.excluded.slice(0, maxOwnExclusions);

/**
 * The rows of the list as the card draws them: the user's own, then the
 * defaults as one group.
 * @param {ExclusionLists} lists
 * @param {Readonly<Record<string, string>>} names application names by bundle id
 * @returns {ExcludedView}
 */
export function excludedView(lists, names) {
  const removed = new Set(lists.removedBuiltins);
  const own = drawnOwn(lists).map((p) => row(p, false, names));
  const ownCount = lists.excluded.length;
  const full = ownCount >= maxOwnExclusions;
  const defaults = builtinExclusions.filter((p) => !removed.has(p)).map((p) => row(p, true, names));
  return {
    defaults,
    defaultsLabel: getMessageOrKey('desktop_excluded_defaults', String(defaults.length)),
    own,
    ownCount,
    full,
    limitNote: full ? getMessageOrKey('desktop_excluded_limit', String(maxOwnExclusions)) : null,
    shownNote:
      own.length < ownCount ? getMessageOrKey('desktop_excluded_shown', [String(own.length), String(ownCount)]) : null,
  };
}

/**
 * The bundle ids worth a name: every default and drawn own entry that is not
 * a prefix, each once; no more than the desktop names in one call.
 * @param {ExclusionLists} lists
 * @returns {string[]}
 */
export function idsToName(lists) {
  return [...new Set([...builtinExclusions, ...drawnOwn(lists)])].filter((p) => p !== '' && !isPrefix(p));
}

/**
 * The names an `app_names` answer gives: only found, non-empty ones.
 * @param {unknown} answer
 * @returns {Record<string, string>}
 */
export function namesFrom(answer) {
  /** @type {Record<string, string>} */
  const names = {};
  if (typeof answer !== 'object' || answer === null) return names;
  for (const [id, found] of Object.entries(answer)) {
    const name = /** @type {{ name?: unknown } | null} */ (found)?.name;
    if (typeof name === 'string' && name !== '') names[id] = name;
  }
  return names;
}

/**
 * The running applications the picker offers: those no pattern in force
 * already covers, each bundle id once, in the order listed.
 * @param {unknown} running a `running_apps` answer
 * @param {ExclusionLists} lists
 * @returns {AppInfo[]}
 */
export function pickableApps(running, lists) {
  if (!Array.isArray(running)) return [];
  const inForce = exclusionMatcher(effectiveExclusions(lists));
  const seen = new Set();
  /** @type {AppInfo[]} */
  const apps = [];
  for (const app of running) {
    const bundleId = app?.bundleId;
    if (typeof bundleId !== 'string' || bundleId === '' || seen.has(bundleId)) continue;
    seen.add(bundleId);
    if (inForce(bundleId)) continue;
    apps.push({ bundleId, name: typeof app.name === 'string' && app.name !== '' ? app.name : bundleId });
  }
  return apps;
}

/**
 * The change a row's Remove button saves: a default is noted as removed, an
 * own entry is taken out.
 * @param {ExclusionLists} lists @param {Pick<ExcludedRow, 'pattern' | 'builtin'>} target
 * @returns {Partial<ExclusionLists>}
 */
export function removal(lists, target) {
  if (target.builtin) {
    return lists.removedBuiltins.includes(target.pattern)
      ? {}
      : { removedBuiltins: [...lists.removedBuiltins, target.pattern] };
  }
  return { excluded: lists.excluded.filter((p) => p !== target.pattern) };
}

/**
 * The change picking an app saves, or null when it is listed already or the
 * list is full.
 * @param {ExclusionLists} lists @param {string} bundleId
 * @returns {Partial<ExclusionLists> | null}
 */
export function addition(lists, bundleId) {
  if (lists.excluded.length >= maxOwnExclusions || lists.excluded.includes(bundleId)) return null;
  return { excluded: [...lists.excluded, bundleId] };
}
