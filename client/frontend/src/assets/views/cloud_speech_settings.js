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
const LIVE = 'transcription_live';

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
  } else {
    // Where nothing reached the service, no check was made and nothing was sent: that is said.
    const why = typeof error === 'string' && error && !NOT_REACHED[error] ? nativeText(error) : '';
    const said = NOT_REACHED[error] ? t(NOT_REACHED[error], { address })
      : why ? `${t('cloudSpeech.verdictFailed')} ${why}` : t('cloudSpeech.verdictFailed');
    // The verdict was stored: a model that did not pass is no longer used where it was chosen. One
    // line of text, so it reads the same when the list is drawn anew in any language.
    showState(state, `${said} ${t('cloudSpeech.failedDrops')}`, 'error');
  }
  state.setAttribute('role', 'alert');
}

// Whether the model passed its check for `role`.
function verifiedFor(m, role) {
  return !!(m && m.verified && m.verified[role] && m.verified[role].state === 'verified');
}

// The live part of a speech model's card: the live check's words, its choice for live
// transcription and the standing permission live sends need, as text keys.
export function liveCardKeys(m, { chosen = false, granted = false, failed = false } = {}) {
  const verified = verifiedFor(m, LIVE);
  return {
    status: verified ? 'cloudLive.checked' : failed ? 'cloudLive.checkFailed' : 'cloudLive.notChecked',
    use: chosen ? 'cloudLive.used' : 'cloudLive.use',
    canUse: verified && !chosen,
    allow: granted ? 'cloudLive.revoke' : 'cloudLive.allow',
    // The permission is asked for the model chosen for live transcription, and can always be taken back.
    showAllow: granted || chosen,
    why: !verified ? 'cloudLive.needsCheck' : chosen && !granted ? 'cloudLive.allowWhy' : '',
  };
}

const failKey = (m, role) => `${role}:${m.id}`;

