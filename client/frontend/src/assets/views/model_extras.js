// Beside the Models view's lists: what this computer can run for the language models, the free
// space asked before a download the person starts (with the way to the folder that fills up when
// it is short), and the model's own project page, opened in the system's browser by the program.
import { invoke } from '../bridge.js';
import { formatBytes } from '../format.js';
import { t } from '../i18n.js';
import { clearState, h, sayState } from '../ui.js';

const TIERS = ['unsupported', 'constrained', 'full'];

// The hardware line's words from the program's profile, or null when it says nothing usable.
export function hardwareWords(profile) {
  if (!profile || typeof profile !== 'object') return null;
  const whole = (v) => (Number.isInteger(v) && v > 0 ? v : null);
  const memory = whole(profile.totalMemoryBytes);
  const cpus = whole(profile.logicalCpuCount);
  const tier = TIERS.includes(profile.capabilityTier) ? profile.capabilityTier : 'unsupported';
  const machine = memory && cpus ? t('models.hardwareMachine', { memory: formatBytes(memory), n: cpus }) : '';
  return [machine, t(`models.hardwareTier.${tier}`)].filter(Boolean).join(' ');
}

export function createHardwareLine() {
  const line = h('p', { id: 'models-hardware', class: 'muted', hidden: true });
  let profile = null;
  function render() {
    const words = hardwareWords(profile);
    line.hidden = !words;
    line.textContent = words || '';
  }
  // The machine does not change while the page is open: it is asked once it has answered.
  async function load() {
    if (profile) return;
    try {
      profile = await invoke('get_local_llm_hardware_profile', {});
    } catch {
      profile = null;
    }
    render();
  }
  return { element: line, load, relabel: render };
}

// Asks the program whether the model's folder has room for `bytes` (with its margin). When it has
// not, `line` says so with the way to the folder, and the download is not started; when the
// program cannot tell, the download goes ahead and the installer's own check decides.
export async function roomForDownload(bytes, line) {
  if (!(typeof bytes === 'number' && bytes > 0)) return true;
  let check = null;
  try {
    check = await invoke('disk_space_check', { requiredBytes: bytes });
  } catch {
    return true;
  }
  if (!check || check.sufficient !== false) return true;
  const free = typeof check.free_bytes === 'number' ? formatBytes(check.free_bytes) : '—';
  sayState(line, 'models.spaceShort', { size: formatBytes(bytes), free }, 'error');
  line.append(' ', storageButton(line));
  return false;
}

// Opens the folder the program keeps its data and models in, in the system's file manager.
export function storageButton(line) {
  const open = h('button', { type: 'button', class: 'button', id: 'models-open-storage', text: t('models.openStorage') });
  open.addEventListener('click', async () => {
    open.disabled = true;
    try {
      await invoke('voice_open_storage_settings', {});
    } catch {
      const said = h('span', { class: 'models-storage-failed', text: t('models.openStorageFailed') });
      line.append(' ', said);
    }
    open.disabled = false;
  });
  return open;
}

// The model's project page.
export function sourceButton(modelId, line) {
  const open = h('button', { type: 'button', class: 'model-page', dataset: { source: modelId }, text: t('models.projectPage') });
  open.addEventListener('click', async () => {
    open.disabled = true;
    clearState(line);
    try {
      await invoke('voice_model_source_open', { modelId, source: 'upstream' });
    } catch (e) {
      const text = typeof e === 'string' ? e : e && typeof e.message === 'string' ? e.message : '';
      sayState(line, text === 'Model source is not registered.' ? 'models.projectPageNone' : 'models.projectPageFailed', undefined, 'error');
    }
    open.disabled = false;
  });
  return open;
}
