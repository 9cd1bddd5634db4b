// Base URLs: which ones the engine accepts, which it may contact, and how a
// path is put under one.

/**
 * @param {string} text
 * @returns {URL | null}
 */
function parseUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

/**
 * True for an absolute http(s) URL. Braces mean a placeholder such as the
 * Qwen default's "{WorkspaceId}" is still there.
 * @param {string} text
 * @returns {boolean}
 */
export function isValidBaseUrl(text) {
  if (typeof text !== 'string' || /[{}]/.test(text)) return false;
  const url = parseUrl(text);
  return url !== null && (url.protocol === 'http:' || url.protocol === 'https:');
}

/**
 * The host-permission pattern for a URL, or null when the engine may not
 * contact it: https anywhere but IPv6 literals, plain http only to this machine.
 * @param {string} text
 * @returns {string | null}
 */
export function hostPermissionPattern(text) {
  if (typeof text !== 'string' || /[{}]/.test(text)) return null;
  const url = parseUrl(text);
  if (!url) return null;
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (/[[:]/.test(url.hostname)) return null;
  if (url.protocol === 'http:' && url.hostname !== 'localhost' && url.hostname !== '127.0.0.1') return null;
  return `${url.protocol}//${url.hostname}/*`;
}

/**
 * The base URL and the path with exactly one "/" between them.
 * @param {string} baseUrl
 * @param {string} path
 * @returns {string}
 */
export function joinUrl(baseUrl, path) {
  return `${baseUrl.replace(/\/+$/, '')}/${path.replace(/^\/+/, '')}`;
}