export function createAudioCheck(m, { chosen = false, changed } = {}) {
  const verified = verifiedForFiles(m);
  const offersLive = Array.isArray(m.capabilities) && m.capabilities.includes(LIVE);
  // A check that just failed is a failed check, also before the stored verdict has caught up.
  const failedFor = (role) => !verifiedFor(m, role) &&
    (!!(m.verified && m.verified[role] && m.verified[role].state === 'failed') || failedChecks.has(failKey(m, role)));
  const failed = failedFor(ROLE);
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
  // The live road: its check on the same recording, its choice and its standing permission.
  const liveHeading = h('p', { class: 'cloud-live-heading', text: t('cloudLive.heading') });
  const liveStatus = h('span', { class: 'muted cloud-live-status' });
  const liveCheck = h('button', { type: 'button', class: 'button cloud-live-check', text: t('cloudLive.check'), disabled: true });
  const liveUse = h('button', { type: 'button', class: 'button cloud-live-use', disabled: true });
  const liveAllow = h('button', { type: 'button', class: 'button cloud-live-allow', hidden: true });
  const liveWhy = h('p', { class: 'muted small cloud-live-why', hidden: true });
  const liveState = h('p', { class: 'inline-state cloud-live-state', hidden: true, 'aria-live': 'polite' });
  const liveBox = h('div', { class: 'cloud-live', hidden: !offersLive }, h('div', { class: 'cloud-model-head' }, liveHeading, ' ', liveStatus),
    h('p', { class: 'muted small cloud-live-intro', text: t('cloudLive.intro') }),
    h('div', { class: 'button-row' }, liveCheck, liveUse, liveAllow), liveWhy, liveState);
  let preview = null;
  let previewRole = ROLE;
  let liveChosen = false;
  let liveGranted = false;
  // Also before the stored verdict catches up with the check that just failed.
  if (!verified && failedChecks.has(failKey(m, ROLE))) sayFailed(state, failedChecks.get(failKey(m, ROLE)));
  if (!verifiedFor(m, LIVE) && failedChecks.has(failKey(m, LIVE))) sayFailed(liveState, failedChecks.get(failKey(m, LIVE)));

  function drawLive() {
    const keys = liveCardKeys(m, { chosen: liveChosen, granted: liveGranted, failed: failedFor(LIVE) });
    liveStatus.textContent = t(keys.status);
    liveUse.textContent = t(keys.use);
    liveUse.disabled = !keys.canUse;
    liveUse.dataset.chosen = liveChosen ? LIVE : '';
    liveAllow.textContent = t(keys.allow);
    liveAllow.hidden = !keys.showAllow;
    liveAllow.dataset.granted = liveGranted ? LIVE : '';
    liveWhy.textContent = keys.why ? t(keys.why) : '';
    liveWhy.hidden = !keys.why;
  }
  drawLive();
  if (offersLive) {
    Promise.all([api('GET', `cloud/selection?scope=global&role=${LIVE}`).catch(() => null), api('GET', 'cloud/config').catch(() => null)])
      .then(([selection, config]) => {
        const r = selection && selection.resolved;
        liveChosen = !!r && r.mode === 'cloud' && r.available === true && r.model_id === m.id;
        const d = config && config.authorization_destinations && config.authorization_destinations[LIVE];
        liveGranted = !!config && !!config.authorization && config.authorization[LIVE] === true && !!d && d.model_id === m.id;
        drawLive();
      });
  }

  api('GET', 'memos?view=list').then((reply) => {
    for (const memo of memoList(reply)) {
      if (!memo || typeof memo.id !== 'string' || memo.deleted_at) continue;
      pick.append(h('option', { value: memo.id, text: typeof memo.title === 'string' && memo.title ? memo.title : t('library.untitled') }));
    }
    // Still the person's choice unless they chose again while the list came.
    if (!pick.value && checkRecordings.has(m.id)) {
      pick.value = checkRecordings.get(m.id);
      check.disabled = liveCheck.disabled = !pick.value;
    }
  }).catch(() => {});
  pick.addEventListener('change', () => {
    if (pick.value) checkRecordings.set(m.id, pick.value); else checkRecordings.delete(m.id);
    check.disabled = liveCheck.disabled = !pick.value; preview = null; what.hidden = true; confirmRow.hidden = true;
  });

  // The preview of what the check of `role` sends, shown with the send and cancel buttons.
  async function startCheck(role, button, line) {
    if (!pick.value) return;
    preview = null;
    what.hidden = true;
    confirmRow.hidden = true;
    sayState(line, 'cloudSpeech.preparing', undefined, 'pending');
    const r = await withButton(button, line, () => api('GET',
      `cloud/audio-preview?role=${role}&memo_id=${encodeURIComponent(pick.value)}&model_id=${encodeURIComponent(m.id)}`));
    if (!r.ok) return;
    const p = r.value;
    if (!p || !p.resolved || p.resolved.mode !== 'cloud') { sayState(line, 'cloudSpeech.unavailable', undefined, 'error'); return; }
    clearState(line);
    preview = p;
    previewRole = role;
    const d = p.resolved.destination || {};
    const name = typeof p.title === 'string' && p.title ? p.title : typeof p.filename === 'string' ? p.filename : '';
    what.textContent = `${t(role === LIVE ? 'cloudLive.what' : 'cloudSpeech.what', { title: name, duration: formatDuration(p.duration_seconds) })} ${t('cloudSpeech.where', {
      model: typeof d.model_name === 'string' ? d.model_name : '', address: typeof d.base_url === 'string' ? d.base_url : '' })}`;
    what.hidden = false;
    confirmRow.hidden = false;
  }
  check.addEventListener('click', () => startCheck(ROLE, check, state));
  liveCheck.addEventListener('click', () => startCheck(LIVE, liveCheck, liveState));

  cancel.addEventListener('click', () => { preview = null; what.hidden = true; confirmRow.hidden = true; clearState(state); clearState(liveState); });

  send.addEventListener('click', async () => {
    if (!preview) return;
    const role = previewRole;
    const line = role === LIVE ? liveState : state;
    const body = { memo_id: preview.memo_id, role, cloud_audio_submission: audioConfirmation(preview) };
    const sentTo = preview.resolved.destination || {};
    preview = null;
    what.hidden = true;
    confirmRow.hidden = true;
    sayState(line, role === LIVE ? 'cloudLive.checking' : 'cloudSpeech.checking', undefined, 'pending');
    const r = await withButton(send, line, () => api('POST', `cloud/models/${encodeURIComponent(m.id)}/verify-audio`, body));
    if (!r.ok) {
      failedChecks.set(failKey(m, role), { error: errorText(r.error), refused: true });
      return;
    }
    const verdict = r.value || {};
    if (verdict.complete === true) {
      failedChecks.delete(failKey(m, role));
      sayState(line, role === LIVE ? 'cloudLive.verdictOk' : 'cloudSpeech.verdictOk', undefined, 'ok');
    } else {
      const why = { error: verdict.error, address: typeof sentTo.base_url === 'string' ? sentTo.base_url : '' };
      failedChecks.set(failKey(m, role), why);
      sayFailed(line, why);
    }
    if (role === ROLE) {
      status.textContent = verdict.complete === true ? t('cloudSpeech.checked') : t('cloudSpeech.checkFailed');
      use.disabled = verdict.complete !== true;
    }
    // A failed check also takes the model off every use it was chosen for: the list is drawn
    // again with what stands now, the verdict line kept under it.
    if (changed) {
      const said = line.textContent;
      const tone = line.dataset.state || (verdict.complete === true ? 'ok' : 'error');
      await changed();
      const again = document.querySelector(`li.cloud-model[data-model="${CSS.escape(m.id)}"] ${role === LIVE ? '.cloud-live-state' : '.cloud-speech-verdict'}`);
      if (again) {
        showState(again, said, tone);
        if (verdict.complete !== true) again.setAttribute('role', 'alert');
      }
    }
  });

  use.addEventListener('click', async () => {
    const r = await withButton(use, state, () => api('PUT', 'cloud/selection', { scope: 'global', role: ROLE, mode: 'cloud', model_id: m.id }));
    if (r.ok && changed) await changed();
  });

  liveUse.addEventListener('click', async () => {
    const r = await withButton(liveUse, liveState, () => api('PUT', 'cloud/selection', { scope: 'global', role: LIVE, mode: 'cloud', model_id: m.id }));
    if (!r.ok) return;
    liveChosen = true;
    drawLive();
    if (changed) await changed();
  });

  liveAllow.addEventListener('click', async () => {
    const giving = !liveGranted;
    const r = await withButton(liveAllow, liveState, () => api('PUT', 'cloud/authorization',
      giving ? { role: LIVE, enabled: true, model_id: m.id } : { role: LIVE, enabled: false }));
    if (!r.ok) return;
    if (changed) await changed();
    const again = document.querySelector(`li.cloud-model[data-model="${CSS.escape(m.id)}"] .cloud-live-state`) || liveState;
    sayState(again, giving ? 'cloudLive.allowed' : 'cloudLive.revoked', undefined, 'ok');
  });

  return h('li', { class: 'cloud-model cloud-speech-model', 'data-model': m.id },
    h('span', { text: typeof m.name === 'string' ? m.name : '' }), ' ', status,
    h('div', { class: 'button-row' }, pickL, pick, check, use), state, liveBox, what, confirmRow);
}
