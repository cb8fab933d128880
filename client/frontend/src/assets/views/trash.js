// The Trash: recordings moved there, restore, permanent delete, empty, and the retention period.
import { api, memoPath } from '../bridge.js';
import { daysLeft, formatDate, memoTitle, trashedMemos } from '../format.js';
import { locale, t } from '../i18n.js';
import { clearState, confirmDialog, h, sayState, showError, showState } from '../ui.js';

const RETENTION = [0, 7, 30, 90];

export function createTrash({ store }) {
  const root = document.getElementById('view-trash');
  const heading = h('h2', { id: 'trash-heading' });
  const emptyAll = h('button', { type: 'button', class: 'button danger' });
  const retentionLabel = h('label', { for: 'trash-retention' });
  const retention = h('select', { id: 'trash-retention', class: 'select' });
  const state = h('p', { class: 'list-state', id: 'trash-state', 'aria-live': 'polite' });
  const list = h('ul', { class: 'trash-list', id: 'trash-list', 'aria-labelledby': 'trash-heading' });
  const status = h('p', { class: 'inline-state', hidden: true });
  root.append(h('div', { class: 'view-head' }, heading, h('div', { class: 'toolbar' }, retentionLabel, retention, emptyAll)), status, state, list);

  let days = null;

  function relabel() {
    heading.textContent = t('trash.heading');
    emptyAll.textContent = t('trash.emptyAll');
    retentionLabel.textContent = t('trash.retention');
    // Until the program says which period holds, none is shown as chosen.
    retention.replaceChildren(...(days === null ? [h('option', { value: '', text: '—' })] : []),
      ...RETENTION.map((d) => h('option', { value: String(d), text: d === 0 ? t('trash.never') : t('trash.days', { n: d }) })));
    retention.value = days === null ? '' : String(days);
    refresh();
  }

  function refresh() {
    const items = trashedMemos(store.state.memos);
    emptyAll.disabled = items.length === 0;
    if (!store.state.memosLoaded) sayState(state, 'common.loading', undefined, 'pending');
    else if (store.state.memosError) showError(state, store.state.memosError);
    else showState(state, items.length ? t('trash.count', { n: items.length }) : t('trash.empty'));
    list.replaceChildren(...items.map((m) => {
      const title = memoTitle(m, t('library.untitled'));
      const left = daysLeft(m.deleted_at, days);
      const metaText = [formatDate(m.deleted_at, locale()) && t('trash.deletedOn', { date: formatDate(m.deleted_at, locale()) }),
        left !== null ? t('trash.left', { n: left }) : ''].filter(Boolean).join(' · ');
      const restore = h('button', { type: 'button', class: 'button', text: t('trash.restore') });
      const del = h('button', { type: 'button', class: 'button danger', text: t('trash.delete') });
      const line = h('span', { class: 'inline-state', hidden: true });
      restore.addEventListener('click', () => act(restore, line, () => api('POST', memoPath(m.id, 'restore'), {})));
      del.addEventListener('click', async () => {
        if (!(await confirmDialog(t('trash.confirmDelete', { title }), t('trash.delete'), { danger: true }))) return;
        act(del, line, () => api('DELETE', `${memoPath(m.id)}?permanent=true`, null));
      });
      return h('li', { class: 'trash-item', dataset: { id: m.id } },
        h('span', { class: 'memo-text' }, h('span', { class: 'memo-title', text: title }), h('span', { class: 'memo-meta', text: metaText })),
        h('span', { class: 'button-row' }, restore, del), line);
    }));
  }

  async function act(button, line, work) {
    button.disabled = true;
    try {
      await work();
      store.dispatch({ type: 'library/stale' });
    } catch (e) {
      showError(line, e);
    } finally {
      button.disabled = false;
    }
  }

  emptyAll.addEventListener('click', async () => {
    const items = trashedMemos(store.state.memos);
    if (!items.length || !(await confirmDialog(t('trash.confirmEmpty'), t('trash.emptyAll'), { danger: true }))) return;
    emptyAll.disabled = true;
    for (const m of items) {
      try { await api('DELETE', `${memoPath(m.id)}?permanent=true`, null); } catch (e) { showError(status, e); break; }
    }
    store.dispatch({ type: 'library/stale' });
  });

  retention.addEventListener('change', async () => {
    if (retention.value === '') return;
    try {
      await api('PUT', 'preferences', { trash_retention_days: Number(retention.value) });
      days = Number(retention.value);
      clearState(status);
      relabel();
    } catch (e) {
      showError(status, e);
      retention.value = days === null ? '' : String(days);
    }
  });

  async function show() {
    refresh();
    try {
      const prefs = await api('GET', 'preferences');
      const p = prefs && typeof prefs === 'object' ? prefs : {};
      const value = typeof p.trash_retention_days === 'number' ? p.trash_retention_days
        : p.preferences && typeof p.preferences.trash_retention_days === 'number' ? p.preferences.trash_retention_days : null;
      if (value !== null) { days = value; relabel(); }
    } catch (e) {
      showError(status, e);
    }
    // Opening the Trash lets the sweep remove what has run past the period.
    api('POST', 'trash/check', { trigger: 'opened' }).catch(() => {});
    refresh();
  }

  relabel();
  return { show, relabel, refresh };
}
