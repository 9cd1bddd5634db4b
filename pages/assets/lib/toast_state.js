// The records between the core and toast pages, and the one undo window both
// read: the core offers undo for as long as the toast shows a paste.

/** How long after a paste it may be undone, and how long its toast stays up. */
export const toastAutoCloseMs = 12_000;

/**
 * What the core page asks the toast to show. A field whose value is
 * undefined is left out of the JSON.
 * @typedef {{ kind: 'loading', label: string }
 *   | { kind: 'error', message: string, settingsRelated: boolean, canRetry: boolean }
 *   | { kind: 'replaced', language: string, action: string, canUndo: boolean, targetLanguage?: string }
 *   | { kind: 'result', text: string, language: string, action: string, targetLanguage?: string, note?: string }} ToastState
 */

/**
 * What the user did on the toast.
 * @typedef {{ kind: 'undo' } | { kind: 'copy' } | { kind: 'settings' } | { kind: 'retry' } | { kind: 'close' }
 *   | { kind: 'try-as', action: string }
 *   | { kind: 'change-language', language: string }
 *   | { kind: 'translate-to', targetLanguage: string }} ToastAction
 */
