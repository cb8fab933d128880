// The workspace memory: choose the recordings it is built from, extract facts from them with the
// local model, review each fact (confirm, mark for review, forget) and the contradictions the
// model suggested (keep one fact over the other), and ask questions answered only from the
// current facts with their sources cited. The program keeps the memory; the page only shows it.
import { api, errorText, invoke } from '../bridge.js';
import { knownNative, nativeText, t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';
import { createLocalOnlyNote } from './local_only.js';

const STATUSES = ['idle', 'working', 'ready', 'failed', 'cancelled', 'interrupted'];
const STATES = ['extracted', 'confirmed', 'review', 'superseded', 'stale'];
const CATEGORIES = ['fact', 'decision', 'constraint', 'action', 'preference'];
const MAX_HISTORY = 6;
// The program takes at most this many bytes of history, as compact JSON in UTF-8.
export const MAX_HISTORY_BYTES = 4000;
const utf8 = new TextEncoder();

export function statusKey(view) {
  return `memory.status.${view && STATUSES.includes(view.status) ? view.status : 'idle'}`;
}
export function stateKey(fact) {
  return `memory.state.${fact && STATES.includes(fact.state) ? fact.state : 'stale'}`;
}
export function categoryKey(fact) {
  return `memory.category.${fact && CATEGORIES.includes(fact.category) ? fact.category : 'fact'}`;
}

// The conflicts of a fact that name another fact of the view: [{other, reason}].
export function conflictsOf(fact, facts) {
  const list = fact && Array.isArray(fact.conflicts) ? fact.conflicts : [];
  return list.map((c) => ({ other: facts.find((f) => f.id === c.id), reason: typeof c.reason === 'string' ? c.reason : '' }))
    .filter((c) => c.other);
}

// The chat history the program accepts: the latest whole exchanges, at most three, that fit its
// byte limit together; older ones are left out, so long answers never stop the chat.
export function chatHistory(turns) {
  const list = Array.isArray(turns) ? turns : [];
  let kept = [];
  for (let end = list.length; end >= 2 && kept.length < MAX_HISTORY; end -= 2) {
    const pair = list.slice(end - 2, end).map((m) => ({ role: m.role, content: m.content }));
    const next = [...pair, ...kept];
    if (utf8.encode(JSON.stringify(next)).length > MAX_HISTORY_BYTES) break;
    kept = next;
  }
  return kept;
}

// What a chosen recording's line says: unreadable, changed since it was read, or waiting to be read.
// The program marks every source without a current extraction as stale; only one whose facts the
// memory still holds was certainly read before, so only that one is said to have changed.
export function sourceNoteKey(source, facts) {
  if (!source || typeof source !== 'object') return '';
  if (source.ready === false) return 'memory.sourceUnavailable';
  if (!source.stale) return '';
  const read = Array.isArray(facts) && facts.some((f) => f && f.memo_id === source.memo_id);
  return read ? 'memory.sourceChanged' : 'memory.sourceAwaiting';
}

export function createMemory({ store }) {
  const section = document.getElementById('view-memory');
  const heading = h('h2', { id: 'memory-heading' });
  const intro = h('p', { class: 'muted', id: 'memory-intro' });
  const status = h('p', { class: 'inline-state', id: 'memory-status', 'aria-live': 'polite' });
  const progress = h('progress', { id: 'memory-progress', max: '100', value: '0', hidden: true });
  const error = h('p', { class: 'inline-state', id: 'memory-error', hidden: true });
  const sourcesHeading = h('h3', { id: 'memory-sources-heading' });
  const sources = h('ul', { class: 'memory-sources', id: 'memory-sources' });
  const save = h('button', { type: 'button', class: 'button', id: 'memory-save' });
  const extract = h('button', { type: 'button', class: 'button primary', id: 'memory-extract' });
  const cancel = h('button', { type: 'button', class: 'button ghost', id: 'memory-cancel' });
  const clear = h('button', { type: 'button', class: 'button ghost', id: 'memory-clear' });
  const factsHeading = h('h3', { id: 'memory-facts-heading' });
  const facts = h('ul', { class: 'memory-facts', id: 'memory-facts' });
  const factsEmpty = h('p', { class: 'muted', id: 'memory-facts-empty', hidden: true });
  const chatHeading = h('h3', { id: 'memory-chat-heading' });
  const chatLog = h('div', { class: 'memory-chat', id: 'memory-chat', 'aria-live': 'polite' });
  const questionLabel = h('label', { for: 'memory-question', class: 'visually-hidden' });
  const question = h('input', { type: 'text', id: 'memory-question', maxlength: '1000' });
  const ask = h('button', { type: 'button', class: 'button', id: 'memory-ask' });
  const newChat = h('button', { type: 'button', class: 'button ghost', id: 'memory-new-chat', hidden: true });
  const chatState = h('p', { class: 'inline-state', id: 'memory-chat-state', hidden: true });

  // The memory is built and asked on the local model only, whatever cloud model is chosen.
  const localOnly = createLocalOnlyNote('localOnly.memory');
  localOnly.root.id = 'memory-local-only';

  section.replaceChildren(
    h('div', { class: 'view-head' }, heading),
    h('div', { class: 'memory-body' },
      intro, localOnly.root, h('div', { class: 'memory-status-row' }, status, progress), error,
      sourcesHeading, sources, h('div', { class: 'button-row' }, save, extract, cancel, clear),
      factsHeading, factsEmpty, facts,
      chatHeading, chatLog, h('div', { class: 'memory-ask-row' }, questionLabel, question, ask, newChat), chatState));

  let view = null;
  let chosen = new Set();
  let turns = [];
  let poll = 0;

  function relabel() {
    heading.textContent = t('memory.heading');
    intro.textContent = t('memory.intro');
    localOnly.relabel();
    sourcesHeading.textContent = t('memory.sources');
    save.textContent = t('memory.saveSources');
    extract.textContent = t('memory.extract');
    cancel.textContent = t('memory.cancel');
    clear.textContent = t('memory.clear');
    factsHeading.textContent = t('memory.facts');
    factsEmpty.textContent = t('memory.noFacts');
    chatHeading.textContent = t('memory.chat');
    questionLabel.textContent = t('memory.question');
    question.placeholder = t('memory.questionHint');
    ask.textContent = t('memory.ask');
    newChat.textContent = t('memory.newChat');
    render();
  }

  // The recordings of the library that can be chosen, with those already chosen first.
  function candidates() {
    const memos = (store.state.memos || []).filter((m) => m && typeof m.id === 'string' && !m.deleted_at);
    const listed = view && Array.isArray(view.sources) ? view.sources : [];
    const known = new Map(memos.map((m) => [m.id, m]));
    const rows = listed.map((s) => ({ id: s.memo_id, title: (known.get(s.memo_id) || {}).title || s.title || '', source: s }));
    for (const m of memos) if (!listed.some((s) => s.memo_id === m.id)) rows.push({ id: m.id, title: m.title || '', source: null });
    return rows;
  }

  function renderSources() {
    sources.replaceChildren(...candidates().map((row) => {
      const box = h('input', { type: 'checkbox', id: `memory-source-${row.id}`, checked: chosen.has(row.id) });
      box.addEventListener('change', () => { if (box.checked) chosen.add(row.id); else chosen.delete(row.id); });
      const key = sourceNoteKey(row.source, view && view.facts);
      const note = key ? t(key) : '';
      return h('li', {}, box, h('label', { for: box.id, text: row.title || t('memory.untitled') }),
        note ? h('span', { class: 'muted', text: ` · ${note}` }) : null);
    }));
  }

  function decide(fact, action, oldId) {
    return api('PATCH', 'memory/fact', { space: '', id: fact.id, action, old_id: oldId || '' })
      .then(show, (e) => showError(error, e));
  }

  function factItem(fact, all) {
    const meta = [t(categoryKey(fact)), t(stateKey(fact))];
    if (fact.date) meta.push(fact.date);
    if (fact.title) meta.push(fact.title);
    const item = h('li', { class: 'memory-fact', dataset: { state: fact.state || 'stale' } },
      h('p', { class: 'memory-fact-text', text: fact.text || '' }),
      h('p', { class: 'muted memory-fact-meta', text: meta.join(' · ') }));
    const evidence = Array.isArray(fact.evidence) ? fact.evidence : [];
    if (evidence.length) item.append(h('ul', { class: 'memory-evidence' },
      ...evidence.map((e) => h('li', { class: 'muted', text: typeof e.text === 'string' ? e.text : '' }))));
    for (const c of conflictsOf(fact, all)) {
      const keep = h('button', { type: 'button', class: 'button ghost', text: t('memory.keepThis') });
      keep.addEventListener('click', () => decide(fact, 'replace', c.other.id));
      item.append(h('div', { class: 'memory-conflict', role: 'group' },
        h('p', { text: t('memory.conflictsWith', { other: c.other.text || '' }) }),
        c.reason ? h('p', { class: 'muted', text: c.reason }) : null, keep));
    }
    const actions = h('div', { class: 'button-row' });
    for (const [action, key] of [['confirm', 'memory.confirm'], ['review', 'memory.review'], ['forget', 'memory.forget']]) {
      const b = h('button', { type: 'button', class: 'button ghost', text: t(key) });
      b.addEventListener('click', () => decide(fact, action));
      actions.append(b);
    }
    item.append(actions);
    return item;
  }

  function render() {
    if (!view) { sayState(status, 'memory.loading', undefined, 'pending'); return; }
    // A step the page cannot say in its language (one that counts passages) is left to the bar.
    const step = view.step && knownNative(view.step) ? nativeText(view.step) : '';
    showState(status, step ? `${t(statusKey(view))} · ${step}` : t(statusKey(view)), view.status === 'failed' ? 'error' : 'ok');
    progress.hidden = view.status !== 'working';
    progress.value = Number(view.progress) || 0;
    if (view.status === 'failed' && view.error) showError(error, view.error); else clearState(error);
    cancel.hidden = view.status !== 'working';
    renderSources();
    const list = Array.isArray(view.facts) ? view.facts : [];
    factsEmpty.hidden = list.length > 0;
    facts.replaceChildren(...list.map((f) => factItem(f, list)));
    newChat.hidden = turns.length === 0 && chatState.hidden;
    chatLog.replaceChildren(...turns.map((m) => h('div', { class: 'memory-turn', dataset: { role: m.role } },
      h('p', { text: m.role === 'assistant' ? nativeText(m.content) : m.content }),
      ...(m.citations || []).map((c) => h('p', { class: 'muted memory-citation', text: `· ${c.text || ''}` })))));
  }

  function show(reply) {
    view = reply && typeof reply === 'object' ? reply : null;
    chosen = new Set((view && Array.isArray(view.sources) ? view.sources : []).map((s) => s.memo_id));
    render();
    clearTimeout(poll);
    if (view && view.status === 'working' && !section.hidden) poll = setTimeout(load, 1500);
  }

  function load() {
    return api('GET', 'memory?space=').then(show, (e) => { view = null; showError(status, e); });
  }

  save.addEventListener('click', () => {
    const list = candidates().filter((row) => chosen.has(row.id)).map((row) => ({ memo_id: row.id, date: '' }));
    api('PUT', 'memory/sources', { space: '', sources: list }).then(show, (e) => showError(error, e));
  });
  extract.addEventListener('click', () => api('POST', 'memory/extract', { space: '' }).then(show, (e) => showError(error, e)));
  cancel.addEventListener('click', () => api('POST', 'memory/cancel', { space: '' }).then(show, (e) => showError(error, e)));
  clear.addEventListener('click', () => api('POST', 'memory/clear', { space: '' }).then(show, (e) => showError(error, e)));
  const send = () => {
    const text = question.value.trim();
    if (!text) return;
    ask.disabled = true;
    sayState(chatState, 'memory.answering', undefined, 'pending');
    invoke('voice_memory_ask', { space: '', question: text, history: chatHistory(turns) }).then((answer) => {
      turns.push({ role: 'user', content: text });
      // The history sends the answer as the program gave it; the page shows it in its language.
      turns.push({ role: 'assistant', content: answer && answer.answer ? answer.answer : '', citations: answer && Array.isArray(answer.citations) ? answer.citations : [] });
      question.value = '';
      clearState(chatState);
      render();
    }, (e) => { showError(chatState, errorText(e)); newChat.hidden = false; }).finally(() => { ask.disabled = false; });
  };
  // A new chat forgets the earlier exchanges; the memory itself is untouched.
  newChat.addEventListener('click', () => {
    turns = [];
    clearState(chatState);
    render();
    question.focus();
  });
  ask.addEventListener('click', send);
  question.addEventListener('keydown', (e) => { if (e.key === 'Enter') { e.preventDefault(); send(); } });

  relabel();
  return {
    show: () => { localOnly.check(); return load(); },
    hide: () => clearTimeout(poll),
    relabel,
    refresh: () => render(),
  };
}
