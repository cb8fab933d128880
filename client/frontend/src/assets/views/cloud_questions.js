// Questions about one recording to the cloud model the user chose for questions: where the
// question goes is said before it is sent, each question is one request that the program records,
// and the saved conversation is shown below. Shown only while a checked cloud model answers
// questions for this recording.
import { api } from '../bridge.js';
import { formatTimecode } from '../format.js';
import { t } from '../i18n.js';
import { keepKnownCites } from '../markdown.js';
import { h, showError, showState, sayState, clearState } from '../ui.js';
import { createCloudPrivacyNotice } from './cloud_privacy.js';

// What the program checks was reviewed: the destination the page showed.
export function reviewedDestination(destination) {
  const d = destination && typeof destination === 'object' ? destination : {};
  return { mode: 'manual', connection_id: d.connection_id, connection_revision: d.connection_revision,
    internal_model_id: d.internal_model_id, model_revision: d.model_revision };
}

// The program's own sentence for a question it was asked to stop.
const CANCELLED = 'Request cancelled; an in-flight cloud request may already have been sent';

function usableCloud(resolved) {
  return !!resolved && resolved.mode === 'cloud' && resolved.available === true && !!resolved.destination &&
    typeof resolved.destination === 'object';
}

export function newRunId() {
  if (globalThis.crypto && typeof globalThis.crypto.randomUUID === 'function') return globalThis.crypto.randomUUID();
  const b = new Uint8Array(16);
  globalThis.crypto.getRandomValues(b);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  const x = [...b].map((v) => v.toString(16).padStart(2, '0')).join('');
  return `${x.slice(0, 8)}-${x.slice(8, 12)}-${x.slice(12, 16)}-${x.slice(16, 20)}-${x.slice(20)}`;
}

// The excerpt labels an answer cites ("[S12]", "[S3, S4]"): each names the transcript line whose
// segment id it carries, as the excerpts were sent. Answers the answer's pieces: text, and the cited
// segment ids in the order of the labels.
const CITED = /\[\s*S\d+(?:\s*[,;]\s*S?\d+)*\s*\]/g;
export function citedParts(content) {
  const out = [];
  let last = 0;
  for (const m of String(content).matchAll(CITED)) {
    if (m.index > last) out.push({ type: 'text', text: content.slice(last, m.index) });
    for (const id of m[0].match(/\d+/g)) out.push({ type: 'cite', segment: Number(id) });
    last = m.index + m[0].length;
  }
  if (last < content.length) out.push({ type: 'text', text: content.slice(last) });
  return out;
}

