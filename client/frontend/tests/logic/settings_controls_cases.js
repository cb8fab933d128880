// The controls of Settings and Models that reach the program's update, library-folder, website,
// outside-client, free-space, hardware and model-page commands: each driven through its real view
// module over the bridge stub, with the call it sends and the sentence it shows for each answer.
import { formatBytes } from '/assets/format.js';
import { setLocale, t } from '/assets/i18n.js';
import { createStore } from '/assets/events.js';
import { createMcpPanel, mcpConfiguration } from '/assets/views/mcp_access.js';
import { hardwareWords, roomForDownload, sourceButton } from '/assets/views/model_extras.js';
import { createModels } from '/assets/views/models.js';
import { createLibraryFolderPanel, createWebsiteRow } from '/assets/views/settings_places.js';
import { createUpdatesPanel } from '/assets/views/updates.js';

const tick = () => new Promise((r) => setTimeout(r, 0));
const until = async (test) => { for (let i = 0; i < 200 && !test(); i++) await new Promise((r) => setTimeout(r, 10)); return test(); };

// The bridge stub: `answer(name, args)` gives the reply (a value, or {reject: text}); every call is kept.
function stubBridge(answer) {
  const calls = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      calls.push({ name, args });
      const r = answer(name, args || {});
      if (r && typeof r === 'object' && 'reject' in r) return Promise.reject(r.reject);
      return r === undefined ? Promise.reject('not offered here') : Promise.resolve(r);
    },
    listen: () => () => {},
  } });
  return calls;
}
const routed = (calls, method, path) => calls.filter((c) => c.name === 'voice_api' && c.args.method === method && c.args.path === path);
const shownText = (el) => (el && !el.hidden ? el.textContent.trim() : '');

async function updatesControls(check, eq, all) {
  setLocale('en');
  const base = { current_version: '0.2.1', target_version: '0.3.0', release_notes: null, notice_pending: false, progress: null,
    error_code: null, forced: false, auto_update_enabled: false, blocked_reasons: [] };
  let status = { ...base, state: 'ready' };
  let next = {};  // the answer of each route, by "METHOD path"
  const calls = stubBridge((name, args) => {
    if (name === 'voice_quarrix_crash_status') return { queued_reports: 0 };
    if (name === 'voice_update_handoff_stop') { status = { ...base, state: 'cancelled' }; return { stopped: true }; }
    if (name !== 'voice_api') return undefined;
    const key = `${args.method} ${args.path}`;
    if (key === 'GET updates/status') return status;
    return key in next ? next[key] : undefined;
  });
  const panel = createUpdatesPanel();
  document.getElementById('stage').append(panel.section);
  const el = (id) => panel.section.querySelector(`#${id}`);
  await panel.load();
  const ready = { install: !el('updates-install').hidden, cancel: !el('updates-cancel').hidden, stop: !el('updates-stop').hidden, auto: el('updates-auto').checked };

  // The switch sends the wish and shows what the program kept; a refusal puts it back, in words.
  next = { 'POST updates/preferences': { ...base, state: 'ready', auto_update_enabled: true } };
  el('updates-auto').checked = true;
  el('updates-auto').dispatchEvent(new Event('change'));
  await until(() => !el('updates-auto').disabled);
  const switchedOn = { sent: routed(calls, 'POST', 'updates/preferences').map((c) => c.args.body), checked: el('updates-auto').checked };
  next = { 'POST updates/preferences': { reject: 'update_platform_unsupported' } };
  el('updates-auto').checked = false;
  el('updates-auto').dispatchEvent(new Event('change'));
  await until(() => !el('updates-auto').disabled);
  await tick();
  const refused = { checked: el('updates-auto').checked, said: shownText(el('updates-state')) };

  // Install now: held by a recording under way, said as one sentence.
  next = { 'POST updates/install': { ...base, state: 'ready', blocked_reasons: ['recording'] } };
  el('updates-install').click();
  await until(() => routed(calls, 'POST', 'updates/install').length > 0);
  await tick();
  const held = { body: routed(calls, 'POST', 'updates/install')[0].args.body, said: shownText(el('updates-state')) };
  // The download stopped.
  next = { 'POST updates/cancel': { ...base, state: 'cancelled' } };
  el('updates-cancel').click();
  await until(() => el('updates-status').dataset.state === 'cancelled');
  const cancelled = { asked: routed(calls, 'POST', 'updates/cancel').length, line: el('updates-status').textContent, cancelHidden: el('updates-cancel').hidden };
  // The hand-over waiting for the restart is stopped, and the status read again.
  status = { ...base, state: 'waiting' };
  await panel.load();
  const waiting = { stop: !el('updates-stop').hidden, install: !el('updates-install').hidden };
  const readsBefore = routed(calls, 'GET', 'updates/status').length;
  el('updates-stop').click();
  await until(() => routed(calls, 'GET', 'updates/status').length > readsBefore && el('updates-status').dataset.state === 'cancelled');
  const stopped = { asked: calls.filter((c) => c.name === 'voice_update_handoff_stop').length, line: el('updates-status').textContent };
  // The refusal of the stop is the page's sentence, never the program's word.
  panel.section.remove();
  check('updates: the switch, Install now, Stop the download and Stop the update send their calls and say the answers', () => all(
    eq(ready, { install: true, cancel: true, stop: false, auto: false }),
    eq(switchedOn, { sent: [{ auto_update_enabled: true }], checked: true }),
    eq(refused, { checked: true, said: t('updates.error.update_platform_unsupported') }),
    eq(held, { body: { safe_point: true }, said: t('updates.installHeld') }),
    eq(cancelled, { asked: 1, line: t('updates.state.cancelled'), cancelHidden: true }),
    eq(waiting, { stop: true, install: false }),
    eq(stopped, { asked: 1, line: t('updates.state.cancelled') })));
}

