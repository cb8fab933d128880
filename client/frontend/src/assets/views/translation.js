// A recording's transcript in another language: the pair's other language (English or Chinese),
// followed line by line as the background translation goes, read beside the original or alone,
// exported as text or subtitles. The program keeps one translation per recording and language and
// marks it out of date when the transcript changes.
import { api, errorText, invoke, listen, memoPath, shellOp } from '../bridge.js';
import { locale, t } from '../i18n.js';
import { clearState, confirmDialog, h, sayState, showError, showState } from '../ui.js';
import { createLocalOnlyNote } from './local_only.js';

export const TARGETS = ['en', 'zh'];

// The languages a recording can be translated into: the pair's other language for an English or
// Chinese recording, both otherwise.
export function targetsFor(language) {
  const code = typeof language === 'string' ? language.toLowerCase().split(/[-_]/)[0] : '';
  return TARGETS.includes(code) ? TARGETS.filter((c) => c !== code) : TARGETS;
}
const STATUSES = ['pending', 'running', 'ready', 'failed', 'stale'];
// The program's refusals of an edit made on a translation that moved on: said, then read again.
const EDIT_REFUSALS = {
  'The translation changed. Reopen it before saving.': 'translation.editChanged',
  'The source changed. Update translation before editing.': 'translation.editSourceChanged',
};

// The record of this target among a recording's translations, or null.
export function recordFor(records, target) {
  return (Array.isArray(records) ? records : []).find((r) => r && r.object === 'transcript' && r.target_language === target) || null;
}

// Lines finished so far: the checkpoint of a running job, else the record's own segments.
export function linesDone(record) {
  if (!record) return 0;
  const checkpoint = record.work_checkpoint && Array.isArray(record.work_checkpoint.segments) ? record.work_checkpoint.segments : null;
  if (checkpoint && record.status !== 'ready') return checkpoint.length;
  return Array.isArray(record.segments) ? record.segments.length : 0;
}

// The rows of the bilingual reading: original and translation of each translated line.
export function bilingualRows(record) {
  if (!record || !Array.isArray(record.segments)) return [];
  return record.segments.filter((s) => s && typeof s.text === 'string').map((s) => ({
    id: String(s.id), source: typeof s.source_text === 'string' ? s.source_text : '', text: s.text,
  }));
}

// The export arguments of the language options: the record as the page last saw it.
export function translationExport(record, mode) {
  return { mode, translation_id: record.id, source_hash: record.source_hash, translation_revision: record.revision };
}

export function statusKey(record) {
  const status = record && STATUSES.includes(record.status) ? record.status : 'pending';
  return `translation.status.${status}`;
}

const EXPORTS = [
  { mode: 'translated', format: 'txt', key: 'translation.exportText' },
  { mode: 'bilingual', format: 'txt', key: 'translation.exportBilingual' },
  { mode: 'translated', format: 'srt', key: 'translation.exportSubtitles' },
];

// A record whose job is still to run or running: its progress is read again while the panel shows it.
export function inProgress(record) {
  if (!record) return false;
  if (record.status === 'pending' || record.status === 'running') return true;
  // A stale record is queued again unless the person's own edit waits for their review.
  return record.status === 'stale' && record.manual_review_required !== true;
}
export const PROGRESS_POLL_MS = 2000;

