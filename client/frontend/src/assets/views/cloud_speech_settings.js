// Settings → one cloud speech model: its capability check on a recording the user picks. The
// whole recording goes to the model the way transcription will send it, so the page first shows
// what would leave and sends only after the user confirms; the program's verdict is shown after.
import { api, errorText } from '../bridge.js';
import { formatDuration } from '../format.js';
import { nativeText, t } from '../i18n.js';
import { clearState, h, sayState, showError, showState, withButton } from '../ui.js';
import { audioConfirmation } from './cloud_speech.js';
import { NOT_REACHED } from './cloud_connections.js';

const ROLE = 'transcription_file';

export function isAudioModel(m) {
  return !!m && Array.isArray(m.capabilities) && m.capabilities.includes(ROLE);
}

function verifiedForFiles(m) {
  return !!(m && m.verified && m.verified[ROLE] && m.verified[ROLE].state === 'verified');
}

// The recordings of a `memos?view=list` reply, whatever its shape.
export function memoList(reply) {
  if (Array.isArray(reply)) return reply;
  for (const key of ['memos', 'items', 'list']) if (reply && Array.isArray(reply[key])) return reply[key];
  return [];
}

// The reason of each model's last failed check in this session. The stored verdict keeps only that
// the check did not pass, so the list, drawn anew (a language switch, a return to Settings), says
// the reason again from here.
const failedChecks = new Map();
// The recording each model's check was pointed at in this session, kept over a new drawing too.
const checkRecordings = new Map();

// The verdict line of a failed check, in the page's words where it has them.
function sayFailed(state, { error, address, refused }) {
  if (refused) {
    // The program's refusal of the request, as it was said.
    showError(state, error);
  } else if (NOT_REACHED[error]) {
    // Nothing reached the service: no check was made, and nothing was sent.
    sayState(state, NOT_REACHED[error], { address }, 'error');
  } else {
    const why = typeof error === 'string' && error ? nativeText(error) : '';
    showState(state, why ? `${t('cloudSpeech.verdictFailed')} ${why}` : t('cloudSpeech.verdictFailed'), 'error');
  }
  state.setAttribute('role', 'alert');
}