async function mcpCopy(check, eq, all) {
  setLocale('ru');
  const path = '/opt/Vesperlyn/vesperlyn-mcp';
  let copy = { ok: true };
  const calls = stubBridge((name, args) => {
    if (name === 'voice_mcp_copy') return copy;
    if (name === 'voice_mcp_copy_report') return null;
    if (name !== 'voice_api') return undefined;
    if (args.path === 'mcp') return { enabled: false, helper_available: true, helper_path: path, tools: [], service_error: null, audit_error: null };
    if (args.path === 'mcp/audit/query') return { events: [], next_before: null };
    return undefined;
  });
  const panel = createMcpPanel();
  document.getElementById('stage').append(panel.section);
  await panel.load();
  const button = panel.section.querySelector('#mcp-copy');
  const line = panel.section.querySelector('#mcp-copy-state');
  const manual = panel.section.querySelector('#mcp-configuration');
  const offered = !button.hidden && button.textContent;
  button.click();
  await until(() => !button.disabled && !line.hidden);
  const sent = calls.filter((c) => c.name === 'voice_mcp_copy').map((c) => c.args.text);
  const copied = { said: shownText(line), manual: manual.hidden };
  copy = { ok: false, reason_code: 'clipboard_write_failed' };
  button.click();
  await until(() => !manual.hidden);
  const failed = { said: shownText(line), manual: manual.value, reported: calls.filter((c) => c.name === 'voice_mcp_copy_report').map((c) => c.args) };
  panel.section.remove();
  // Without the bridge there is nothing to give a client.
  stubBridge((name, args) => (name === 'voice_api' && args.path === 'mcp'
    ? { enabled: false, helper_available: false, helper_path: null, tools: [], service_error: null, audit_error: null }
    : name === 'voice_api' ? { events: [], next_before: null } : undefined));
  const bare = createMcpPanel();
  await bare.load();
  const parsed = JSON.parse(sent[0] || 'null');
  check('outside clients: Copy sends the bridge\'s configuration and says, in words, whether it was copied', () => all(
    eq(offered, t('mcp.copy')),
    eq(parsed && parsed.mcpServers && parsed.mcpServers.vesperlyn && parsed.mcpServers.vesperlyn.command, path),
    eq(copied, { said: t('mcp.copied'), manual: true }),
    eq(failed, { said: t('mcp.copyFailed'), manual: mcpConfiguration(path), reported: [{ stage: 'manual', outcome: 'shown' }] }),
    eq(/clipboard_write_failed/.test(failed.said), false),
    eq(bare.section.querySelector('#mcp-copy').hidden, true)));
  setLocale('en');
}

