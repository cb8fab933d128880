// The privacy review of a recording's transcript export: the program finds personal and secret
// data, the list shows it by category, and each item is kept or redacted; the choices are stored
// in the recording's redaction plan, which every export and cloud send of it shares.
import { api, invoke, memoPath, shellOp } from '../bridge.js';
import { locale, t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';
import { createExportEditor } from './redaction_editor.js';

export const CATEGORY_KEYS = ['person', 'contact.phone', 'contact.email', 'contact.social', 'address.full',
  'identifier.government', 'identifier.financial', 'credential.secret', 'credential.token', 'url.private',
  'organization', 'money', 'custom'];

// The found items by category, in the category table's order; unknown categories last.
export function reviewGroups(candidates) {
  const groups = new Map();
  for (const c of candidates || []) {
    if (!c || typeof c.id !== 'string' || typeof c.text !== 'string') continue;
    const key = CATEGORY_KEYS.includes(c.category) ? c.category : 'other';
    if (!groups.has(key)) groups.set(key, []);
    groups.get(key).push(c);
  }
  const order = [...CATEGORY_KEYS, 'other'];
  return [...groups.entries()].sort((a, b) => order.indexOf(a[0]) - order.indexOf(b[0]))
    .map(([category, items]) => ({ category, items }));
}

// Whether the plan already keeps this occurrence (a decision of action "keep" choosing it).
export function keptInPlan(plan, candidate) {
  return (plan && Array.isArray(plan.entities) ? plan.entities : []).some((d) =>
    d && d.action === 'keep' && Array.isArray(d.occurrence_ids) && d.occurrence_ids.includes(candidate.id));
}

// Whether the saved plan hides this occurrence in the export: a decision other than "keep" that
// chooses it, or that covers its text everywhere without excluding it.
export function hiddenInPlan(plan, candidate) {
  return (plan && Array.isArray(plan.entities) ? plan.entities : []).some((d) => {
    if (!d || d.action === 'keep') return false;
    if (d.scope === 'values') {
      return Array.isArray(d.values) && d.values.includes(candidate.text) &&
        !(Array.isArray(d.excluded_occurrence_ids) && d.excluded_occurrence_ids.includes(candidate.id));
    }
    return Array.isArray(d.occurrence_ids) && d.occurrence_ids.includes(candidate.id);
  });
}

// The preview applies the saved plan, so it waits while the ticks differ from it: a ticked item the
// plan does not hide, or an unticked one it hides and was not saved as kept (a rule of the
// export-copy editor may still hide a kept one). Before any check a plan without decisions would
// give the text in clear.
export function previewRefusal(review, redacted, plan, checkFirst = 'redaction.checkFirst') {
  if (review) {
    const candidates = Array.isArray(review.candidates) ? review.candidates : [];
    const unsaved = (c) => (redacted.has(c.id) ? !hiddenInPlan(review.plan, c) : hiddenInPlan(review.plan, c) && !keptInPlan(review.plan, c));
    const differs = candidates.some((c) => c && typeof c.id === 'string' && unsaved(c));
    return differs ? 'redaction.saveFirst' : null;
  }
  return plan && Array.isArray(plan.entities) && plan.entities.length > 0 ? null : checkFirst;
}

// A preview hides something only where the program applied a replacement.
export function previewHides(preview) {
  return !!preview && Array.isArray(preview.applied) && preview.applied.length > 0;
}

// Whether the review's search for names went beyond the speaker names and the chosen words: only a
// privacy model that ran looks for other names.
export function namesLookedFor(review) {
  const providers = review && Array.isArray(review.providers) ? review.providers : [];
  return providers.some((p) => p && p.id === 'local_model' && p.status === 'ran');
}

// The transcript line the found item stands in, with the part of the program's window that lies in
// that line: the reading text joins a speaker's lines, so the window runs on into the neighbours.
// The line that agrees with most of the window wins; none, when no line holds the item.
function itemLine(c, lines) {
  const text = typeof c.text === 'string' ? c.text : '';
  const before = typeof c.context_before === 'string' ? c.context_before : '';
  const after = typeof c.context_after === 'string' ? c.context_after : '';
  let best = null;
  for (const line of Array.isArray(lines) ? lines : []) {
    if (typeof line !== 'string' || !text) continue;
    for (let at = line.indexOf(text); at >= 0; at = line.indexOf(text, at + 1)) {
      const head = line.slice(Math.max(0, at - before.length), at);
      const end = at + text.length;
      const tail = line.slice(end, end + after.length);
      if (!before.endsWith(head) || !after.startsWith(tail)) continue;
      if (!best || head.length + tail.length > best.head.length + best.tail.length) {
        best = { head, tail, cutBefore: at > head.length, cutAfter: end + tail.length < line.length };
      }
    }
  }
  return best;
}

// Where a found item stands, as a person reads it: its own line only (`lines`: the transcript's
// lines), and no word cut in two by the program's 24-character windows; text without spaces
// (Chinese) is cut by character.
export function contextSnippet(c, lines = []) {
  let before = typeof c.context_before === 'string' ? c.context_before : '';
  let after = typeof c.context_after === 'string' ? c.context_after : '';
  let cutBefore = Number.isInteger(c.start) && c.start > before.length;
  let cutAfter = after.length >= 24;
  const own = itemLine(c, lines);
  if (own) ({ head: before, tail: after, cutBefore, cutAfter } = own);
  const lineStart = before.search(/[\r\n][^\r\n]*$/u);
  if (lineStart >= 0) { before = before.slice(lineStart + 1); cutBefore = false; }
  const lineEnd = after.search(/[\r\n]/u);
  if (lineEnd >= 0) { after = after.slice(0, lineEnd); cutAfter = false; }
  if (cutBefore && /^\S/u.test(before)) {
    const space = before.search(/\s/u);
    if (space >= 0) before = before.slice(space);
  }
  if (cutAfter && /\S$/u.test(after)) {
    const space = after.search(/\s\S*$/u);
    if (space >= 0) after = after.slice(0, space);
  }
  before = before.replace(/^\s+/u, '');
  after = after.replace(/\s+$/u, '');
  return `${cutBefore ? '…' : ''}${before}${typeof c.text === 'string' ? c.text : ''}${after}${cutAfter ? '…' : ''}`;
}

// The document a panel checks: the transcript as plain text, or a recording's saved notes as Markdown.
export const TRANSCRIPT_DOCUMENT = { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '' };
export function notesDocument(summaryId) {
  return { kind: 'summary', format: 'md', include_sources: false, summary_id: typeof summaryId === 'string' ? summaryId : '' };
}

// The redaction request of a preview and of the export that writes it, for the document `doc`.
export function redactionRequest(preview, lang, doc = TRANSCRIPT_DOCUMENT) {
  return { ...doc, locale: lang,
    ...(preview && typeof preview.token === 'string' ? { token: preview.token } : {}) };
}

// The export command that writes the redacted copy of the document `doc` to `destination`.
export function redactedExportArgs(id, doc, destination, preview, lang) {
  return { id, format: doc.format, destination, locale: lang, includeSources: false,
    ...(doc.kind === 'summary' ? { summaryId: doc.summary_id } : {}),
    redaction: redactionRequest(preview, lang, doc) };
}

// The texts of the transcript's panel, and those of the notes' panel where they differ.
const TRANSCRIPT_TEXTS = { heading: 'redaction.heading', check: 'redaction.check', checkFirst: 'redaction.checkFirst',
  nothingYet: 'redaction.noTranscript', file: 'export.txt' };
export const NOTES_TEXTS = { heading: 'redaction.notesHeading', check: 'redaction.checkNotes',
  checkFirst: 'redaction.checkNotesFirst', nothingYet: 'redaction.noNotes', file: 'redaction.notesFile' };

// The plan to store: the reviewed occurrences replaced by one decision each, the rest kept. A
// review choice whose occurrence the check found gone (`unresolved`, the check's list) is removed:
// its value, where it still stands, is listed again and chosen anew.
export function planWithChoices(plan, candidates, redacted, unresolved = []) {
  const reviewed = new Set(candidates.map((c) => c.id));
  const gone = new Set((Array.isArray(unresolved) ? unresolved : []).map((u) => u && u.entity_id).filter((id) => typeof id === 'string'));
  const others = (plan && Array.isArray(plan.entities) ? plan.entities : []).filter((d) =>
    !(d && typeof d.id === 'string' && d.id.startsWith('review-') && Array.isArray(d.occurrence_ids) &&
      (gone.has(d.id) || d.occurrence_ids.every((o) => reviewed.has(o)))));
  const choices = candidates.map((c) => ({
    id: `review-${c.id}`, category: c.category, values: [c.text], action: redacted.has(c.id) ? 'hide' : 'keep',
    scope: 'occurrences', occurrence_ids: [c.id],
  }));
  return { custom_terms: plan && Array.isArray(plan.custom_terms) ? plan.custom_terms : [], entities: [...others, ...choices] };
}

// `saved`: called after the choices are stored.
// `lines`: the texts of the document's lines (the transcript's, or the notes'), in order.
// `documentOf`: the document checked, asked for at each request; `prefix` names the panel's
// elements; `texts` its own sentences; `editable`: the copy can be edited by hand.
export function createRedactionPanel({ saved = () => {}, lines = () => [], documentOf = () => TRANSCRIPT_DOCUMENT,
  prefix = 'redaction', texts = TRANSCRIPT_TEXTS, editable = true } = {}) {
  const heading = h('h3', { id: `${prefix}-heading` });
  const check = h('button', { type: 'button', class: 'button', id: `${prefix}-check` });
  const save = h('button', { type: 'button', class: 'button', id: `${prefix}-save`, hidden: true });
  const previewButton = h('button', { type: 'button', class: 'button', id: `${prefix}-preview` });
  const exportButton = h('button', { type: 'button', class: 'button', id: `${prefix}-export`, hidden: true });
  const editButton = h('button', { type: 'button', class: 'button', id: `${prefix}-edit`, hidden: !editable });
  // The copy hides only saved choices: the editor's preview and export wait as the plain ones do.
  const editor = createExportEditor({ choicesRefusal: (id) => choicesRefusal(id) });
  const previewText = h('pre', { class: 'redaction-preview', id: `${prefix}-preview-text`, hidden: true, tabindex: '0' });
  const state = h('p', { class: 'inline-state', id: `${prefix}-state`, hidden: true, 'aria-live': 'polite' });
  const names = h('p', { class: 'muted small', id: `${prefix}-names`, hidden: true });
  const list = h('div', { class: 'redaction-groups', id: `${prefix}-groups` });
  const itemId = prefix === 'redaction' ? 'redact' : `${prefix}-item`;
  const root = h('section', { class: 'panel redaction', 'aria-labelledby': `${prefix}-heading` },
    h('div', { class: 'panel-head' }, heading), h('div', { class: 'button-row' }, check, save, previewButton, exportButton, editButton), state, names, list, previewText,
    editable ? editor.root : null);

  let memoId = null;
  let review = null;
  let preview = null;
  const redacted = new Set();

  function relabel() {
    heading.textContent = t(texts.heading);
    check.textContent = t(texts.check);
    save.textContent = t('redaction.save');
    previewButton.textContent = t('redaction.preview');
    exportButton.textContent = t('redaction.export');
    editButton.textContent = t('redactionEditor.open');
    editor.relabel();
    render();
  }

  // A recording without the document's text has nothing to check or hide yet.
  const noTranscript = () => !lines().some((line) => typeof line === 'string' && line.trim() !== '');

  // Null when the ticks are what a redacted copy hides, else the key of what to do first.
  async function choicesRefusal(id) {
    if (noTranscript()) return texts.nothingYet;
    const plan = review ? null : await api('GET', memoPath(id, 'redaction/plan'));
    return previewRefusal(review, redacted, plan, texts.checkFirst);
  }

  function render() {
    names.textContent = t('redaction.namesNeedModel');
    names.hidden = !review || namesLookedFor(review);
    if (!review) { list.replaceChildren(); save.hidden = true; return; }
    const groups = reviewGroups(review.candidates);
    const transcriptLines = lines();
    save.hidden = groups.length === 0;
    list.replaceChildren(...groups.map(({ category, items }) => h('div', { class: 'redaction-group' },
      h('h4', { text: `${t(`redaction.category.${category}`)} · ${items.length}` }),
      h('ul', { class: 'redaction-items' }, ...items.map((c) => {
        const box = h('input', { type: 'checkbox', id: `${itemId}-${c.id}` });
        box.checked = redacted.has(c.id);
        box.addEventListener('change', () => {
          if (box.checked) redacted.add(c.id); else redacted.delete(c.id);
          // A preview no longer shows what the ticks say.
          dropPreview();
          editor.dropPreview();
        });
        return h('li', { class: 'redaction-item' }, box,
          h('label', { for: `${itemId}-${c.id}` }, h('span', { class: 'redaction-text', text: c.text }),
            h('span', { class: 'memo-meta', text: contextSnippet(c, transcriptLines) })));
      })))));
    if (groups.length === 0) sayState(state, 'redaction.none');
    else sayState(state, 'redaction.found', { n: review.candidates.length });
  }

  check.addEventListener('click', async () => {
    if (!memoId) return;
    if (noTranscript()) { review = null; render(); showState(state, t(texts.nothingYet), 'warning'); return; }
    const id = memoId;
    check.disabled = true;
    sayState(state, 'redaction.checking', undefined, 'pending');
    try {
      // In the page's language, as the copy is made and edited: the check finds the edited copy's
      // draft by it, and lists what that copy shows too.
      const { kind, format, include_sources, summary_id } = documentOf();
      const answer = await api('POST', memoPath(id, 'redaction/scan'), { kind, format, include_sources, summary_id, locale: locale() });
      if (id !== memoId) return;
      review = answer;
      redacted.clear();
      for (const c of review.candidates || []) if (!keptInPlan(review.plan, c)) redacted.add(c.id);
      render();
    } catch (e) {
      if (id === memoId) showError(state, e);
    } finally {
      check.disabled = false;
    }
  });

  save.addEventListener('click', async () => {
    if (!memoId || !review) return;
    const id = memoId;
    save.disabled = true;
    try {
      review.plan = await api('PUT', memoPath(id, 'redaction/plan'), planWithChoices(review.plan, review.candidates || [], redacted, review.unresolved));
      if (id === memoId) { dropPreview(); sayState(state, 'redaction.saved'); editor.refresh(); saved(); }
    } catch (e) {
      if (id === memoId) showError(state, e);
    } finally {
      save.disabled = false;
    }
  });

  function dropPreview() {
    preview = null;
    previewText.hidden = true;
    previewText.textContent = '';
    exportButton.hidden = true;
  }

  previewButton.addEventListener('click', async () => {
    if (!memoId) return;
    const id = memoId;
    previewButton.disabled = true;
    try {
      const refusal = await choicesRefusal(id);
      if (id !== memoId) return;
      if (refusal) { dropPreview(); showState(state, t(refusal), 'error'); return; }
      const answer = await api('POST', memoPath(id, 'redaction/preview'), redactionRequest(null, locale(), documentOf()));
      if (id !== memoId) return;
      // A copy that hides nothing is the plain text: it is not offered as a redacted one.
      if (!previewHides(answer)) { dropPreview(); sayState(state, 'redaction.hidesNothing', undefined, 'error'); return; }
      preview = answer;
      previewText.textContent = typeof answer.text === 'string' ? answer.text : '';
      previewText.hidden = false;
      exportButton.hidden = false;
      clearState(state);
    } catch (e) {
      if (id === memoId) { dropPreview(); showError(state, e); }
    } finally {
      previewButton.disabled = false;
    }
  });

  exportButton.addEventListener('click', async () => {
    if (!memoId || !preview) return;
    const id = memoId;
    exportButton.disabled = true;
    try {
      const doc = documentOf();
      const destination = await shellOp('dialog', 'save', {
        title: t('redaction.export'), defaultPath: preview.filename, filters: [{ name: t(texts.file), extensions: [doc.format] }],
      });
      if (typeof destination !== 'string' || !destination) return;
      await invoke('voice_export', redactedExportArgs(id, doc, destination, preview, locale()));
      if (id === memoId) sayState(state, 'redaction.exported');
    } catch (e) {
      if (id === memoId) showError(state, e);
    } finally {
      exportButton.disabled = false;
    }
  });

  // The copy is made from the saved choices: ticks not saved yet would leave it in clear.
  editButton.addEventListener('click', async () => {
    if (!memoId) return;
    const id = memoId;
    editButton.disabled = true;
    try {
      const refusal = await choicesRefusal(id);
      if (id !== memoId) return;
      if (refusal) { editor.close(); showState(state, t(refusal), 'error'); return; }
      clearState(state);
      await editor.open(id);
    } catch (e) {
      if (id === memoId) showError(state, e);
    } finally {
      editButton.disabled = false;
    }
  });

  return {
    root,
    relabel,
    open(id) { memoId = id; review = null; redacted.clear(); dropPreview(); clearState(state); editor.close(); render(); },
  };
}
