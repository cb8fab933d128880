// The assistant: a question over all recordings (or one recording and its saved notes), its answer
// streamed as it is written, the recording lines it cites (each opens the recording there and plays it), media
// attachments while the experimental mode is on, Stop, and the conversation kept in the workspace.
import { api, channel, errorText, invoke, memoPath, shellOp } from '../bridge.js';
import { formatTimecode, memoTitle } from '../format.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';
import { createLocalOnlyNote } from './local_only.js';

const SESSION = 'main';
const DEFAULT_MODEL = 'qwen3.5-4b';
// The last turns sent with a question (pairs of question and answer).
const HISTORY_PAIRS = 4;
const STAGES = new Set(['received', 'reading', 'classifying', 'plan', 'retrieval', 'materials', 'context', 'generating',
  'validating', 'waiting', 'waiting-realtime']);

function newRunId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  const b = crypto.getRandomValues(new Uint8Array(16));
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = Array.from(b, (v) => v.toString(16).padStart(2, '0')).join('');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

// What an answer rests on, as the history filter reads it back with the next question.
function sourcesOf(citations) {
  return citations.filter((c) => c && typeof c.memo_id === 'string').map((c) => {
    const s = { memo_id: c.memo_id, kind: c.kind };
    if (c.kind === 'summary' && typeof c.summary_id === 'string') s.summary_id = c.summary_id;
    if (Array.isArray(c.merge_source_ids) && c.merge_source_ids.length) s.merge_source_ids = c.merge_source_ids;
    return s;
  });
}

// While the answer streams its source ids are not shown: the final text comes without them.
const STREAMED_MARKER = /[ \t]*[\[(（［【]\^?[sSrR]\d+(?:[ \t,，、;；&/+]+[sSrR]\d+)*[ \t]*[\])）］】]?/g;
function withoutMarkers(text) { return text.replace(STREAMED_MARKER, ''); }

// The steps of an answer's trace as the page names them; a step it has no word for is left out.
const TRACE_STEPS = { received: 'received', classifying: 'classifying', plan: 'plan', retrieval: 'retrieval',
  retrieval_results: 'retrieval', supplementary_retrieval: 'retrieval', supplementary_results: 'retrieval',
  materials: 'reading', reading: 'reading', media_admission: 'reading', media_preparation: 'reading', media_supplied: 'reading',
  budget: 'context', context: 'context', generating: 'generating', validating: 'validating' };
export function traceSummary(trace) {
  const doc = trace && typeof trace === 'object' ? trace : {};
  const steps = [];
  for (const s of Array.isArray(doc.steps) ? doc.steps : []) {
    const word = s && TRACE_STEPS[s.stage];
    if (!word || (steps.length && steps[steps.length - 1].word === word)) continue;
    steps.push({ word, at: typeof s.at_ms === 'number' && isFinite(s.at_ms) && s.at_ms >= 0 ? s.at_ms : null });
  }
  const ids = new Set((Array.isArray(doc.source_snapshot) ? doc.source_snapshot : []).map((x) => x && x.memo_id).filter((x) => typeof x === 'string'));
  const elapsed = typeof doc.elapsed_ms === 'number' && isFinite(doc.elapsed_ms) && doc.elapsed_ms >= 0 ? doc.elapsed_ms : null;
  return { steps, recordings: ids.size, elapsed };
}
const seconds = (ms) => Math.round(ms / 100) / 10;

function citationStart(c) {
  const e = Array.isArray(c.evidence) ? c.evidence.find((x) => x && typeof x.start === 'number') : null;
  return e ? e.start : null;
}