async function libraryFolderAndWebsite(check, eq, all) {
  setLocale('zh-CN');
  let reply = '/home/ann/Vesperlyn library';
  const calls = stubBridge((name) => (name === 'voice_change_workspace_location' || name === 'voice_open_official_website' ? reply : undefined));
  const panel = createLibraryFolderPanel();
  document.getElementById('stage').append(panel.section);
  const move = panel.section.querySelector('#library-folder-move');
  const line = panel.section.querySelector('#library-folder-state');
  const said = [];
  for (const r of ['/home/ann/Vesperlyn library', null, { reject: 'folder_not_empty' }, { reject: 'blocked' },
    { reject: 'JSON error: path is not valid UTF-8' }]) {
    reply = r;
    move.click();
    await until(() => !move.disabled);
    await tick();
    said.push(shownText(line));
  }
  const labels = calls.find((c) => c.name === 'voice_change_workspace_location').args.labels;
  panel.section.remove();
  const website = createWebsiteRow();
  document.getElementById('stage').append(website.element);
  const open = website.element.querySelector('#settings-website');
  reply = null;
  open.click();
  await until(() => !open.disabled);
  const opened = shownText(website.element.querySelector('#settings-website-state'));
  reply = { reject: 'launcher_failed' };
  open.click();
  await until(() => !open.disabled);
  await tick();
  const failed = shownText(website.element.querySelector('#settings-website-state'));
  website.element.remove();
  check('library folder and website: the move sends the dialog\'s words and each answer is a sentence; the website says when it could not open', () => all(
    eq(labels, { title: t('libraryFolder.dialogTitle'), explanation: t('libraryFolder.dialogExplanation'),
      confirm: t('libraryFolder.dialogConfirm'), cancel: t('common.cancel') }),
    eq(said, [t('libraryFolder.moved', { path: '/home/ann/Vesperlyn library' }), '', t('libraryFolder.error.folder_not_empty'),
      t('libraryFolder.error.blocked'), t('libraryFolder.error.other')]),
    eq(calls.filter((c) => c.name === 'voice_open_official_website').length, 2),
    eq([opened, failed], ['', t('settings.websiteFailed')])));
  setLocale('en');
}

