// The page's only way into the program: the command table, the voice_api routes, the shell's own
// operations within the window's grants, and the events the program sends.

const shellObject = () => window.__VESPERLYN__;

export function available() {
  const s = shellObject();
  return !!s && typeof s.invoke === 'function';
}

// A refusal is a text in every command of the table; anything else is made readable.
export function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  if (error === undefined || error === null) return '';
  try { return JSON.stringify(error); } catch { return String(error); }
}

// The refusal the native side answers for a page operation the program does not offer.
export const NOT_OFFERED = /^This page operation is not offered by the program/;
export function isPending(error) {
  return NOT_OFFERED.test(errorText(error));
}

// Actions the program does not offer, each with its refusal: shown disabled, saying so, before
// they are pressed. An action answered with that refusal joins them for the rest of the session.
const notInBuild = new Map();
export function inBuild(action) { return !notInBuild.has(action); }
export function learnPending(action, error) {
  if (isPending(error)) notInBuild.set(action, errorText(error));
  return !inBuild(action);
}

export function invoke(name, args = {}) {
  const s = shellObject();
  if (!s || typeof s.invoke !== 'function') return Promise.reject('The application shell is not available');
  try {
    return Promise.resolve(s.invoke(name, args));
  } catch (e) {
    return Promise.reject(errorText(e));
  }
}

export function api(method, path, body = null) {
  return invoke('voice_api', { path, method, body: body === undefined ? null : body });
}

export function shellOp(module, name, args = {}) {
  const s = shellObject();
  if (!s || typeof s.shell !== 'function') return Promise.reject('The application shell is not available');
  try { return Promise.resolve(s.shell(module, name, args)); } catch (e) { return Promise.reject(errorText(e)); }
}

// A channel a streaming command sends its messages on (passed among the command's arguments).
export function channel(onmessage) {
  const s = shellObject();
  if (!s || typeof s.channel !== 'function') return null;
  return s.channel(onmessage);
}

// Subscribes to a program event; answers the function that ends the subscription.
export function listen(event, callback) {
  const s = shellObject();
  if (!s || typeof s.listen !== 'function') return () => {};
  try { return s.listen(event, callback) || (() => {}); } catch { return () => {}; }
}

// Percent-encodes each component, so a path with spaces, "#" or "?" still names the same file.
export function assetUrl(path) {
  if (typeof path !== 'string' || !path.startsWith('/')) return '';
  return 'asset://localhost' + path.split('/').map(encodeURIComponent).join('/');
}

export function memoPath(id, rest = '') {
  return `memos/${encodeURIComponent(id)}${rest ? '/' + rest : ''}`;
}