// `index`: the recording's cloud search panel, shown with the questions; its index goes with them.
// `cite(segmentId, number)`: the recording's line of a cited excerpt ({ button, start, text }), or
// null when the recording has no such line.
export function createCloudQuestions({ index = null, cite = () => null } = {}) {
  const heading = h('h3', { id: 'cloud-ask-heading' });
  const destination = h('p', { class: 'muted', id: 'cloud-ask-destination' });
  const list = h('ul', { class: 'cloud-messages', id: 'cloud-ask-messages' });
  const questionL = h('label', { for: 'cloud-ask-question' });
  const question = h('textarea', { id: 'cloud-ask-question', class: 'input', rows: '3', maxlength: '8000' });
  const ask = h('button', { type: 'button', class: 'button primary', id: 'cloud-ask-send' });
  const stop = h('button', { type: 'button', class: 'button', id: 'cloud-ask-stop', hidden: true });
  const state = h('p', { class: 'inline-state', id: 'cloud-ask-state', hidden: true, 'aria-live': 'polite' });
  const privacy = createCloudPrivacyNotice('cloudPrivacy.questions');
  privacy.root.id = 'cloud-ask-privacy';
  const root = h('section', { class: 'panel cloud-ask', 'aria-labelledby': 'cloud-ask-heading', hidden: true },
    h('div', { class: 'panel-head' }, heading), destination, privacy.root, list,
    h('div', { class: 'field' }, questionL, question), h('div', { class: 'button-row' }, ask, stop), state);

  let memoId = null;
  let seq = 0;
  let resolved = null;       // the recording's selection for questions
  let conversation = null;   // the saved conversation shown, with its messages
  let running = null;        // { conversation, run } while a question waits
  let drawnAs = '';          // the conversation and message count the box was last scrolled for

  function renderDestination() {
    const d = resolved && resolved.destination ? resolved.destination : {};
    destination.textContent = t('cloudAsk.destination', {
      model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' });
    const search = index ? index.searchDestination() : null;
    if (search) destination.textContent += ` ${t('cloudIndex.questionToSearch', search)}`;
  }

  function render() {
    heading.textContent = t('cloudAsk.heading');
    questionL.textContent = t('cloudAsk.question');
    ask.textContent = t('cloudAsk.ask');
    stop.textContent = t('cloudAsk.stop');
    privacy.relabel();
    renderDestination();
    const messages = conversation && Array.isArray(conversation.messages) ? conversation.messages : [];
    const shown = messages.filter((m) => m && (m.role === 'user' || m.role === 'assistant') && typeof m.content === 'string');
    const kept = list.scrollTop;
    list.replaceChildren(...(shown.length ? shown.map((m) => h('li', { class: `cloud-message ${m.role}`, 'data-role': m.role },
      h('strong', { text: m.role === 'user' ? t('cloudAsk.you') : t('cloudAsk.model') }), ' ',
      ...(m.role === 'assistant' ? answerBody(m.content) : [h('span', { class: 'cloud-message-text', text: m.content })])))
      : [h('li', { class: 'muted', text: t('cloudAsk.none') })]));
    // A conversation opened or grown shows its newest question at the top of the box, its answer
    // below it; redrawn as it was, the box stays where the person scrolled it.
    const drawn = `${conversation && conversation.id}:${shown.length}`;
    if (drawn !== drawnAs) {
      drawnAs = drawn;
      const questions = list.querySelectorAll('.cloud-message[data-role="user"]');
      const newest = questions[questions.length - 1];
      list.scrollTop = newest ? newest.offsetTop - list.offsetTop : 0;
    } else {
      list.scrollTop = kept;
    }
    ask.disabled = !!running;
    stop.hidden = !running;
  }

  // An answer as the notes show theirs: each cited excerpt a numbered citation that opens its line,
  // and the cited lines with their times under the answer. A label of no line of this recording
  // is left out as the notes leave theirs (with the space before it); its raw form never shows.
  function answerBody(content) {
    const numbers = new Map();
    const lines = [];
    const text = h('span', { class: 'cloud-message-text' });
    for (const part of keepKnownCites(citedParts(content), (segment) => !!cite(segment, 0))) {
      if (part.type === 'text') { text.append(part.text); continue; }
      const number = numbers.has(part.segment) ? numbers.get(part.segment) : numbers.size + 1;
      const line = cite(part.segment, number);
      if (!numbers.has(part.segment)) {
        numbers.set(part.segment, number);
        const again = cite(part.segment, number);
        lines.push(h('li', {}, again.button, ' ', h('span', { class: 'muted cloud-cited-time', text: formatTimecode(line.start) }), ' ',
          h('span', { text: line.text })));
      }
      text.append(line.button);
    }
    return lines.length ? [text, h('ol', { class: 'cloud-cited', 'aria-label': t('cloudAsk.cited') }, ...lines)] : [text];
  }

  async function open(id) {
    const mine = ++seq;
    memoId = id;
    resolved = null;
    conversation = null;
    clearState(state);
    root.hidden = true;
    privacy.hide();
    try {
      const selection = await api('GET', `cloud/selection?scope=memo&scope_id=${encodeURIComponent(id)}&role=chat`);
      if (mine !== seq) return;
      resolved = selection && selection.resolved;
      if (!usableCloud(resolved)) return;
      const listed = await api('GET', `cloud/conversations?memo_id=${encodeURIComponent(id)}`);
      const first = listed && Array.isArray(listed.conversations) ? listed.conversations[0] : null;
      if (first && typeof first.id === 'string') {
        const detail = await api('GET', `cloud/conversations/${encodeURIComponent(first.id)}`);
        if (mine !== seq) return;
        conversation = detail;
        if (detail && detail.resolved) resolved = detail.resolved;
      }
    } catch (e) {
      if (mine !== seq) return;
      showError(state, e);
    }
    if (mine !== seq) return;
    root.hidden = !usableCloud(resolved);
    if (index) {
      if (root.hidden) index.hide();
      else await index.open(id);
      if (mine !== seq) return;
    }
    if (!root.hidden) await privacy.check(id);
    render();
  }

  ask.addEventListener('click', async () => {
    const text = question.value.trim();
    if (!text || running || !memoId) return;
    const mine = seq;
    let run = null;
    // With the cloud search on, a question goes with the recording's index or not at all.
    const search = index ? index.questionChoice() : { ok: true, body: {} };
    if (!search.ok) { sayState(state, search.key, null, 'unavailable'); return; }
    try {
      if (!(await privacy.clearToSend(memoId)) || mine !== seq) return;
      if (!conversation) {
        const created = await api('POST', 'cloud/conversations', { memo_id: memoId });
        conversation = created && created.conversation ? created.conversation : null;
        if (conversation && conversation.resolved) resolved = conversation.resolved;
      }
      if (!conversation || !usableCloud(resolved)) { sayState(state, 'cloudAsk.unavailable', undefined, 'error'); return; }
      run = { conversation: conversation.id, run: newRunId(), stopped: false };
      running = run;
      render();
      sayState(state, 'cloudAsk.waiting', undefined, 'pending');
      const reply = await api('POST', `cloud/conversations/${encodeURIComponent(run.conversation)}/messages`,
        { ...search.body, question: text, run_id: run.run, cloud_submission: reviewedDestination(resolved.destination) });
      // A question the person stopped waiting for ends unseen: the program saves nothing of it.
      if (mine !== seq || run.stopped) return;
      const messages = Array.isArray(conversation.messages) ? conversation.messages : [];
      conversation = { ...conversation, messages: [...messages, reply.user, reply.assistant] };
      question.value = '';
      clearState(state);
    } catch (e) {
      if (mine === seq && !(run && run.stopped)) showError(state, e);
    } finally {
      if (running === run) {
        running = null;
        if (mine === seq) render();
      }
    }
  });

  stop.addEventListener('click', async () => {
    const run = running;
    if (!run) return;
    stop.disabled = true;
    try {
      await api('POST', `cloud/conversations/${encodeURIComponent(run.conversation)}/cancel`, { run_id: run.run });
      // The program discards the answer when it comes; the wait ends now. A request already sent
      // is not called back, which the sentence says.
      if (running === run) {
        run.stopped = true;
        running = null;
        showError(state, CANCELLED);
        render();
      }
    } catch (e) {
      if (running === run) showError(state, e);
    } finally {
      stop.disabled = false;
    }
  });

  render();
  // `recheck`: the recording's hide choices or the redaction switch may have changed.
  return { root, open, relabel: render, recheck: () => { if (memoId && !root.hidden) privacy.check(memoId); } };
}