async function modelControls(check, eq, all) {
  setLocale('en');
  // The Models view: a download with no room is not started, and says so with the way to the folder.
  const stage = document.getElementById('stage');
  const root = document.createElement('section');
  root.id = 'view-models';
  stage.append(root);
  let space = { required_bytes: 4096, free_bytes: 1024, sufficient: false };
  const catalog = {
    speech: [{ id: 'small-q5_1', name: 'Whisper small', size_bytes: 4096, downloaded: false }],
    ai: { models: [], runtime_ready: false, runtime_version: null }, preferences: {},
  };
  const profile = { totalMemoryBytes: 17179869184, logicalCpuCount: 8, capabilityTier: 'constrained', warning: 'Low memory' };
  const calls = stubBridge((name) => ({
    voice_model_catalog: catalog, voice_onboarding_sources: null, get_local_llm_hardware_profile: profile,
    disk_space_check: space, voice_model_install: null, voice_open_storage_settings: { reject: 'launcher_failed' },
    voice_model_source_open: { reject: 'Model source is not registered.' },
  }[name]));
  const view = createModels({ store: createStore() });
  view.show();
  const row = () => root.querySelector('li.model[data-id="small-q5_1"]');
  await until(() => row() && root.querySelector('#models-hardware') && !root.querySelector('#models-hardware').hidden);
  const hardware = root.querySelector('#models-hardware').textContent;
  row().querySelector('.button.primary').click();
  await until(() => row().querySelector('#models-open-storage'));
  const short = { said: row().querySelector('.inline-state').textContent, installs: calls.filter((c) => c.name === 'voice_model_install').length,
    asked: calls.filter((c) => c.name === 'disk_space_check').map((c) => c.args) };
  row().querySelector('#models-open-storage').click();
  await until(() => row().querySelector('.models-storage-failed'));
  const storage = { asked: calls.filter((c) => c.name === 'voice_open_storage_settings').length,
    said: (row().querySelector('.models-storage-failed') || {}).textContent };
  // With room, the download starts.
  space = { required_bytes: 4096, free_bytes: 1 << 30, sufficient: true };
  row().querySelector('.button.primary').click();
  await until(() => calls.some((c) => c.name === 'voice_model_install'));
  const installs = calls.filter((c) => c.name === 'voice_model_install').map((c) => c.args);
  // The model page of the row, refused as not registered.
  const page = row().querySelector('[data-source="small-q5_1"]');
  page.click();
  await until(() => !page.disabled && calls.some((c) => c.name === 'voice_model_source_open'));
  await tick();
  const source = { sent: calls.filter((c) => c.name === 'voice_model_source_open').map((c) => c.args),
    said: (row() && row().querySelector('.inline-state') || {}).textContent };
  view.hide();
  root.remove();
  // Each answer of the model page, and a check the program cannot answer, which leaves the download to the installer.
  const line = document.createElement('p');
  stubBridge((name) => (name === 'voice_model_source_open' ? { reject: 'Could not confirm the system browser handoff.' } : { reject: 'Local model storage is not initialized' }));
  const unknown = await roomForDownload(10, line);
  const handoff = sourceButton('m', line);
  handoff.click();
  await until(() => !handoff.disabled && !line.hidden);
  await tick();
  check('models: the hardware line, a download with no room said with the data folder, and the model page send their calls and say the answers', () => all(
    eq(hardware, `${t('models.hardwareMachine', { memory: formatBytes(17179869184), n: 8 })} ${t('models.hardwareTier.constrained')}`),
    eq(/Low memory/.test(hardware), false),
    eq(short, { said: `${t('models.spaceShort', { size: formatBytes(4096), free: formatBytes(1024) })} ${t('models.openStorage')}`, installs: 0,
      asked: [{ requiredBytes: 4096 }] }),
    eq(storage, { asked: 1, said: t('models.openStorageFailed') }),
    eq(installs, [{ model: 'small-q5_1' }]),
    eq(source, { sent: [{ modelId: 'small-q5_1', source: 'upstream' }], said: t('models.projectPageNone') }),
    eq(unknown, true),
    eq(line.textContent, t('models.projectPageFailed')),
    eq(hardwareWords({ capabilityTier: 'full' }), t('models.hardwareTier.full')),
    eq(hardwareWords({ capabilityTier: 'weird', totalMemoryBytes: -1 }), t('models.hardwareTier.unsupported')),
    eq(hardwareWords(null), null)));
}

export async function settingsControlsCases(check, eq, all) {
  for (const c of [updatesControls, mcpCopy, libraryFolderAndWebsite, modelControls]) {
    try {
      await c(check, eq, all);
    } catch (e) {
      check(`settings controls: ${c.name}`, () => `threw ${e && e.stack ? e.stack : e}`);
    }
  }
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  setLocale('en');
}