export function createAudioCheck(m, { chosen = false, changed } = {}) {
  const verified = verifiedForFiles(m);
  // A check that just failed is a failed check, also before the stored verdict has caught up.
  const failed = !verified && (!!(m.verified && m.verified[ROLE] && m.verified[ROLE].state === 'failed') || failedChecks.has(m.id));
  const status = h('span', { class: 'muted cloud-speech-status', text: verified ? t('cloudSpeech.checked') : failed ? t('cloudSpeech.checkFailed') : t('cloud.notVerified') });
  const pickL = h('label', { class: 'visually-hidden', text: t('cloudSpeech.checkWith') });
  const pick = h('select', { class: 'select cloud-speech-recording', 'aria-label': t('cloudSpeech.checkWith') });
  pick.append(h('option', { value: '', text: t('cloudSpeech.chooseRecording') }));
  const check = h('button', { type: 'button', class: 'button cloud-speech-check', text: t('cloudSpeech.check'), disabled: true });
  const use = h('button', { type: 'button', class: 'button cloud-speech-use', text: chosen ? t('cloudSpeech.used') : t('cloudSpeech.use'),
    disabled: !verified || chosen, 'data-chosen': chosen ? ROLE : null });
  const what = h('p', { class: 'cloud-speech-check-preview', hidden: true });
  const send = h('button', { type: 'button', class: 'button primary cloud-speech-check-send', text: t('cloudSpeech.sendCheck') });
  const cancel = h('button', { type: 'button', class: 'button cloud-speech-check-cancel', text: t('common.cancel') });
  const confirmRow = h('div', { class: 'button-row', hidden: true }, send, cancel);
  const state = h('p', { class: 'inline-state cloud-speech-verdict', hidden: true, 'aria-live': 'polite' });
  let preview = null;
  // Also before the stored verdict catches up with the check that just failed.
  if (!verified && failedChecks.has(m.id)) sayFailed(state, failedChecks.get(m.id));

  api('GET', 'memos?view=list').then((reply) => {
    for (const memo of memoList(reply)) {
      if (!memo || typeof memo.id !== 'string' || memo.deleted_at) continue;
      pick.append(h('option', { value: memo.id, text: typeof memo.title === 'string' && memo.title ? memo.title : t('library.untitled') }));
    }
    // Still the person's choice unless they chose again while the list came.
    if (!pick.value && checkRecordings.has(m.id)) {
      pick.value = checkRecordings.get(m.id);
      check.disabled = !pick.value;
    }
  }).catch(() => {});
  pick.addEventListener('change', () => {
    if (pick.value) checkRecordings.set(m.id, pick.value); else checkRecordings.delete(m.id);
    check.disabled = !pick.value; preview = null; what.hidden = true; confirmRow.hidden = true;
  });

  check.addEventListener('click', async () => {
    if (!pick.value) return;
    preview = null;
    what.hidden = true;
    confirmRow.hidden = true;
    sayState(state, 'cloudSpeech.preparing', undefined, 'pending');
    const r = await withButton(check, state, () => api('GET',
      `cloud/audio-preview?role=${ROLE}&memo_id=${encodeURIComponent(pick.value)}&model_id=${encodeURIComponent(m.id)}`));
    if (!r.ok) return;
    const p = r.value;
    if (!p || !p.resolved || p.resolved.mode !== 'cloud') { sayState(state, 'cloudSpeech.unavailable', undefined, 'error'); return; }
    preview = p;
    const d = p.resolved.destination || {};
    const name = typeof p.title === 'string' && p.title ? p.title : typeof p.filename === 'string' ? p.filename : '';
    what.textContent = `${t('cloudSpeech.what', { title: name, duration: formatDuration(p.duration_seconds) })} ${t('cloudSpeech.where', {
      model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' })}`;
    what.hidden = false;
    confirmRow.hidden = false;
  });

  cancel.addEventListener('click', () => { preview = null; what.hidden = true; confirmRow.hidden = true; clearState(state); });

  send.addEventListener('click', async () => {
    if (!preview) return;
    const body = { memo_id: preview.memo_id, role: ROLE, cloud_audio_submission: audioConfirmation(preview) };
    const sentTo = preview.resolved.destination || {};
    preview = null;
    what.hidden = true;
    confirmRow.hidden = true;
    sayState(state, 'cloudSpeech.checking', undefined, 'pending');
    const r = await withButton(send, state, () => api('POST', `cloud/models/${encodeURIComponent(m.id)}/verify-audio`, body));
    if (!r.ok) {
      failedChecks.set(m.id, { error: errorText(r.error), refused: true });
      return;
    }
    const verdict = r.value || {};
    if (verdict.complete === true) {
      failedChecks.delete(m.id);
      sayState(state, 'cloudSpeech.verdictOk', undefined, 'ok');
    } else {
      const why = { error: verdict.error, address: typeof sentTo.base_url === 'string' ? sentTo.base_url : '' };
      failedChecks.set(m.id, why);
      sayFailed(state, why);
    }
    status.textContent = verdict.complete === true ? t('cloudSpeech.checked') : t('cloudSpeech.checkFailed');
    use.disabled = verdict.complete !== true;
    if (verdict.complete === true && changed) {
      // The list is drawn again with the stored verdict; the verdict line stays under it.
      const line = state.textContent;
      await changed();
      const again = document.querySelector(`li.cloud-model[data-model="${CSS.escape(m.id)}"] .cloud-speech-verdict`);
      if (again) showState(again, line, 'ok');
    }
  });

  use.addEventListener('click', async () => {
    const r = await withButton(use, state, () => api('PUT', 'cloud/selection', { scope: 'global', role: ROLE, mode: 'cloud', model_id: m.id }));
    if (r.ok && changed) await changed();
  });

  return h('li', { class: 'cloud-model cloud-speech-model', 'data-model': m.id },
    h('span', { text: typeof m.name === 'string' ? m.name : '' }), ' ', status,
    h('div', { class: 'button-row' }, pickL, pick, check, use), what, confirmRow, state);
}