// `timer`: the clock of the progress reads (tests pass one they advance themselves).
export function createTranslationPanel({ timer = { set: (fn, ms) => setTimeout(fn, ms), clear: (id) => clearTimeout(id) } } = {}) {
  const heading = h('h3', { id: 'translation-heading' });
  const targetLabel = h('label', { for: 'translation-target' });
  const target = h('select', { id: 'translation-target' });
  const layoutLabel = h('label', { for: 'translation-layout' });
  const layout = h('select', { id: 'translation-layout' });
  const start = h('button', { type: 'button', class: 'button', id: 'translation-start' });
  const state = h('p', { class: 'inline-state', id: 'translation-state', hidden: true, 'aria-live': 'polite' });
  const readiness = h('p', { class: 'inline-state', id: 'translation-readiness', hidden: true });
  // Translation has one pair of languages: said where the languages are chosen.
  const pairNote = h('p', { class: 'muted small', id: 'translation-pair' });
  const rows = h('div', { class: 'translation-rows', id: 'translation-rows', tabindex: '0' });
  // A word or phrase of the translation replaced everywhere it stands, as the person corrects it.
  const findLabel = h('label', { for: 'translation-find', class: 'visually-hidden' });
  const findInput = h('input', { type: 'text', id: 'translation-find', class: 'input', autocomplete: 'off' });
  const replaceLabel = h('label', { for: 'translation-replace', class: 'visually-hidden' });
  const replaceInput = h('input', { type: 'text', id: 'translation-replace', class: 'input', autocomplete: 'off' });
  const replaceButton = h('button', { type: 'button', class: 'button', id: 'translation-replace-all' });
  const editState = h('p', { class: 'inline-state', id: 'translation-edit-state', hidden: true, 'aria-live': 'polite' });
  const editRow = h('div', { class: 'find-row translation-edit', hidden: true }, findLabel, findInput, replaceLabel, replaceInput, replaceButton);
  const exportRow = h('div', { class: 'button-row', id: 'translation-exports', hidden: true });
  const exportState = h('p', { class: 'inline-state', id: 'translation-export-state', hidden: true });
  // Translation runs on the local model only, whatever cloud model is chosen.
  const localOnly = createLocalOnlyNote('localOnly.translation');
  localOnly.root.id = 'translation-local-only';
  const root = h('section', { class: 'panel translation', 'aria-labelledby': 'translation-heading' },
    h('div', { class: 'panel-head' }, heading),
    h('div', { class: 'translation-controls' }, targetLabel, target, layoutLabel, layout, start), pairNote,
    localOnly.root, readiness, state, rows, editRow, editState, exportRow, exportState);

  let memoId = null;
  let targets = TARGETS;
  let records = [];
  let exporting = false;
  // The job reports only its end, so a run in progress is followed by reading the records again.
  let pollTimer = null;
  let memoStamp = null;  // the recording's revision as last followed: a change can make the records stale

  function current() { return recordFor(records, target.value || targets[0]); }

  function relabel() {
    heading.textContent = t('translation.heading');
    targetLabel.textContent = t('translation.target');
    layoutLabel.textContent = t('translation.layout');
    const chosen = targets.includes(target.value) ? target.value : targets[0];
    target.replaceChildren(...targets.map((code) => h('option', { value: code, text: t(`translation.language.${code}`) })));
    target.value = chosen;
    pairNote.textContent = t('translation.pairOnly');
    findLabel.textContent = t('translation.find');
    findInput.placeholder = t('translation.find');
    replaceLabel.textContent = t('translation.replaceWith');
    replaceInput.placeholder = t('translation.replaceWith');
    replaceButton.textContent = t('translation.replaceAll');
    const shape = layout.value || 'side';
    layout.replaceChildren(h('option', { value: 'side', text: t('translation.sideBySide') }),
      h('option', { value: 'alone', text: t('translation.translationOnly') }));
    layout.value = shape;
    localOnly.relabel();
    render();
  }

  // A failure that the readiness report foretold is said once, as the outcome.
  function sayOnce() {
    if (!readiness.hidden && !state.hidden && readiness.textContent === state.textContent) clearState(readiness);
  }

  function render() {
    const record = current();
    start.textContent = record && record.status === 'ready' ? t('translation.again') : t('translation.start');
    // A translation that is there says more than a readiness report from before it.
    if (record && record.status === 'ready') clearState(readiness);
    if (!record) {
      clearState(state);
      rows.replaceChildren();
      exportRow.hidden = true;
      editRow.hidden = true;
      return;
    }
    const done = linesDone(record);
    if (record.status === 'failed' || (record.status === 'stale' && record.error)) {
      showError(state, record.error || t('translation.status.failed'));
      sayOnce();
    }
    else if (record.status === 'ready') sayState(state, 'translation.status.ready');
    else showState(state, `${t(statusKey(record))} · ${t('translation.lines', { n: done })}`, 'pending');
    const alone = layout.value === 'alone';
    rows.classList.toggle('alone', alone);
    rows.replaceChildren(...bilingualRows(record).map((r) => h('div', { class: 'translation-row', dataset: { id: r.id } },
      alone ? null : h('p', { class: 'translation-source', lang: record.target_language === 'zh' ? 'en' : 'zh', text: r.source }),
      h('p', { class: 'translation-text', lang: record.target_language === 'zh' ? 'zh-CN' : 'en', text: r.text }))));
    exportRow.hidden = record.status !== 'ready';
    editRow.hidden = record.status !== 'ready';
    exportRow.replaceChildren(...EXPORTS.map((x) => {
      const b = h('button', { type: 'button', class: 'button', dataset: { mode: x.mode, format: x.format }, text: t(x.key) });
      b.disabled = exporting;
      b.addEventListener('click', () => exportAs(x));
      return b;
    }));
  }

  function stopPolling() {
    if (pollTimer !== null) timer.clear(pollTimer);
    pollTimer = null;
  }

  // One read at a time, while a record of this recording is on its way and the panel is shown.
  function schedulePoll() {
    if (pollTimer !== null || !memoId || !records.some(inProgress)) return;
    const id = memoId;
    pollTimer = timer.set(() => {
      pollTimer = null;
      if (id !== memoId) return;
      // A panel out of sight reads nothing; opening the recording again reads the records anew.
      if (!root.isConnected || root.getClientRects().length === 0) return;
      refresh(id);
    }, PROGRESS_POLL_MS);
  }

  async function refresh(id) {
    try {
      const list = await api('GET', memoPath(id, 'translations'));
      if (id !== memoId) return;
      records = Array.isArray(list?.items) ? list.items : [];
      render();
      schedulePoll();
    } catch (e) {
      if (id === memoId) showError(state, e);
    }
  }

  // Translation is optional: a panel that is not ready says so when the user asks for it, not as
  // an alert on every recording.
  let notReady = null;
  function noteReadiness(report) {
    notReady = report && report.ready === false && report.error ? report.error : null;
    if (!notReady) clearState(readiness);
  }

  async function checkReadiness() {
    try {
      noteReadiness(await api('GET', 'translation/capabilities'));
    } catch (e) {
      notReady = e;
    }
  }

  start.addEventListener('click', async () => {
    if (!memoId) return;
    if (notReady) showError(readiness, notReady);
    const id = memoId;
    start.disabled = true;
    sayState(state, 'translation.status.pending', undefined, 'pending');
    try {
      const reply = await api('POST', memoPath(id, 'translations'), { object: 'transcript', target_language: target.value || targets[0] });
      if (id !== memoId) return;
      records = [reply, ...records.filter((r) => !r || r.id !== reply.id)];
      render();
      schedulePoll();
    } catch (e) {
      if (id === memoId) {
        showError(state, e);
        sayOnce();
      }
    } finally {
      start.disabled = false;
    }
  });

  // A replacement in the translation as the page last read it; a record that moved on since is read again.
  replaceButton.addEventListener('click', async () => {
    const record = current();
    const find = findInput.value;
    if (!memoId || !record || !find) { findInput.focus(); return; }
    const replace = replaceInput.value;
    const n = bilingualRows(record).reduce((sum, r) => sum + (r.text.split(find).length - 1), 0);
    if (n === 0) { sayState(editState, 'translation.noMatch', { find }); return; }
    if (!await confirmDialog(t('translation.confirmReplace', { n, find, replace }), t('translation.replaceAll'))) return;
    const id = memoId;
    replaceButton.disabled = true;
    try {
      const saved = await api('PUT', memoPath(id, `translations/${encodeURIComponent(record.id)}`),
        { find, replace, expected_revision: record.revision });
      if (id !== memoId) return;
      if (saved && saved.id === record.id) records = [saved, ...records.filter((r) => !r || r.id !== saved.id)];
      sayState(editState, 'translation.replaced', { n });
      render();
    } catch (e) {
      if (id !== memoId) return;
      const key = EDIT_REFUSALS[errorText(e)];
      if (key) sayState(editState, key, undefined, 'error'); else showError(editState, e);
      if (key) refresh(id);
    } finally {
      replaceButton.disabled = false;
    }
  });

  // The model is made ready as the person turns to the translation, before they ask for one.
  let warmed = null;
  const warm = () => {
    if (!memoId || warmed === memoId) return;
    warmed = memoId;
    api('POST', 'translation/warm', {}).then(noteReadiness, () => {});
  };
  for (const control of [target, start]) {
    control.addEventListener('focus', warm);
    control.addEventListener('pointerenter', warm);
  }

  target.addEventListener('change', render);
  layout.addEventListener('change', render);

  async function exportAs(x) {
    const record = current();
    if (!memoId || !record) return;
    exporting = true;
    render();
    try {
      const destination = await shellOp('dialog', 'save', {
        title: t(x.key), defaultPath: `translation-${record.target_language}.${x.format}`,
        filters: [{ name: t(x.format === 'srt' ? 'export.srt' : 'export.txt'), extensions: [x.format] }],
      });
      if (typeof destination !== 'string' || !destination) return;
      await invoke('voice_export', { id: memoId, format: x.format, destination, locale: locale(), includeSources: false,
        translation: translationExport(record, x.mode) });
      sayState(exportState, 'translation.exported');
    } catch (e) {
      showError(exportState, e);
      // A refusal as out of date means the records moved on since the page read them.
      refresh(memoId);
    } finally {
      exporting = false;
      render();
    }
  }

  listen('translation-updated', (payload) => {
    if (!payload || payload.memo_id !== memoId || !payload.translation) return;
    const updated = payload.translation;
    records = [updated, ...records.filter((r) => !r || r.id !== updated.id)];
    render();
    schedulePoll();
  });
  listen('translation-readiness', noteReadiness);

  return {
    root,
    relabel,
    // The recording's language, once its view has it: its translations go into the pair's other one.
    follow(memo) {
      // A changed transcript marks the translations stale and queues them again: read them anew.
      const stamp = memo && memo.id === memoId ? `${memo.revision ?? ''}|${memo.updated_at ?? ''}` : null;
      if (stamp !== null && memoStamp !== null && stamp !== memoStamp) refresh(memoId);
      if (stamp !== null) memoStamp = stamp;
      const next = targetsFor(memo && memo.language);
      if (next.join() === targets.join()) return;
      targets = next;
      relabel();
    },
    open(id) {
      stopPolling();
      memoId = id;
      memoStamp = null;
      records = [];
      notReady = null;
      clearState(state);
      clearState(readiness);
      clearState(exportState);
      clearState(editState);
      render();
      if (id) { refresh(id); checkReadiness(); localOnly.check(); }
    },
  };
}
