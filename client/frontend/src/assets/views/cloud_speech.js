// Sending one recording's audio to the cloud speech model the user chose for transcription. The
// program first says exactly what would leave (the whole recording, its length, where it goes);
// only the user's confirmation of that preview sends it, and the transcript changes only when the
// program committed the cloud result. Shown only while a checked cloud speech model transcribes
// this recording.
import { api, memoPath } from '../bridge.js';
import { formatDuration, isBusy } from '../format.js';
import { t } from '../i18n.js';
import { clearState, h, sayState, showError, showState } from '../ui.js';

const ROLE = 'transcription_file';

// The confirmation the program checks: this destination and this audio, as the preview showed them.
export function audioConfirmation(preview) {
  const d = preview && preview.resolved && preview.resolved.destination && typeof preview.resolved.destination === 'object'
    ? preview.resolved.destination : {};
  return { mode: 'manual', media: 'audio', role: typeof preview?.role === 'string' ? preview.role : ROLE,
    connection_id: d.connection_id, connection_revision: d.connection_revision,
    internal_model_id: d.internal_model_id, model_revision: d.model_revision, source_sha256: preview?.source_sha256 };
}

// The newest audio run of a recording among its cloud runs (newest first per kind), leaving out
// the runs in `known` (those there before the send: a model check, an earlier send).
export function latestAudioRun(runs, known = new Set()) {
  const list = Array.isArray(runs) ? runs : [];
  const audio = list.filter((r) => r && typeof r === 'object' && typeof r.transmission === 'string' &&
    r.target && typeof r.target === 'object' && (r.target.role === ROLE || r.target.role === 'transcription_live') &&
    !known.has(r.run_id));
  audio.sort((a, b) => String(b.created_at || '').localeCompare(String(a.created_at || '')));
  return audio[0] || null;
}

// What became of a run, as the page's sentence keys: its outcome and what became of the audio.
export function runSentences(run) {
  if (!run) return [];
  const out = [];
  if (run.status === 'complete') out.push(run.local_result_saved === true ? 'cloudSpeech.replaced' : 'cloudSpeech.notReplaced');
  else if (run.status === 'partial') out.push('cloudSpeech.partial');
  else if (run.status === 'submitted' || run.status === 'running') out.push('cloudSpeech.running');
  else if (run.status === 'cancelled') out.push('cloudSpeech.cancelled');
  else out.push('cloudSpeech.failed');
  if (run.status !== 'complete') {
    if (run.transmission === 'not-sent') out.push('cloudSpeech.notSent');
    else if (run.transmission === 'uncertain') out.push('cloudSpeech.maybeSent');
    else if (run.transmission === 'sent') out.push('cloudSpeech.sent');
  }
  return out;
}

function usable(resolved) {
  return !!resolved && resolved.mode === 'cloud' && resolved.available === true;
}

