// The privacy review of a recording's transcript export: the program finds personal and secret
// data, the list shows it by category, and each item is kept or redacted; the choices are stored
// in the recording's redaction plan, which every export and cloud send of it shares.
import { api, invoke, memoPath, shellOp } from '../bridge.js';
import { locale, t } from '../i18n.js';
import { h, showError, showState, clearState } from '../ui.js';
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
export function previewRefusal(review, redacted, plan) {
  if (review) {
    const candidates = Array.isArray(review.candidates) ? review.candidates : [];
    const unsaved = (c) => (redacted.has(c.id) ? !hiddenInPlan(review.plan, c) : hiddenInPlan(review.plan, c) && !keptInPlan(review.plan, c));
    const differs = candidates.some((c) => c && typeof c.id === 'string' && unsaved(c));
    return differs ? 'redaction.saveFirst' : null;
  }
  return plan && Array.isArray(plan.entities) && plan.entities.length > 0 ? null : 'redaction.checkFirst';
}

// The redaction request of a preview and of the export that writes it: the plain transcript text.
// The name a redacted copy is offered under says that it is one, in the page's language: the
// program's name for the copy (its protected title) with the mark before the extension.
export function redactedFileName(filename) {
  const name = typeof filename === 'string' && filename ? filename : 'Recording.txt';
  const dot = name.lastIndexOf('.');
  const [stem, ext] = dot > 0 ? [name.slice(0, dot), name.slice(dot)] : [name, ''];
  return `${stem} ${t('redaction.fileMark')}${ext}`;
}

export function redactionRequest(preview, lang) {
  return { kind: 'transcript', format: 'txt', include_sources: false, summary_id: '', locale: lang,
    ...(preview && typeof preview.token === 'string' ? { token: preview.token } : {}) };
}

// The plan to store: the reviewed occurrences replaced by one decision each, the rest kept.
export function planWithChoices(plan, candidates, redacted) {
  const reviewed = new Set(candidates.map((c) => c.id));
  const others = (plan && Array.isArray(plan.entities) ? plan.entities : []).filter((d) =>
    !(d && typeof d.id === 'string' && d.id.startsWith('review-') && Array.isArray(d.occurrence_ids) &&
      d.occurrence_ids.every((o) => reviewed.has(o))));
  const choices = candidates.map((c) => ({
    id: `review-${c.id}`, category: c.category, values: [c.text], action: redacted.has(c.id) ? 'hide' : 'keep',
    scope: 'occurrences', occurrence_ids: [c.id],
  }));
  return { custom_terms: plan && Array.isArray(plan.custom_terms) ? plan.custom_terms : [], entities: [...others, ...choices] };
}

// `saved`: called after the choices are stored.
export function createRedactionPanel({ saved = () => {} } = {}) {
  const heading = h('h3', { id: 'redaction-heading' });
  const check = h('button', { type: 'button', class: 'button', id: 'redaction-check' });
  const save = h('button', { type: 'button', class: 'button', id: 'redaction-save', hidden: true });
  const previewButton = h('button', { type: 'button', class: 'button', id: 'redaction-preview' });
  const exportButton = h('button', { type: 'button', class: 'button', id: 'redaction-export', hidden: true });
  const editButton = h('button', { type: 'button', class: 'button', id: 'redaction-edit' });
  const editor = createExportEditor();
  const previewText = h('pre', { class: 'redaction-preview', id: 'redaction-preview-text', hidden: true, tabindex: '0' });
  const state = h('p', { class: 'inline-state', id: 'redaction-state', hidden: true, 'aria-live': 'polite' });
  const list = h('div', { class: 'redaction-groups', id: 'redaction-groups' });
  const root = h('section', { class: 'panel redaction', 'aria-labelledby': 'redaction-heading' },
    h('div', { class: 'panel-head' }, heading), h('div', { class: 'button-row' }, check, save, previewButton, exportButton, editButton), state, list, previewText,
    editor.root);

  let memoId = null;
  let review = null;
  let preview = null;
  const redacted = new Set();

  function relabel() {
    heading.textContent = t('redaction.heading');
    check.textContent = t('redaction.check');
    save.textContent = t('redaction.save');
    previewButton.textContent = t('redaction.preview');
    exportButton.textContent = t('redaction.export');
    editButton.textContent = t('redactionEditor.open');
    editor.relabel();
    render();
  }

  function render() {
    if (!review) { list.replaceChildren(); save.hidden = true; return; }
    const groups = reviewGroups(review.candidates);
    save.hidden = groups.length === 0;
    list.replaceChildren(...groups.map(({ category, items }) => h('div', { class: 'redaction-group' },
      h('h4', { text: `${t(`redaction.category.${category}`)} · ${items.length}` }),
      h('ul', { class: 'redaction-items' }, ...items.map((c) => {
        const box = h('input', { type: 'checkbox', id: `redact-${c.id}` });
        box.checked = redacted.has(c.id);
        box.addEventListener('change', () => {
          if (box.checked) redacted.add(c.id); else redacted.delete(c.id);
          // A preview no longer shows what the ticks say.
          dropPreview();
        });
        return h('li', { class: 'redaction-item' }, box,
          h('label', { for: `redact-${c.id}` }, h('span', { class: 'redaction-text', text: c.text }),
            h('span', { class: 'memo-meta', text: `${c.context_before || ''}${c.text}${c.context_after || ''}` })));
      })))));
    if (groups.length === 0) showState(state, t('redaction.none'));
    else showState(state, t('redaction.found', { n: review.candidates.length }));
  }

  check.addEventListener('click', async () => {
    if (!memoId) return;
    const id = memoId;
    check.disabled = true;
    showState(state, t('redaction.checking'), 'pending');
    try {
      const answer = await api('POST', memoPath(id, 'redaction/scan'), { kind: 'transcript', format: 'txt' });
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
      review.plan = await api('PUT', memoPath(id, 'redaction/plan'), planWithChoices(review.plan, review.candidates || [], redacted));
      if (id === memoId) { dropPreview(); showState(state, t('redaction.saved')); saved(); }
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
      const plan = review ? null : await api('GET', memoPath(id, 'redaction/plan'));
      if (id !== memoId) return;
      const refusal = previewRefusal(review, redacted, plan);
      if (refusal) { dropPreview(); showState(state, t(refusal), 'error'); return; }
      const answer = await api('POST', memoPath(id, 'redaction/preview'), redactionRequest(null, locale()));
      if (id !== memoId) return;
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
      const destination = await shellOp('dialog', 'save', {
        title: t('redaction.export'), defaultPath: redactedFileName(preview.filename), filters: [{ name: t('export.txt'), extensions: ['txt'] }],
      });
      if (typeof destination !== 'string' || !destination) return;
      const lang = locale();
      await invoke('voice_export', { id, format: 'txt', destination, locale: lang, includeSources: false,
        redaction: redactionRequest(preview, lang) });
      if (id === memoId) showState(state, t('redaction.exported'));
    } catch (e) {
      if (id === memoId) showError(state, e);
    } finally {
      exportButton.disabled = false;
    }
  });

  editButton.addEventListener('click', () => { if (memoId) editor.open(memoId); });

  return {
    root,
    relabel,
    open(id) { memoId = id; review = null; redacted.clear(); dropPreview(); clearState(state); editor.close(); render(); },
  };
}
