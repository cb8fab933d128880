// The library selection's way to regroup chosen recorder recordings into conversations by hand:
// offered while every selected recording came from one recorder into one folder, and started
// through `voice_recorder`; the Recorder view follows the run from there.
import { invoke } from '../bridge.js';
import { t } from '../i18n.js';
import { h, sayState, showError, showState } from '../ui.js';

// What the selection allows: { offered, ok, device, folder, reason }.
export function regroupableSelection(memos, ids) {
  const byId = new Map((Array.isArray(memos) ? memos : []).filter((m) => m && typeof m.id === 'string').map((m) => [m.id, m]));
  const chosen = ids.map((id) => byId.get(id)).filter(Boolean);
  // A combined conversation is no fragment: it is split back, not regrouped.
  const fromRecorder = chosen.filter((m) => typeof m.recorder_device_id === 'string' && m.recorder_device_id && m.merged !== true);
  // Offered only for a selection made of recorder fragments alone.
  if (!chosen.length || fromRecorder.length !== ids.length) return { offered: false, ok: false };
  const devices = new Set(fromRecorder.map((m) => m.recorder_device_id));
  const folders = new Set(fromRecorder.map((m) => (typeof m.folder_id === 'string' ? m.folder_id : '')));
  if (devices.size !== 1) return { offered: true, ok: false, reason: 'recorder.regroup.oneRecorder' };
  if (folders.size !== 1 || folders.has('')) return { offered: true, ok: false, reason: 'recorder.regroup.oneFolder' };
  return { offered: true, ok: true, device: [...devices][0], folder: [...folders][0] };
}

// `selection()` answers { memos, ids }. The selection stays after the start, so that the answer
// stays in sight beside it; another selection clears the answer.
export function createRegroupAction({ selection }) {
  const button = h('button', { type: 'button', class: 'button', id: 'library-regroup', hidden: true });
  const status = h('span', { class: 'inline-state', id: 'library-regroup-state', hidden: true, 'aria-live': 'polite' });
  let running = false;
  let answered = null;  // the selection the shown answer belongs to

  function update() {
    button.textContent = t('recorder.regroup.action');
    const { memos, ids } = selection();
    if (answered !== null && answered !== JSON.stringify(ids)) {
      answered = null;
      status.hidden = true;
    }
    const check = regroupableSelection(memos, ids);
    button.hidden = !check.offered;
    button.disabled = running || !check.ok;
    button.title = check.ok || !check.reason ? t('recorder.regroup.hint') : t(check.reason);
  }
  button.addEventListener('click', async () => {
    const { memos, ids } = selection();
    const check = regroupableSelection(memos, ids);
    if (!check.ok) return;
    running = true;
    update();
    try {
      await invoke('voice_recorder', { action: 'reconstruction/manual',
        body: { memo_ids: ids, device_id: check.device, folder_id: check.folder } });
      sayState(status, 'recorder.regroup.started', undefined, 'ok');
    } catch (e) {
      showError(status, e);
    } finally {
      answered = JSON.stringify(ids);
      running = false;
      update();
    }
  });
  return { elements: [button, status], update };
}