export function createCloudSpeech({ sent } = {}) {
  const heading = h('h3', { id: 'cloud-speech-heading' });
  const intro = h('p', { class: 'muted', id: 'cloud-speech-intro' });
  const review = h('button', { type: 'button', class: 'button', id: 'cloud-speech-review' });
  const previewBox = h('div', { class: 'cloud-speech-preview', id: 'cloud-speech-preview', hidden: true });
  const send = h('button', { type: 'button', class: 'button primary', id: 'cloud-speech-send' });
  const cancel = h('button', { type: 'button', class: 'button', id: 'cloud-speech-cancel' });
  const confirmRow = h('div', { class: 'button-row', hidden: true }, send, cancel);
  const state = h('p', { class: 'inline-state', id: 'cloud-speech-state', hidden: true, 'aria-live': 'polite' });
  const result = h('p', { class: 'inline-state', id: 'cloud-speech-result', hidden: true, 'aria-live': 'polite' });
  const root = h('section', { class: 'panel cloud-speech', 'aria-labelledby': 'cloud-speech-heading', hidden: true },
    h('div', { class: 'panel-head' }, heading), intro, h('div', { class: 'button-row' }, review), previewBox, confirmRow, state, result);

  let memoId = null;
  let seq = 0;
  let preview = null;   // the preview the user is asked to confirm
  let sending = false;  // from the confirmation until the recording's work ends
  let lastRun = null;   // the newest audio run once a send from here ended
  let knownRuns = new Set();  // the runs there before that send
  let memoBusy = false;

  function renderPreview() {
    if (!preview) { previewBox.hidden = true; confirmRow.hidden = true; previewBox.replaceChildren(); return; }
    const d = preview.resolved && preview.resolved.destination ? preview.resolved.destination : {};
    const name = typeof preview.title === 'string' && preview.title ? preview.title
      : typeof preview.filename === 'string' ? preview.filename : '';
    previewBox.replaceChildren(
      h('p', { id: 'cloud-speech-what', text: t('cloudSpeech.what', { title: name, duration: formatDuration(preview.duration_seconds) }) }),
      h('p', { id: 'cloud-speech-where', text: t('cloudSpeech.where', {
        model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' }) }),
      h('p', { class: 'muted', text: t('cloudSpeech.replaceRule') }));
    previewBox.hidden = false;
    confirmRow.hidden = false;
  }

  function renderResult() {
    const keys = runSentences(lastRun);
    if (!keys.length || sending) { clearState(result); return; }
    const tone = lastRun.status === 'complete' && lastRun.local_result_saved === true ? 'ok' : 'unavailable';
    showState(result, keys.map((k) => t(k)).join(' '), tone);
  }

  function render() {
    heading.textContent = t('cloudSpeech.heading');
    intro.textContent = t('cloudSpeech.intro');
    review.textContent = t('cloudSpeech.review');
    send.textContent = t('cloudSpeech.send');
    cancel.textContent = t('common.cancel');
    review.disabled = sending || memoBusy;
    send.disabled = sending;
    renderPreview();
    renderResult();
  }

  async function listRuns() {
    try {
      const listed = await api('GET', `cloud/runs?memo_id=${encodeURIComponent(memoId)}`);
      return listed && Array.isArray(listed.runs) ? listed.runs : [];
    } catch {
      // Without the run list the panel still sends; the processing panel says how the work ended.
      return [];
    }
  }

  async function loadRuns(mine) {
    const runs = await listRuns();
    if (mine === seq) lastRun = latestAudioRun(runs, knownRuns);
  }

  async function open(id) {
    const mine = ++seq;
    memoId = id;
    preview = null;
    sending = false;
    lastRun = null;
    knownRuns = new Set();
    clearState(state);
    root.hidden = true;
    let resolved = null;
    try {
      const selection = await api('GET', `cloud/selection?scope=memo&scope_id=${encodeURIComponent(id)}&role=${ROLE}`);
      if (mine !== seq) return;
      resolved = selection && selection.resolved;
    } catch {
      // Without the selection the panel stays hidden: nothing can be sent from here.
      resolved = null;
    }
    if (mine !== seq) return;
    root.hidden = !usable(resolved);
    render();
  }

  // The recording as the detail view last loaded it: once its work ends, the run says how.
  async function follow(memo) {
    if (!memo || memo.id !== memoId || root.hidden) return;
    const busy = isBusy(memo);
    const ended = memoBusy && !busy;
    memoBusy = busy;
    if (sending && ended) {
      const mine = seq;
      sending = false;
      clearState(state);
      await loadRuns(mine);
      if (mine !== seq) return;
    }
    render();
  }

  // Also asked for by the processing panel when the program wants this audio confirmed first.
  async function startReview() {
    if (!memoId || sending) return;
    const mine = seq;
    preview = null;
    render();
    review.disabled = true;
    sayState(state, 'cloudSpeech.preparing', undefined, 'pending');
    try {
      const p = await api('GET', `cloud/audio-preview?role=${ROLE}&memo_id=${encodeURIComponent(memoId)}`);
      if (mine !== seq) return;
      if (!p || !p.resolved || p.resolved.mode !== 'cloud') { sayState(state, 'cloudSpeech.unavailable', undefined, 'error'); return; }
      preview = p;
      clearState(state);
    } catch (e) {
      if (mine === seq) showError(state, e);
    } finally {
      if (mine === seq) render();
    }
  }
  review.addEventListener('click', startReview);

  cancel.addEventListener('click', () => {
    preview = null;
    clearState(state);
    render();
  });

  send.addEventListener('click', async () => {
    if (!preview || sending || !memoId) return;
    const mine = seq;
    const confirmation = audioConfirmation(preview);
    sending = true;
    preview = null;
    render();
    sayState(state, 'cloudSpeech.sending', undefined, 'pending');
    knownRuns = new Set((await listRuns()).map((r) => r && r.run_id));
    if (mine !== seq) return;
    try {
      await api('POST', memoPath(memoId, 'transcribe'), { confirm: true, cloud_audio_submission: confirmation });
      if (mine !== seq) return;
      memoBusy = true;
      if (sent) await sent();
    } catch (e) {
      if (mine !== seq) return;
      sending = false;
      showError(state, e);
      await loadRuns(mine);
      if (mine === seq) render();
    }
  });

  // Shows the panel's preview of what would leave, from the processing panel's button.
  async function reviewHere() {
    if (root.hidden) return false;
    await startReview();
    root.scrollIntoView({ block: 'nearest' });
    return true;
  }

  render();
  return { root, open, follow, relabel: render, review: reviewHere };
}
