// The one place that turns a trigger into a rewrite: one run at a time, the
// permission and exclusion checks, the toast's states, the paste and what is
// kept of the last run for undo, copy, retry and rerun.

import { errorMessage, isRetryable } from '../engine/messages.js';
import { trace as pageTrace } from '../lib/bridge.js';
import { thrownKind } from '../lib/failures.js';
import { getMessageOrKey, loadingLabel } from '../lib/i18n.js';
import { isBlank } from '../lib/text.js';
import { toastAutoCloseMs } from '../lib/toast_state.js';

/** @typedef {import('../lib/toast_state.js').ToastState} ToastState */
/** @typedef {import('../engine/pipeline.js').RewriteResult} RewriteResult */
/** @typedef {{ text: string, sourceId?: number | null, byCopy?: boolean }} TakenText */

/** Time between two "still waiting" lines while a request is out. */
export const progressPeriodMs = 1_000;

/**
 * @typedef {object} RunTrigger
 * @property {string} action
 * @property {'menu' | 'hotkey' | 'tray'} source
 * @property {string} [text] used as it is; the selection is then not read
 * @property {number} [sourceId]
 * @property {string} [targetLanguage]
 */

/**
 * @typedef {object} RunRequest
 * @property {string} text
 * @property {string} action
 * @property {string} language
 * @property {string} [targetLanguage]
 * @property {string} source
 * @property {number | null} sourceId
 * @property {boolean} [byCopy] taken by a copy: the app showed no selection to read
 */

/** @typedef {{ at: number, used: boolean, sourceId: number | null }} UndoRecord */
/** @typedef {{ text: string, language: string, targetLanguage?: string }} RewriteAnswer */
/** @typedef {(request: RunRequest) => Promise<boolean>} PasteGate */

/**
 * @typedef {object} OrchestratorDeps
 * @property {() => Promise<boolean>} axTrusted
 * @property {() => Promise<boolean | 'terminal'>} frontAppExcluded "terminal" for a terminal, excluded whatever the list says
 * @property {() => Promise<unknown>} showSettings
 * @property {() => Promise<TakenText | null>} readSelection
 * @property {() => Promise<TakenText | null>} copySelection
 * @property {() => Promise<boolean>} [inWaylandSession] where nothing can be read or pasted
 * @property {(text: string, sourceId: number | null) => Promise<string>} replaceSelection
 * @property {(sourceId: number | null) => Promise<boolean>} undoInFrontApp
 * @property {(text: string) => Promise<unknown>} writeClipboard
 * @property {(request: {type: 'REWRITE', text: string, action: string, language: string, targetLanguage?: string}, prepared?: unknown) => Promise<RewriteResult>} performRewrite
 *   `prepared` is what `prepareRewrite` answered for this run, if anything
 * @property {() => unknown} [prepareRewrite] starts what a rewrite reads before the text is in hand
 * @property {(state: ToastState) => void} showToast
 * @property {() => number} now epoch milliseconds
 * @property {(line: string) => void} [trace]
 * @property {(fn: () => void, ms: number) => unknown} [setInterval]
 * @property {(id: any) => void} [clearInterval]
 */


/**
 * A copy without the keys whose value is undefined.
 * @template {Record<string, unknown>} T
 * @param {T} record
 * @returns {T}
 */
function defined(record) {
  return /** @type {T} */ (Object.fromEntries(Object.entries(record).filter(([, v]) => v !== undefined)));
}

