// Small helpers for building the views: elements from data (texts always as textContent), lists
// redrawn under the focus, the error state of a region, and the one modal dialog.
import { errorText, isPending } from './bridge.js';
import { knownNative, leadsToModels, nativeText, t } from './i18n.js';

export function h(tag, props = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else if (k.startsWith('on') && typeof v === 'function') el.addEventListener(k.slice(2), v);
    else if (k === 'value') el.value = v;
    else if (k === 'checked' || k === 'disabled' || k === 'hidden') el[k] = !!v;
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) if (c !== null && c !== undefined && c !== false) el.append(c);
  return el;
}

// Replaces the rows of `list` (each keyed by its data-id) with `rows`. A state that comes while a
// row's control holds the focus redraws the list; the focus stays on the same control of the same
// row, so a keyboard walk is not sent back to the top of the page.
export function replaceRows(list, rows) {
  const focused = document.activeElement;
  const old = focused && focused !== list && list.contains(focused) ? [...list.children].find((r) => r.contains(focused)) : null;
  const at = old && old !== focused ? [...old.querySelectorAll('*')].indexOf(focused) : -1;
  list.replaceChildren(...rows);
  if (!old || old.dataset.id === undefined) return;
  const row = rows.find((r) => r.dataset.id === old.dataset.id);
  const target = row && (old === focused ? row : row.querySelectorAll('*')[at]);
  if (target && target.tagName === focused.tagName) target.focus();
}

// Shows a refusal of the program as its text (in the page's language when known); the marker of a
// part this build lacks is shown calmly, as a state rather than an alarm.
export function showError(el, error) {
  const raw = errorText(error);
  const text = nativeText(raw);
  // A refusal the page cannot say in its language stands under a sentence it can; a code of the
  // program without a sentence is that sentence alone.
  if (raw && !knownNative(raw) && text !== t('error.failed')) el.replaceChildren(h('span', { text: t('error.failed') }), ' ', h('span', { class: 'native-detail', text }));
  else el.textContent = text;
  if (leadsToModels(raw)) el.append(' ', h('a', { href: '#/models', class: 'models-link', text: t('models.linkModels') }));
  el.dataset.state = isPending(error) ? 'unavailable' : 'error';
  el.setAttribute('role', 'alert');
  el.hidden = false;
  // Kept so that a switch of the interface language says it again (resayStates).
  el.dataset.said = JSON.stringify({ error: raw });
  return text;
}

export function showState(el, text, state = 'ok') {
  el.textContent = text;
  el.dataset.state = state;
  el.removeAttribute('role');
  el.hidden = false;
  delete el.dataset.said;
}

// A state line in the page's own words, said again in the new language after a switch.
export function sayState(el, key, vars, state = 'ok') {
  showState(el, t(key, vars), state);
  el.dataset.said = JSON.stringify({ key, vars: vars || null, state });
}

export function clearState(el) {
  el.textContent = '';
  el.hidden = true;
  delete el.dataset.state;
  delete el.dataset.said;
}

// Every state line shown with showError or sayState, said again in the current language.
export function resayStates(root = document) {
  for (const el of root.querySelectorAll('[data-said]')) {
    let said = null;
    try { said = JSON.parse(el.dataset.said); } catch { continue; }
    if (!said || typeof said !== 'object') continue;
    if (typeof said.key === 'string') sayState(el, said.key, said.vars || undefined, said.state || 'ok');
    else if (typeof said.error === 'string') showError(el, said.error);
  }
}

// Runs `work` with the button disabled, showing a refusal in `status`; answers the result or null.
export async function withButton(button, status, work) {
  button.disabled = true;
  button.setAttribute('aria-busy', 'true');
  try {
    const value = await work();
    if (status) clearState(status);
    return { ok: true, value };
  } catch (e) {
    if (status) showError(status, e);
    return { ok: false, error: e };
  } finally {
    button.disabled = false;
    button.removeAttribute('aria-busy');
  }
}

let dialogOpen = null;

// A modal question; answers true for the confirming button, false for cancel, Escape or outside.
export function confirmDialog(message, confirmLabel, { danger = false } = {}) {
  if (dialogOpen) dialogOpen(false);
  return new Promise((resolve) => {
    const previous = document.activeElement;
    const cancel = h('button', { type: 'button', class: 'button', text: t('common.cancel') });
    const ok = h('button', { type: 'button', class: danger ? 'button danger' : 'button primary', text: confirmLabel });
    const text = h('p', { id: 'dialog-text', text: message });
    const box = h('div', { class: 'dialog', role: 'alertdialog', 'aria-modal': 'true', 'aria-describedby': 'dialog-text' },
      text, h('div', { class: 'dialog-actions' }, cancel, ok));
    const scrim = h('div', { class: 'scrim' }, box);
    const done = (answer) => {
      dialogOpen = null;
      document.removeEventListener('keydown', onKey, true);
      scrim.remove();
      if (previous && typeof previous.focus === 'function') previous.focus();
      resolve(answer);
    };
    const onKey = (e) => {
      if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); done(false); }
      if (e.key === 'Tab') {
        e.preventDefault();
        (document.activeElement === ok ? cancel : ok).focus();
      }
    };
    cancel.addEventListener('click', () => done(false));
    ok.addEventListener('click', () => done(true));
    scrim.addEventListener('click', (e) => { if (e.target === scrim) done(false); });
    document.addEventListener('keydown', onKey, true);
    document.body.append(scrim);
    dialogOpen = done;
    cancel.focus();
  });
}

// A control whose part this build lacks: disabled, with the calm words beside it.
export function markUnavailable(button) {
  button.disabled = true;
  button.title = t('common.notAvailable');
  const note = h('span', { class: 'muted small not-available', text: t('common.notAvailable') });
  button.after(note);
  return note;
}
