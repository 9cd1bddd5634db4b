// What the shell injects into every page before its own scripts run.
declare const WINDOW_LABEL: string;

interface Window {
  webkit: { messageHandlers: { ortavo: { postMessage(message: string): Promise<string> } } };
}
