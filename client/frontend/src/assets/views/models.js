// The model catalogue: speech and language models with download, cancel and removal, the progress
// the installer reports by event, and the runtime's state as the catalogue states it.
import { api, invoke } from '../bridge.js';
import { formatBytes, formatPercent } from '../format.js';
import { nativeText, t } from '../i18n.js';
import { h, showError, showState, clearState } from '../ui.js';

// The model entries of one catalogue part, whatever list member holds them.
export function catalogEntries(part) {
  if (Array.isArray(part)) return part.filter((m) => m && typeof m === 'object');
  if (part && typeof part === 'object') {
    for (const key of ['models', 'items', 'catalog', 'entries']) if (Array.isArray(part[key])) return catalogEntries(part[key]);
  }
  return [];
}

export function modelState(m, download) {
  if (download && download.state !== 'done' && download.state !== 'completed' && download.state !== 'installed' && !download.error) {
    return download.state === 'verifying' ? 'verifying' : 'downloading';
  }
  if (m.installed === true || m.downloaded === true || m.status === 'installed' || m.state === 'installed') return 'installed';
  if (m.status === 'verifying' || m.state === 'verifying') return 'verifying';
  if (m.status === 'downloading' || m.state === 'downloading' || m.downloading === true) return 'downloading';
  return 'absent';
}

export function createModels({ store }) {
  const root = document.getElementById('view-models');
  const heading = h('h2', { id: 'models-heading' });
  const refresh = h('button', { type: 'button', class: 'button' });
  const state = h('p', { class: 'list-state', id: 'models-state', 'aria-live': 'polite' });
  const runtime = h('section', { class: 'panel', id: 'models-runtime' });
  const speech = h('section', { class: 'panel', id: 'models-speech' });
  const ai = h('section', { class: 'panel', id: 'models-ai' });
  root.append(h('div', { class: 'view-head' }, heading, h('div', { class: 'toolbar' }, refresh)), state, runtime, speech, ai);
  let catalog = null;

  function relabel() {
    heading.textContent = t('models.heading');
    refresh.textContent = t('models.refresh');
    render();
  }

  function section(el, titleKey, entries) {
    const rows = entries.map((m) => {
      const id = String(m.id ?? m.model ?? m.name ?? '');
      const dl = store.state.downloads[id];
      const st = modelState(m, dl);
      const name = h('span', { class: 'memo-title', text: String(m.name ?? m.display_name ?? m.label ?? id) });
      const size = typeof m.size === 'number' ? m.size : typeof m.size_bytes === 'number' ? m.size_bytes : null;
      const metaBits = [size !== null ? formatBytes(size) : '', typeof m.description === 'string' ? m.description : ''];
      const meta = h('span', { class: 'memo-meta', text: metaBits.filter(Boolean).join(' · ') });
      const label = { installed: t('models.installed'), verifying: t('models.verifying'), downloading: formatPercent(dl && dl.fraction) || t('common.loading'), absent: t('models.notInstalled') }[st];
      const badge = h('span', { class: 'badge', dataset: { tone: st === 'installed' ? 'ok' : st === 'absent' ? 'muted' : 'busy' }, text: label });
      const line = h('span', { class: 'inline-state', hidden: true });
      const actions = h('span', { class: 'button-row' });
      if (st === 'downloading' || st === 'verifying') {
        const bar = h('progress', { max: '100', 'aria-label': `${name.textContent} ${label}` });
        if (dl && typeof dl.fraction === 'number') bar.value = Math.round(dl.fraction * 100);
        const cancel = h('button', { type: 'button', class: 'button', text: t('models.cancel') });
        cancel.addEventListener('click', () => run(cancel, line, () => invoke('voice_model_cancel', { model: id })));
        actions.append(bar, cancel);
      } else if (st === 'installed') {
        const remove = h('button', { type: 'button', class: 'button', text: t('models.remove') });
        remove.addEventListener('click', () => run(remove, line, () => invoke('voice_model_remove', { model: id })));
        actions.append(remove);
      } else {
        const download = h('button', { type: 'button', class: 'button primary', text: t('models.download') });
        download.addEventListener('click', () => run(download, line, () => invoke('voice_model_install', { model: id })));
        actions.append(download);
      }
      if (dl && dl.error) showError(line, dl.error);
      return h('li', { class: 'model', dataset: { id, state: st } }, h('span', { class: 'memo-text' }, name, meta), badge, actions, line);
    });
    el.replaceChildren(h('h3', { text: t(titleKey) }),
      rows.length ? h('ul', { class: 'model-list' }, ...rows) : h('p', { class: 'muted', text: t('models.none') }));
  }

  function render() {
    if (!catalog) { runtime.hidden = speech.hidden = ai.hidden = true; return; }
    runtime.hidden = speech.hidden = ai.hidden = false;
    const rt = catalog.runtime ?? (catalog.ai && catalog.ai.runtime) ?? null;
    const rtText = rt && typeof rt === 'object'
      ? (rt.available === false || rt.package === null || rt.state === 'unsupported' ? (typeof rt.reason === 'string' ? nativeText(rt.reason) : t('models.noPackage'))
        : String(rt.state ?? rt.status ?? rt.version ?? ''))
      : typeof rt === 'string' ? nativeText(rt) : '';
    runtime.replaceChildren(h('h3', { text: t('models.runtime') }), h('p', { id: 'models-runtime-state', text: rtText || '—' }));
    section(speech, 'models.speech', catalogEntries(catalog.speech));
    section(ai, 'models.ai', catalogEntries(catalog.ai));
  }

  async function run(button, line, work) {
    button.disabled = true;
    clearState(line);
    const again = load();
    try { await work(); } catch (e) { showError(line, e); }
    await again;
    await load();
    button.disabled = false;
  }

  async function load() {
    try {
      catalog = await invoke('voice_model_catalog', {});
      clearState(state);
    } catch (e) {
      catalog = null;
      showError(state, e);
    }
    render();
  }

  refresh.addEventListener('click', async () => {
    refresh.disabled = true;
    try { await api('POST', 'models/refresh', {}); } catch (e) { showError(state, e); }
    await load();
    refresh.disabled = false;
  });

  store.subscribe((s, prev) => { if (s.downloads !== prev.downloads && !root.hidden) render(); });

  function show() {
    showState(state, t('common.loading'), 'pending');
    load();
  }

  relabel();
  return { show, relabel };
}