export function createAssistant({ store } = {}) {
  const root = document.getElementById('view-assistant');
  const heading = h('h2', { id: 'assistant-heading' });
  const scopeLabel = h('label', { for: 'assistant-scope' });
  const scope = h('select', { id: 'assistant-scope', class: 'select' });
  const memoLabel = h('label', { for: 'assistant-memo', class: 'visually-hidden' });
  const memoSelect = h('select', { id: 'assistant-memo', class: 'select', hidden: true });
  const clear = h('button', { type: 'button', class: 'button ghost', id: 'assistant-clear' });
  const log = h('ol', { class: 'assistant-log', id: 'assistant-log', 'aria-live': 'polite' });
  const empty = h('p', { class: 'list-state', id: 'assistant-empty' });
  const questionLabel = h('label', { for: 'assistant-question', class: 'visually-hidden' });
  const question = h('textarea', { id: 'assistant-question', class: 'assistant-question', rows: '3', maxlength: '8000' });
  const ask = h('button', { type: 'button', class: 'button primary', id: 'assistant-ask' });
  const stop = h('button', { type: 'button', class: 'button', id: 'assistant-stop', hidden: true });
  const attach = h('button', { type: 'button', class: 'button ghost', id: 'assistant-attach', hidden: true });
  const attachments = h('ul', { class: 'assistant-attachments', id: 'assistant-attachments' });
  const state = h('p', { class: 'inline-state', id: 'assistant-state', hidden: true });
  // The assistant answers with the local model only, whatever cloud model is chosen.
  const localOnly = createLocalOnlyNote('localOnly.assistant');
  localOnly.root.id = 'assistant-local-only';
  root.append(
    h('div', { class: 'view-head' }, heading, h('div', { class: 'toolbar' }, scopeLabel, scope, memoLabel, memoSelect, clear)),
    localOnly.root, empty, log,
    h('div', { class: 'assistant-compose' }, questionLabel, question, attachments,
      h('div', { class: 'button-row' }, attach, stop, ask)),
    state);

  let messages = [];
  let document_ = null;
  let running = null;  // { runId, entry }
  let model = DEFAULT_MODEL;
  let multimodal = false;
  let attached = [];

  function relabel() {
    heading.textContent = t('assistant.heading');
    scopeLabel.textContent = t('assistant.scope');
    const chosen = scope.value || 'all';
    scope.replaceChildren(h('option', { value: 'all', text: t('assistant.scopeAll') }),
      h('option', { value: 'recording', text: t('assistant.scopeOne') }));
    scope.value = chosen;
    memoLabel.textContent = t('assistant.recording');
    fillMemos();
    clear.textContent = t('assistant.clear');
    questionLabel.textContent = t('assistant.question');
    question.placeholder = t('assistant.placeholder');
    ask.textContent = t('assistant.ask');
    stop.textContent = t('assistant.stop');
    attach.textContent = t('assistant.attach');
    localOnly.relabel();
    render();
  }

  // The recordings one question may be confined to: those not in the Trash.
  function fillMemos() {
    const memos = store && Array.isArray(store.state.memos) ? store.state.memos.filter((m) => m && typeof m.id === 'string' && !m.deleted_at) : [];
    const chosen = memoSelect.value;
    memoSelect.replaceChildren(...memos.map((m) => h('option', { value: m.id, text: memoTitle(m, t('library.untitled')) })));
    if (memos.some((m) => m.id === chosen)) memoSelect.value = chosen;
    memoSelect.hidden = scope.value !== 'recording';
  }

  // A question about one recording rests on its saved notes: the notes open now, at their revision.
  async function focusOf(memoId) {
    const reply = await api('GET', memoPath(memoId, 'summaries'));
    const list = reply && Array.isArray(reply.summaries) ? reply.summaries : [];
    const chosen = list.find((s) => s && s.id === reply.selected_summary_id) || list.find((s) => s && typeof s.id === 'string');
    if (!chosen || typeof chosen.id !== 'string' || !Number.isInteger(chosen.revision)) return null;
    return { memo_id: memoId, summary_id: chosen.id, summary_revision: chosen.revision };
  }

  function line(m) {
    const li = h('li', { class: 'assistant-message', dataset: { role: m.role } });
    li.append(h('span', { class: 'assistant-who', text: m.role === 'user' ? t('assistant.you') : t('assistant.name') }));
    const body = h('div', { class: 'assistant-text' });
    body.textContent = m.pending ? withoutMarkers(m.content || '') : (m.content || '');
    li.append(body);
    if (m.role === 'assistant') {
      if (m.pending) li.append(h('p', { class: 'inline-state', dataset: { state: 'pending' }, text: m.stage ? t(`assistant.stage.${m.stage}`) : t('assistant.thinking') }));
      if (m.error) {
        const box = h('p', { class: 'inline-state' });
        if (m.stopped) sayState(box, 'assistant.stopped');
        else showError(box, m.error);
        li.append(box);
      }
      if (m.noMatch) li.append(h('p', { class: 'inline-state', text: t('assistant.noMatch') }));
      if (!m.pending && typeof m.runId === 'string' && m.runId) li.append(traceControls(m.runId));
      if (Array.isArray(m.citations) && m.citations.length) {
        const list = h('ul', { class: 'assistant-citations' });
        for (const c of m.citations) list.append(h('li', {}, citationButton(c)));
        li.append(h('p', { class: 'assistant-sources', text: t('assistant.sources') }), list);
      }
    }
    return li;
  }

  // How an answer was made, read from its trace, and the trace saved to a file.
  function traceControls(runId) {
    const show = h('button', { type: 'button', class: 'button ghost assistant-trace-show', text: t('assistant.traceShow') });
    const save = h('button', { type: 'button', class: 'button ghost assistant-trace-save', text: t('assistant.traceSave') });
    const box = h('div', { class: 'assistant-trace', hidden: true });
    const said = h('p', { class: 'inline-state', hidden: true, 'aria-live': 'polite' });
    show.addEventListener('click', async () => {
      if (!box.hidden) { box.hidden = true; return; }
      show.disabled = true;
      try {
        const { steps, recordings, elapsed } = traceSummary(await invoke('voice_ask_ai_trace', { runId }));
        clearState(said);
        box.replaceChildren(
          h('p', { class: 'muted', text: [elapsed !== null ? t('assistant.traceTook', { s: seconds(elapsed) }) : '',
            t('assistant.traceRecordings', { n: recordings })].filter(Boolean).join(' · ') }),
          h('ol', { class: 'assistant-trace-steps' }, ...steps.map((s) => h('li', {
            text: s.at !== null ? t('assistant.traceStepAt', { step: t(`assistant.traceStep.${s.word}`), s: seconds(s.at) })
              : t(`assistant.traceStep.${s.word}`) }))));
        box.hidden = false;
      } catch (e) {
        sayState(said, 'assistant.traceMissing', undefined, 'error');
      } finally {
        show.disabled = false;
      }
    });
    save.addEventListener('click', async () => {
      save.disabled = true;
      try {
        const destination = await shellOp('dialog', 'save', { title: t('assistant.traceSave'),
          defaultPath: `${t('assistant.traceFile')}.json`, filters: [{ name: 'JSON', extensions: ['json'] }] });
        if (typeof destination !== 'string' || !destination) return;
        await invoke('voice_ask_ai_trace_export', { runId, destination });
        sayState(said, 'assistant.traceSaved', { path: destination });
      } catch (e) {
        showError(said, e);
      } finally {
        save.disabled = false;
      }
    });
    return h('div', { class: 'assistant-trace-controls' }, h('div', { class: 'button-row' }, show, save), box, said);
  }

  function citationButton(c) {
    const start = citationStart(c);
    const title = typeof c.title === 'string' && c.title ? c.title : t('library.untitled');
    const when = typeof start === 'number' ? formatTimecode(start) : '';
    const kind = c.kind === 'summary' ? t('assistant.fromNotes') : when;
    const b = h('button', { type: 'button', class: 'button ghost assistant-cite', dataset: { memo: c.memo_id || '' } },
      h('span', { class: 'memo-title', text: title }), kind ? h('span', { class: 'memo-meta', text: kind }) : null);
    b.addEventListener('click', () => {
      if (typeof c.memo_id !== 'string') return;
      const at = typeof start === 'number' ? `/at/${start}` : '';
      location.hash = `#/memo/${encodeURIComponent(c.memo_id)}${at}`;
    });
    return b;
  }

  function render() {
    log.replaceChildren(...messages.map(line));
    empty.textContent = t('assistant.empty');
    empty.hidden = messages.length > 0;
    ask.disabled = !!running;
    stop.hidden = !running;
    clear.disabled = !!running || messages.length === 0;
    attach.hidden = !multimodal;
    attachments.replaceChildren(...attached.map((a) => {
      const remove = h('button', { type: 'button', class: 'button ghost', 'aria-label': t('assistant.removeAttachment'), text: '×' });
      remove.addEventListener('click', () => removeAttachment(a));
      return h('li', { class: 'assistant-attachment' }, h('span', { text: a.title || t('assistant.attachment') }), remove);
    }));
  }

  function historyItems() {
    const done = messages.filter((m) => !m.pending && !m.error);
    const items = [];
    for (let i = 0; i + 1 < done.length; i++) {
      if (done[i].role !== 'user' || done[i + 1].role !== 'assistant') continue;
      items.push({ role: 'user', content: done[i].content },
        { role: 'assistant', content: done[i + 1].content, sources: sourcesOf(done[i + 1].citations || []) });
      i++;
    }
    return items.slice(-2 * HISTORY_PAIRS);
  }

  async function save() {
    const doc = document_ && typeof document_ === 'object' ? { ...document_ } : {};
    doc.sessions = { ...(doc.sessions && typeof doc.sessions === 'object' ? doc.sessions : {}) };
    doc.sessions[SESSION] = { messages: messages.filter((m) => !m.pending).map((m) => ({
      role: m.role, content: m.content, runId: m.runId, citations: m.citations, error: m.error, stopped: m.stopped })) };
    try {
      await invoke('voice_assistant_history_save', { document: doc });
      document_ = doc;
    } catch (e) {
      showError(state, e);
    }
  }

  async function send() {
    const text = question.value.trim();
    if (!text || running) return;
    clearState(state);
    const runId = newRunId();
    const history = historyItems();
    const entry = { role: 'assistant', content: '', pending: true, runId, citations: [] };
    messages.push({ role: 'user', content: text, runId }, entry);
    running = { runId, entry };
    question.value = '';
    render();
    const onEvent = channel((event) => {
      if (!event || event.run_id !== runId) return;
      if (event.type === 'delta' && typeof event.text === 'string') entry.content += event.text;
      else if (event.type === 'status' && STAGES.has(event.stage)) entry.stage = event.stage;
      else if (event.type === 'restart') entry.content = '';
      else if (event.type === 'complete' || event.type === 'stopped' || event.type === 'error') {
        const result = event.result || {};
        entry.pending = false;
        entry.content = typeof result.answer === 'string' ? result.answer : entry.content;
        entry.citations = Array.isArray(result.citations) ? result.citations : [];
        entry.noMatch = event.type === 'complete' && !!result.no_match;
        if (event.type !== 'complete') { entry.error = event.error || ''; entry.stopped = event.type === 'stopped'; }
      }
      render();
    });
    const request = { run_id: runId, question: text, model, history, space: '', attachments: attached.map((a) => a.id) };
    try {
      if (scope.value === 'recording') {
        const focus = memoSelect.value ? await focusOf(memoSelect.value) : null;
        if (!focus) throw t('assistant.noNotes');
        request.focus = focus;
        request.history = [];
        request.attachments = [];
      } else {
        request.scope_kind = 'global';
      }
      await invoke('voice_ask_ai_start', { request, onEvent });
    } catch (e) {
      entry.pending = false;
      entry.error = errorText(e);
    } finally {
      if (entry.pending) entry.pending = false;
      running = null;
      render();
      save();
    }
  }

  async function cancel() {
    if (!running) return;
    stop.disabled = true;
    try { await invoke('voice_ask_ai_cancel', { runId: running.runId }); } catch (e) { showError(state, e); }
    stop.disabled = false;
  }

  async function chooseAttachment() {
    try {
      const picked = await shellOp('dialog', 'open', { title: t('assistant.attachDialog') });
      if (typeof picked !== 'string' || !picked) return;
      const result = await invoke('voice_ask_ai_attach', { path: picked, space: '' });
      if (result && typeof result.id === 'string') attached.push(result);
      render();
    } catch (e) {
      showError(state, e);
    }
  }

  async function removeAttachment(a) {
    try {
      await invoke('voice_ask_ai_remove_attachment', { id: a.id, space: '' });
      attached = attached.filter((x) => x.id !== a.id);
      render();
    } catch (e) {
      showError(state, e);
    }
  }

  ask.addEventListener('click', send);
  stop.addEventListener('click', cancel);
  attach.addEventListener('click', chooseAttachment);
  clear.addEventListener('click', () => { messages = []; render(); save(); });
  scope.addEventListener('change', fillMemos);
  if (store) store.subscribe((st, prev) => { if (st.memos !== prev.memos) fillMemos(); });
  question.addEventListener('keydown', (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) { e.preventDefault(); send(); }
  });

  async function show() {
    fillMemos();
    localOnly.check();
    try {
      const settings = await api('GET', 'settings');
      const prefs = settings && typeof settings === 'object' ? settings : {};
      if (typeof prefs.default_ai_model === 'string') model = prefs.default_ai_model;
      multimodal = prefs.ask_ai_experimental_multimodal === true;
    } catch {
      // The default model stands; a refusal of the question says what is wrong.
    }
    if (document_ === null) {
      try {
        const doc = await invoke('voice_assistant_history_load', {});
        document_ = doc && typeof doc === 'object' ? doc : {};
        const session = document_.sessions && document_.sessions[SESSION];
        // Each saved message as it was saved; the view's own marks (pending, stage, no match) are not kept.
        if (!running && session && Array.isArray(session.messages))
          messages = session.messages.filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string')
            .map((m) => ({ role: m.role, content: m.content, runId: m.runId, citations: m.citations, error: m.error, stopped: m.stopped }));
      } catch (e) {
        document_ = {};
        showError(state, e);
      }
    }
    render();
  }

  relabel();
  return { show, relabel };
}