/** @param {OrchestratorDeps} deps */
export function createOrchestrator(deps) {
  const {
    axTrusted,
    frontAppExcluded,
    showSettings,
    readSelection,
    copySelection,
    inWaylandSession = async () => false,
    replaceSelection,
    undoInFrontApp,
    writeClipboard,
    performRewrite,
    prepareRewrite = () => undefined,
    showToast,
    now,
    trace = pageTrace,
    setInterval = (fn, ms) => globalThis.setInterval(fn, ms),
    clearInterval = (id) => globalThis.clearInterval(id),
  } = deps;

  let running = false;
  let cancelled = false;
  // Runs started so far, Services runs included.
  let generation = 0;
  /** @type {UndoRecord | null} */
  let undoRecord = null;
  /** @type {RunRequest | null} */
  let lastRequest = null;
  /** @type {string | null} */
  let lastResultText = null;
  /** @type {string | null} */
  let lastReplace = null;
  /** @type {RewriteAnswer | null} */
  let lastServiceAnswer = null;

  /** @param {string} message @param {boolean} settingsRelated @param {boolean} canRetry */
  const showError = (message, settingsRelated, canRetry) =>
    showToast({ kind: 'error', message, settingsRelated, canRetry });

  /** @param {RunRequest} request @param {RewriteAnswer} answer @param {boolean} canUndo */
  const showReplaced = (request, answer, canUndo) =>
    showToast(defined({
      kind: 'replaced',
      language: answer.language,
      action: request.action,
      canUndo,
      targetLanguage: answer.targetLanguage,
    }));

  /** @param {RunRequest} request @param {RewriteAnswer} answer @param {string} [note] */
  const showResult = (request, answer, note) =>
    showToast(defined({
      kind: 'result',
      text: answer.text,
      language: answer.language,
      action: request.action,
      targetLanguage: answer.targetLanguage,
      note,
    }));

  /** @param {RunRequest} request */
  const rewriteRequest = (request) => ({
    type: /** @type {const} */ ('REWRITE'),
    text: request.text,
    action: request.action,
    language: request.language,
    ...(request.targetLanguage ? { targetLanguage: request.targetLanguage } : {}),
  });

  /**
   * Every triggered run, retry and rerun goes through here. The flag is
   * tested and set with no await between, so runs never overlap.
   * @param {() => Promise<void>} body
   */
  async function oneAtATime(body) {
    if (running) {
      trace('a run is already in flight, ignoring this trigger');
      return;
    }
    running = true;
    cancelled = false;
    generation += 1;
    try {
      await body();
    } catch (thrown) {
      trace(`the run failed: ${thrownKind(thrown)}`);
      if (!cancelled) showError(errorMessage('bad_response'), false, false);
    } finally {
      running = false;
      if (cancelled) forget();
    }
  }

  /** @param {RunTrigger} trigger @returns {Promise<TakenText | null>} */
  async function takeText(trigger) {
    if (typeof trigger.text === 'string') return { text: trigger.text, sourceId: trigger.sourceId ?? null };
    const read = await readSelection();
    if (read != null) return read;
    const copied = await copySelection();
    return copied && { ...copied, byCopy: true };
  }

  /** @param {RunTrigger} trigger */
  async function triggeredRun(trigger) {
    // A retry of this run must never undo, or refuse to paste over, what an
    // earlier run left behind.
    undoRecord = null;
    lastReplace = null;
    // The settings and keys are read while the checks and the selection read run.
    const prepared = prepareRewrite();

    if (!(await axTrusted())) {
      trace('no Accessibility permission, opening the settings window');
      try {
        await showSettings();
      } catch {
        // The toast below still tells the user what is missing.
      }
      showError(getMessageOrKey('desktop_error_no_permission'), true, false);
      return;
    }

    let excluded;
    try {
      excluded = await frontAppExcluded();
    } catch {
      // A failed query tells nothing about the app, and calling it excluded
      // would send the user to a list that does not hold it. Going on is safe:
      // the native read, copy, paste and undo check the list and terminals
      // themselves, so nothing is taken from or pasted into such an app.
      trace('could not tell whether the app in front is excluded, going on');
      excluded = false;
    }
    if (excluded === 'terminal') {
      trace('the app in front is a terminal, staying out of it');
      showError(getMessageOrKey('desktop_error_terminal_app'), false, false);
      return;
    }
    if (excluded) {
      trace('the app in front is one Ortavo stays quiet in');
      showError(getMessageOrKey('desktop_error_excluded_app'), true, false);
      return;
    }

    const taken = await takeText(trigger);
    if (!taken || isBlank(taken.text)) {
      // Under Wayland no selection can be had, whatever the user selected.
      if (typeof trigger.text !== 'string' && (await inWaylandSession())) {
        trace('nothing could be read in a Wayland session');
        showError(getMessageOrKey('error_x11_session_needed'), false, false);
        return;
      }
      trace('nothing selected');
      showError(errorMessage('empty_selection'), false, false);
      return;
    }
    trace(`${trigger.source} ${trigger.action}: ${taken.text.length} characters`);
    await perform(
      {
        text: taken.text,
        action: trigger.action,
        language: 'auto',
        ...(trigger.targetLanguage !== undefined ? { targetLanguage: trigger.targetLanguage } : {}),
        source: trigger.source,
        sourceId: taken.sourceId ?? null,
        ...(taken.byCopy ? { byCopy: true } : {}),
      },
      async () => true,
      prepared,
    );
  }

  /** @param {RunRequest} request @param {PasteGate} pasteGate @param {unknown} [prepared] */
  async function perform(request, pasteGate, prepared) {
    lastRequest = request;
    showToast({ kind: 'loading', label: loadingLabel(request.action) });
    trace(`rewrite: asking (${request.action}, ${request.text.length} characters)`);
    const started = now();
    const progress = setInterval(() => trace(`rewrite: still waiting, ${now() - started} ms`), progressPeriodMs);
    /** @type {RewriteResult} */
    let result;
    try {
      const asked = rewriteRequest(request);
      result = await (prepared === undefined ? performRewrite(asked) : performRewrite(asked, prepared));
    } finally {
      clearInterval(progress);
    }
    trace(`rewrite: answered in ${now() - started} ms (${result.ok ? 'ok' : result.code})`);
    if (cancelled) {
      trace('the run was cancelled, dropping the answer');
      return;
    }
    if (!result.ok) {
      trace(`rewrite failed: ${result.code}`);
      showError(result.message, result.settingsRelated, isRetryable(result.code));
      return;
    }
    lastResultText = result.text;
    if (await pasteGate(request)) {
      await paste(request, result);
    } else {
      trace('the result was not pasted: the original is not there to replace');
      showResult(request, result);
    }
  }

  /** @param {RunRequest} request @param {RewriteAnswer} answer */
  async function paste(request, answer) {
    const outcome = await replaceSelection(answer.text, request.sourceId ?? null);
    lastReplace = outcome;
    trace(`replaced ${answer.text.length} characters: ${outcome}`);
    if (outcome === 'pasted') {
      undoRecord = { at: now(), used: false, sourceId: request.sourceId };
      showReplaced(request, answer, true);
    } else {
      undoRecord = null;
      // Neither read nor pasted: the app keeps its text field out of reach (a browser may).
      showResult(request, answer, request.byCopy ? getMessageOrKey('desktop_result_not_pasted') : undefined);
    }
  }

  /** Undoes the last paste while the window is open. @returns {Promise<boolean>} */
  async function undoLastPaste() {
    const record = undoRecord;
    if (!record || record.used || now() - record.at > toastAutoCloseMs) return false;
    // Set before the await, so a second undo meanwhile finds nothing to undo.
    record.used = true;
    let posted = false;
    try {
      posted = (await undoInFrontApp(record.sourceId)) === true;
    } catch {
      posted = false;
    }
    if (posted) {
      if (undoRecord === record) undoRecord = null;
    } else {
      record.used = false;
    }
    return posted;
  }

  /** @param {RunRequest} request @returns {Promise<boolean>} */
  async function sameTextStillSelected(request) {
    try {
      const read = await readSelection();
      const answer = read ?? (await copySelection());
      if (!answer || answer.text !== request.text) return false;
      request.sourceId = answer.sourceId ?? null;
      request.byCopy = read == null;
      return true;
    } catch {
      return false;
    }
  }

  /** @param {{action?: string, language?: string, targetLanguage?: string}} [changes] */
  async function rerun(changes = {}) {
    if (!lastRequest) {
      trace('nothing to rerun yet');
      return;
    }
    /** @type {RunRequest} */
    const request = { ...lastRequest };
    if (changes.action !== undefined) request.action = changes.action;
    if (changes.language !== undefined) request.language = changes.language;
    if (changes.targetLanguage !== undefined) request.targetLanguage = changes.targetLanguage;
    if (request.action !== 'translate') delete request.targetLanguage;

    const hadPaste = undoRecord !== null;
    const wasCopied = lastReplace === 'copied';
    await oneAtATime(async () => {
      const undone = await undoLastPaste();
      await perform(request, async (r) => {
        // The rewritten text still stands where the selection was.
        if (hadPaste && !undone) return false;
        if (!hadPaste && wasCopied) return false;
        return sameTextStillSelected(r);
      });
    });
  }

  /**
   * @param {{action: string, text: string, targetLanguage?: string}} call
   * @returns {Promise<{text: string} | {text: null, error: string}>}
   */
  async function runService({ action, text, targetLanguage }) {
    if (running) {
      trace('service: a run is already in flight, answering busy');
      return { text: null, error: getMessageOrKey('desktop_error_busy') };
    }
    running = true;
    generation += 1;
    try {
      /** @type {RunRequest} */
      const request = {
        text,
        action,
        language: 'auto',
        ...(targetLanguage !== undefined ? { targetLanguage } : {}),
        source: 'service',
        sourceId: null,
      };
      trace(`service ${action}: ${text.length} characters`);
      lastRequest = request;
      undoRecord = null;
      lastReplace = null;
      lastServiceAnswer = null;
      showToast({ kind: 'loading', label: loadingLabel(action) });
      const result = await performRewrite(rewriteRequest(request));
      if (result.ok) {
        lastResultText = result.text;
        lastServiceAnswer = result;
        showReplaced(request, result, false);
        return { text: result.text };
      }
      trace(`service rewrite failed: ${result.code}`);
      showError(result.message, result.settingsRelated, isRetryable(result.code));
      return { text: null, error: result.message };
    } catch (thrown) {
      trace(`the service run failed: ${thrownKind(thrown)}`);
      const message = errorMessage('bad_response');
      showError(message, false, false);
      return { text: null, error: message };
    } finally {
      running = false;
    }
  }

  function serviceResultWentNowhere() {
    if (!lastRequest || !lastServiceAnswer) return;
    trace('service: the answer arrived too late, showing it on the toast instead');
    showResult(lastRequest, lastServiceAnswer, getMessageOrKey('desktop_result_caller_gone'));
  }

  /** @returns {Promise<boolean>} false when there was a text and the clipboard refused it */
  async function copyResult() {
    if (lastResultText === null) return true;
    trace(`copy: ${lastResultText.length} characters`);
    try {
      await writeClipboard(lastResultText);
      return true;
    } catch {
      trace('copy: the clipboard refused');
      return false;
    }
  }

  async function undo() {
    const posted = await undoLastPaste();
    trace(`undo: ${posted ? 'posted' : 'refused'}`);
    return posted;
  }

  function cancel() {
    if (!running) return;
    cancelled = true;
    trace('cancel: the run in flight will drop its answer');
  }

  function forget() {
    if (running) {
      trace('forget: a run is still in flight');
      return;
    }
    lastRequest = null;
    lastResultText = null;
    undoRecord = null;
    lastReplace = null;
    lastServiceAnswer = null;
    trace('forget: the text and the result are gone');
  }

  return {
    /** @param {RunTrigger} trigger */
    run: (trigger) => oneAtATime(() => triggeredRun(trigger)),
    isRunning: () => running,
    /** How many runs have started: a caller that waited can tell whether a newer run took over. */
    generation: () => generation,
    runService,
    retry: () => rerun(),
    rerun,
    serviceResultWentNowhere,
    copyResult,
    undo,
    cancel,
    forget,
  };
}

/** @typedef {ReturnType<typeof createOrchestrator>} Orchestrator */
