// The export-copy editor of a recording's redacted transcript: the protected copy block by block,
// each editable by hand, with undo and redo, and its own preview and export. Every change goes to
// the program with the revision, plan and source it was made on, so two windows never overwrite
// each other; the program answers with the whole editor state, which this view only shows.
import { api, invoke, memoPath, shellOp } from '../bridge.js';
import { locale, t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';

export const EDITOR_DOCUMENT = { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '' };

// The change request for `action` made on the view `state`.
export function editorChange(state, action, lang) {
  return { ...EDITOR_DOCUMENT, locale: lang, expected_revision: state.revision, expected_plan_digest: state.plan_digest,
    source_digest: state.source_digest, action };
}

// The redaction request of the edited copy's preview; with the preview, that of its export.
export function editedExportRequest(state, lang, preview = null) {
  const request = { ...EDITOR_DOCUMENT, locale: lang, editor: true, editor_version: 1, draft_key: state.key,
    draft_revision: state.revision };
  if (preview && typeof preview.token === 'string') Object.assign(request, { token: preview.token, filename: preview.filename });
  return request;
}

// What stands between the copy and its preview, as one key of the page's texts.
export function editorStatus(state) {
  if (!state) return null;
  if (state.stale) return 'redactionEditor.stale';
  // A saved choice names an occurrence the copy no longer holds: checking again and saving mends it.
  if (typeof state.auto_error === 'string') {
    return /^A protected occurrence \(/u.test(state.auto_error) ? 'redaction.choiceGone' : 'redactionEditor.autoError';
  }
  if (Array.isArray(state.errors) && state.errors.length) return 'redactionEditor.blockErrors';
  if (state.conflict_count > 0) return 'redactionEditor.conflicts';
  return 'redactionEditor.ready';
}

// The copy hides something: a replacement the program applied, or a part edited by hand.
export function copyHides(state) {
  return !!state && ((Array.isArray(state.applied) && state.applied.length > 0) ||
    (Array.isArray(state.blocks) && state.blocks.some((b) => b && b.manual === true)));
}

// Where the edited copy is written: the folder the person chose, under the name the program gave
// the copy (the export takes no other).
export function editedExportDestination(folder, filename) {
  if (typeof folder !== 'string' || !folder || typeof filename !== 'string' || !filename) return null;
  return `${folder.replace(/\/+$/u, '')}/${filename}`;
}

// `choicesRefusal(id)`: resolves to null when the review's ticks are saved, else the key of the
// sentence that says what to do first.
export function createExportEditor({ choicesRefusal = async () => null } = {}) {
  const heading = h('h4', { id: 'redaction-editor-heading' });
  const undo = h('button', { type: 'button', class: 'button', id: 'redaction-editor-undo' });
  const redo = h('button', { type: 'button', class: 'button', id: 'redaction-editor-redo' });
  const rebase = h('button', { type: 'button', class: 'button', id: 'redaction-editor-rebase', hidden: true });
  const previewButton = h('button', { type: 'button', class: 'button', id: 'redaction-editor-preview' });
  const exportButton = h('button', { type: 'button', class: 'button', id: 'redaction-editor-export', hidden: true });
  const state = h('p', { class: 'inline-state', id: 'redaction-editor-state', hidden: true, 'aria-live': 'polite' });
  const blocks = h('div', { class: 'redaction-editor-blocks', id: 'redaction-editor-blocks' });
  const orphans = h('div', { class: 'redaction-editor-blocks', id: 'redaction-editor-orphans' });
  const previewText = h('pre', { class: 'redaction-preview', id: 'redaction-editor-preview-text', hidden: true, tabindex: '0' });
  const fileName = h('p', { class: 'muted small', id: 'redaction-editor-file', hidden: true });
  const root = h('div', { class: 'redaction-editor', id: 'redaction-editor', hidden: true, 'aria-labelledby': 'redaction-editor-heading' },
    heading, h('div', { class: 'button-row' }, undo, redo, rebase, previewButton, exportButton), state, fileName, blocks, orphans, previewText);

  let memoId = null;
  let view = null;
  let preview = null;
  let busy = false;
  // The change in flight: leaving a part for the preview button sends the part's edit first.
  let pending = Promise.resolve();

  function relabel() {
    heading.textContent = t('redactionEditor.heading');
    undo.textContent = t('redactionEditor.undo');
    redo.textContent = t('redactionEditor.redo');
    rebase.textContent = t('redactionEditor.rebase');
    previewButton.textContent = t('redactionEditor.preview');
    exportButton.textContent = t('redaction.export');
    if (preview) fileName.textContent = t('redactionEditor.fileName', { name: typeof preview.filename === 'string' ? preview.filename : '' });
    render();
  }

  function dropPreview() {
    preview = null;
    previewText.hidden = true;
    previewText.textContent = '';
    fileName.hidden = true;
    exportButton.hidden = true;
  }

  function render() {
    if (!view) { blocks.replaceChildren(); orphans.replaceChildren(); return; }
    undo.disabled = busy || !(view.undo_count > 0);
    redo.disabled = busy || !(view.redo_count > 0);
    rebase.hidden = !view.stale;
    // Not disabled while a change is in flight: the click that ends an edit must reach the button.
    previewButton.disabled = !busy && !view.can_preview;
    // Without the hidden items applied a part is its text in clear: the box shows none of them.
    const shown = typeof view.auto_error === 'string' ? [] : Array.isArray(view.blocks) ? view.blocks : [];
    blocks.replaceChildren(...shown.map((b) => {
      const text = typeof b.text === 'string' ? b.text : '';
      const rows = Math.min(12, Math.max(2, text.split('\n').length + 1));
      const label = b.type === 'title' ? t('redactionEditor.titleBlock') : t('redactionEditor.block');
      const area = h('textarea', { class: 'redaction-editor-text', rows: String(rows), 'aria-label': label,
        dataset: { block: String(b.id) } });
      area.value = text;
      area.disabled = busy || !!view.stale;
      area.addEventListener('change', () => change({ type: 'edit', block: b.id, text: area.value }));
      const notes = [];
      if (b.conflict) {
        notes.push(h('p', { class: 'memo-meta', text: t('redactionEditor.blockConflict') }),
          h('div', { class: 'button-row' },
            h('button', { type: 'button', class: 'button', text: t('redactionEditor.useAutomatic'),
              onclick: () => change({ type: 'resolve', block: b.id, choice: 'automatic' }) }),
            h('button', { type: 'button', class: 'button', text: t('redactionEditor.keepMine'),
              onclick: () => change({ type: 'resolve', block: b.id, choice: 'edit' }) })));
      }
      if (typeof b.error === 'string') notes.push(h('p', { class: 'memo-meta redaction-editor-error', text: t('redactionEditor.blockError') }));
      if (b.manual && !b.conflict) {
        notes.push(h('div', { class: 'button-row' }, h('button', { type: 'button', class: 'button', text: t('redactionEditor.reset'),
          onclick: () => change({ type: 'reset', block: b.id }) })));
      }
      const caption = b.type === 'title' ? h('span', { class: 'memo-meta', text: label }) : null;
      return h('div', { class: `redaction-editor-block${b.manual ? ' edited' : ''}` }, caption, area, ...notes);
    }));
    // Edits of parts the current copy no longer has: shown read-only, each can be dropped.
    orphans.replaceChildren(...(Array.isArray(view.orphan_blocks) ? view.orphan_blocks : []).map((o) =>
      h('div', { class: 'redaction-editor-block' },
        h('span', { class: 'memo-meta', text: t('redactionEditor.orphan') }),
        h('pre', { class: 'redaction-preview', text: typeof o.text === 'string' ? o.text : '' }),
        h('div', { class: 'button-row' }, h('button', { type: 'button', class: 'button', text: t('redactionEditor.dropOrphan'),
          disabled: busy, onclick: () => change({ type: 'resolve_orphan', block: o.id }) })))));
    const status = editorStatus(view);
    if (status) showState(state, t(status), status === 'redactionEditor.ready' ? 'ok' : 'warning');
  }

  function request(method, body) {
    pending = send(method, body);
    return pending;
  }

  async function send(method, body) {
    const id = memoId;
    busy = true;
    render();
    try {
      const answer = await api(method, memoPath(id, 'redaction/editor'), body);
      if (id !== memoId) return;
      view = answer;
      dropPreview();
      busy = false;
      render();
    } catch (e) {
      busy = false;
      render();
      if (id === memoId) showError(state, e);
    }
  }

  function change(action, extra = {}) {
    if (!memoId || !view || busy) return Promise.resolve();
    return request('PUT', { ...editorChange(view, action, locale()), ...extra });
  }

  undo.addEventListener('click', () => change({ type: 'undo' }));
  redo.addEventListener('click', () => change({ type: 'redo' }));
  rebase.addEventListener('click', () => change({ type: 'rebase' }, { rebase_source_digest: view && view.current_source_digest }));

  previewButton.addEventListener('click', async () => {
    if (!memoId || !view) return;
    const id = memoId;
    previewButton.disabled = true;
    try {
      await pending;
      if (id !== memoId || !view) return;
      if (!view.can_preview) { render(); return; }
      const refusal = await choicesRefusal(id);
      if (id !== memoId) return;
      if (refusal) { dropPreview(); showState(state, t(refusal), 'error'); return; }
      // A copy that hides nothing is the plain text: it is not offered as a redacted one.
      if (!copyHides(view)) { dropPreview(); sayState(state, 'redactionEditor.hidesNothing', undefined, 'error'); return; }
      const answer = await api('POST', memoPath(id, 'redaction/preview'), editedExportRequest(view, locale()));
      if (id !== memoId) return;
      preview = answer;
      previewText.textContent = typeof answer.text === 'string' ? answer.text : '';
      previewText.hidden = false;
      fileName.textContent = t('redactionEditor.fileName', { name: typeof answer.filename === 'string' ? answer.filename : '' });
      fileName.hidden = false;
      exportButton.hidden = false;
      clearState(state);
    } catch (e) {
      if (id === memoId) { dropPreview(); showError(state, e); }
    } finally {
      previewButton.disabled = !(view && view.can_preview);
    }
  });

  exportButton.addEventListener('click', async () => {
    if (!memoId || !view || !preview) return;
    const id = memoId;
    const shown = preview;
    exportButton.disabled = true;
    try {
      const refusal = await choicesRefusal(id);
      if (id !== memoId) return;
      if (refusal) { dropPreview(); showState(state, t(refusal), 'error'); return; }
      // The export takes only the name the preview gave: the person chooses the folder, not a name.
      const folder = await shellOp('dialog', 'open', { title: t('redactionEditor.exportFolder'), directory: true });
      const destination = editedExportDestination(folder, shown.filename);
      if (!destination) return;
      const lang = locale();
      await invoke('voice_export', { id, format: 'txt', destination, locale: lang, includeSources: false,
        redaction: editedExportRequest(view, lang, shown) });
      if (id === memoId) sayState(state, 'redaction.exported');
    } catch (e) {
      if (id === memoId) showError(state, e);
    } finally {
      exportButton.disabled = false;
    }
  });

  return {
    root,
    relabel,
    // Opens (and on first use creates) the draft of the recording's transcript copy.
    async open(id) {
      memoId = id;
      view = null;
      dropPreview();
      root.hidden = false;
      sayState(state, 'redactionEditor.opening', undefined, 'pending');
      await request('POST', { ...EDITOR_DOCUMENT, locale: locale() });
    },
    close() { memoId = null; view = null; dropPreview(); clearState(state); root.hidden = true; render(); },
    dropPreview,
    // The saved choices changed: the open copy is made again from them.
    refresh() { return memoId && !busy ? request('POST', { ...EDITOR_DOCUMENT, locale: locale() }) : Promise.resolve(); },
  };
}
