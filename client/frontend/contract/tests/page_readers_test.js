// The page's readers given what the program writes and nothing else: payloads built from the
// declaration, each object behind a proxy that notes every read of a member the declaration does
// not give. Then the readers' own results for the program's payloads.
import { PROGRAM_EVENTS, createStore, initialState, recordingSessionId, reduce } from '/assets/events.js';
import { loadLanguage, localeOfState, setLocale, t } from '/assets/i18n.js';
import { catalogEntries, createModels, downloadDetails, downloadFraction, firstRunGuidance, modelPurposeKey, modelState } from '/assets/views/models.js';
import { createLibrary } from '/assets/views/library.js';
import { statusBadge } from '/assets/format.js';
import { batchTransfer, createTransferPanel } from '/assets/views/recorder_download.js';
import { createTranslationPanel } from '/assets/views/translation.js';
import { createTrash } from '/assets/views/trash.js';
import { createUpdatesPanel } from '/assets/views/updates.js';
import { meetingAppName, takeMeetingHandoff } from '/assets/views/meeting_notice.js';
import { createRecorder } from '/assets/views/recorder.js';
import { createFirmware } from '/assets/views/firmware.js';
import { createRecorderImports } from '/assets/views/recorder_imports.js';
import { createDetail } from '/assets/views/detail.js';
import { createMergeAction } from '/assets/views/merge.js';
import { createMemory } from '/assets/views/memory.js';
import { createSettings } from '/assets/views/settings.js';
import { createAssistant } from '/assets/views/assistant.js';
import { createRecordingSettingsPanel } from '/assets/views/recording_settings.js';
import { createRecord, phaseText } from '/assets/views/record.js';
import { createLocalOnlyNote } from '/assets/views/local_only.js';
import { createAnalyticsPanel } from '/assets/views/analytics.js';
import { createRedactionPanel } from '/assets/views/redaction.js';
import { createExportEditor } from '/assets/views/redaction_editor.js';
import { createSpeakerTools } from '/assets/views/speakers.js';
import { createCloudPanel } from '/assets/views/cloud_connections.js';
import { createCloudPrivacyNotice } from '/assets/views/cloud_privacy.js';
import { createCloudIndexPanel } from '/assets/views/cloud_index.js';
import { createCloudQuestions } from '/assets/views/cloud_questions.js';
import { createCloudSpeech } from '/assets/views/cloud_speech.js';
import { createAudioCheck } from '/assets/views/cloud_speech_settings.js';
import { createMcpPanel } from '/assets/views/mcp_access.js';
import { createRecorderReconstruction } from '/assets/views/recorder_reconstruction.js';

const results = [];
function check(name, fn) {
  try {
    const detail = fn();
    results.push({ name, ok: detail === undefined || detail === true, detail: detail === undefined || detail === true ? '' : String(detail) });
  } catch (e) {
    results.push({ name, ok: false, detail: `threw ${e && e.stack ? e.stack : e}` });
  }
}
const eq = (a, b) => {
  const x = JSON.stringify(a);
  const y = JSON.stringify(b);
  return x === y ? true : `got ${x}, expected ${y}`;
};
const all = (...r) => r.find((x) => x !== true) ?? true;
// Waits for a condition the page reaches by itself; the limit is one only a fault exceeds.
async function until(condition, limitMs = 60000) {
  const start = performance.now();
  while (!condition() && performance.now() - start < limitMs) await new Promise((r) => setTimeout(r, 0));
}

const contract = await fetch('/__test/page_contract.json').then((r) => r.json()).catch((e) => {
  results.push({ name: 'contract: the declaration is read', ok: false, detail: String(e) });
  return { events: {}, shapes: {} };
});

// A named shape in place of its reference, keeping the reference's nullable.
function resolve(shape) {
  while (shape && typeof shape === 'object' && shape.ref) {
    const named = contract.shapes[shape.ref];
    if (!named) throw new Error(`no shape named ${shape.ref}`);
    shape = shape.nullable && typeof named === 'object' ? { ...named, nullable: true } : named;
  }
  return shape;
}

// A value of the shape: every member present, null in every other variant where null may be
// given, the `variant`-th text of each fixed set.
function sample(shape, variant) {
  shape = resolve(shape);
  if (variant % 2 === 1 && shape && shape.nullable) return null;
  if (typeof shape === 'string') {
    const types = shape.split('|');
    const type = variant % 2 === 1 && types.includes('null') ? 'null' : types.find((x) => x !== 'null') || 'null';
    return { string: `text ${variant}`, integer: variant + 1, number: variant + 0.5, boolean: variant % 2 === 0,
      object: {}, array: [], any: null, null: null }[type];
  }
  if (shape.enum) return shape.enum[variant % shape.enum.length];
  if (shape.words) { const texts = Object.keys(shape.words); return texts[variant % texts.length]; }
  // The smallest share first: 1 % (or a hundredth) is the one a reader could take for the whole.
  if (shape.scale) return (shape.scale === 'percent' ? [1, 100] : [0.01, 1])[(variant >> 1) % 2];
  if (shape.array) return [sample(shape.array, variant)];
  // Keyed as the sample texts are, so a key the page takes from another member finds its entry.
  if (shape.map) return { [`text ${variant}`]: sample(shape.map, variant) };
  return Object.fromEntries(Object.entries(shape.object).map(([k, s]) => [k, sample(s, variant)]));
}

// The number of variants that shows every text of every fixed set in the shape, and null where
// null may be given.
function variants(shape, seen = new Set()) {
  shape = resolve(shape);
  if (typeof shape !== 'object' || seen.has(shape)) return 2;
  seen.add(shape);
  if (shape.enum) return shape.enum.length;
  if (shape.words) return Object.keys(shape.words).length;
  if (shape.scale) return 4;
  if (shape.array) return variants(shape.array, seen);
  if (shape.map) return variants(shape.map, seen);
  return Math.max(2, ...Object.values(shape.object).map((s) => variants(s, seen)));
}

// Reads a page makes of any object without looking at the program's members.
const HARMLESS = new Set(['toJSON', 'then', 'constructor', 'toString', 'valueOf', 'hasOwnProperty']);

function strict(value, shape, path, misread) {
  shape = resolve(shape);
  if (value === null || typeof value !== 'object') return value;
  if (shape === 'object' || (typeof shape === 'string' && shape.split('|').includes('object'))) shape = { object: {} };
  if (typeof shape !== 'object') return value;
  if (Array.isArray(value)) {
    return new Proxy(value, {
      get(target, prop, receiver) {
        if (typeof prop === 'string' && /^\d+$/.test(prop) && Number(prop) < target.length) return strict(target[prop], shape.array, `${path}[${prop}]`, misread);
        return Reflect.get(target, prop, receiver);
      },
    });
  }
  if (shape.map) {
    return new Proxy(value, {
      get(target, prop, receiver) {
        return typeof prop === 'string' && Object.hasOwn(target, prop) ? strict(target[prop], shape.map, `${path}[${prop}]`, misread) : Reflect.get(target, prop, receiver);
      },
    });
  }
  const members = shape.object || {};
  const declared = (prop) => typeof prop === 'symbol' || Object.hasOwn(members, prop) || HARMLESS.has(prop);
  return new Proxy(value, {
    get(target, prop, receiver) {
      if (!declared(prop)) misread.add(`${path}.${String(prop)}`);
      return Object.hasOwn(members, prop) ? strict(target[prop], members[prop], `${path}.${prop}`, misread) : Reflect.get(target, prop, receiver);
    },
    has(target, prop) {
      if (!declared(prop)) misread.add(`${path}.${String(prop)}`);
      return Reflect.has(target, prop);
    },
  });
}

// Each event's (or reply's) payloads, every variant, behind the proxy.
function payloadsOf(name, misread, section = 'events') {
  const shape = contract[section][name];
  const n = variants(shape);
  return Array.from({ length: n }, (_, v) => strict(sample(shape, v), shape, name, misread));
}

check('contract: a read of a member the declaration does not give is noted', () => {
  const misread = new Set();
  const [p] = payloadsOf('recording-progress', misread);
  const looked = [p.id, p.memo, 'title' in p];
  return all(eq(typeof looked[0], 'string'), eq([...misread], ['recording-progress.memo', 'recording-progress.title']));
});

// The main view's events go through the one reducer; what it keeps of a download is read again
// by the models view.
check('contract: the reducer reads only what each event the main view follows carries', () => {
  const misread = new Set();
  const undeclared = PROGRAM_EVENTS.filter((name) => !(name in contract.events));
  for (const name of PROGRAM_EVENTS.filter((n) => n in contract.events)) {
    for (const payload of payloadsOf(name, misread)) {
      const state = reduce(initialState(), { type: 'event', name, payload });
      if (name === 'recording-state') recordingSessionId(state.recording);
      for (const d of Object.values(state.downloads)) downloadDetails(d.source, d.phase, t);
    }
  }
  // The whole live transcript the recorder answers a page opened during the recording.
  for (const reply of payloadsOf('command voice_recording transcript', misread, 'replies')) reduce(initialState(), { type: 'live/loaded', reply });
  return all(eq(undeclared, []), eq([...misread], []));
});

check('contract: the recorder imports and the download panel read only what the recorder snapshot carries', () => {
  const misread = new Set();
  const view = createRecorderImports(() => {});
  document.getElementById('stage').append(view.element);
  const panel = createTransferPanel(() => {}, { set: () => 0, clear: () => {} });
  document.getElementById('stage').append(panel.element);
  for (const snapshot of payloadsOf('recorder-state', misread)) {
    view.render(snapshot, false);
    panel.render(snapshot, false, 0);
    for (const batch of snapshot.batches) batchTransfer(batch);
  }
  view.element.remove();
  panel.element.remove();
  return eq([...misread], []);
});

// The Models view over the catalogue the program answers (and nothing else answering).
async function catalogueCase() {
  const misread = new Set();
  const replies = payloadsOf('command voice_model_catalog', misread, 'replies');
  for (const catalog of replies) {
    firstRunGuidance(catalog);
    for (const m of [...catalogEntries(catalog.speech), ...catalogEntries(catalog.ai)]) {
      modelState(m, undefined);
      downloadFraction(m.download);
      modelPurposeKey(m);
      if (m.download) downloadDetails(m.download.source, m.download.phase, t);
    }
  }
  const root = document.createElement('section');
  root.id = 'view-models';
  document.getElementById('stage').append(root);
  let next = 0;
  const statuses = payloadsOf('route GET status', misread, 'replies');
  const profiles = payloadsOf('command get_local_llm_hardware_profile', misread, 'replies');
  const spaces = payloadsOf('command disk_space_check', misread, 'replies');
  let checked = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_model_catalog') return Promise.resolve(replies[next++ % replies.length]);
      if (name === 'voice_api' && args.path === 'status') return Promise.resolve(statuses[next % statuses.length]);
      if (name === 'get_local_llm_hardware_profile') return Promise.resolve(profiles[next % profiles.length]);
      if (name === 'disk_space_check') return Promise.resolve(spaces[checked++ % spaces.length]);
      return Promise.reject('not offered here');
    },
  } });
  const view = createModels({ store: createStore() });
  for (let round = 0; round < replies.length; round++) {
    view.show();
    // The view has rendered this round's catalogue once its model's row is there.
    const id = replies[round].speech[0].id;
    await until(() => [...root.querySelectorAll('#models-speech li.model')].some((li) => li.dataset.id === id));
  }
  const rows = root.querySelectorAll('li.model').length;
  // A download asks for the free space first.
  for (let i = 0; i < spaces.length; i++) {
    const download = root.querySelector('li.model .button.primary');
    if (!download) break;
    download.click();
    await until(() => checked > i);
    await new Promise((r) => setTimeout(r, 0));
  }
  view.hide();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the Models view reads only what the model catalogue and the status carry', () => all(eq(rows > 0, true), eq([...misread], [])));
}
await catalogueCase();

// The library's rows, in every order and filter, and its folders, from what the program answers.
async function libraryCase() {
  const misread = new Set();
  const stage = document.getElementById('stage');
  const area = document.createElement('div');
  area.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <div class="list-head"><p id="recordings-state" class="list-state"></p><div id="library-batch" class="batch" hidden></div></div>
    <div id="library-empty" class="empty-library" hidden></div>
    <div id="library-scroll" class="list-scroll" tabindex="0" style="height: 600px"><ul id="recordings" class="memo-list"></ul></div></section>`;
  stage.append(area);
  const folders = payloadsOf('route GET folders', misread, 'replies');
  const batches = payloadsOf('route POST memos/batch', misread, 'replies');
  let batched = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_api' && args.path === 'folders' ? Promise.resolve(folders[0])
      : name === 'voice_api' && args.path === 'memos/batch' ? Promise.resolve(batches[batched++ % batches.length]) : Promise.reject('not offered here')),
  } });
  const store = createStore();
  const library = createLibrary({ store, openMemo: () => {}, timer: { set: () => 0, clear: () => {} } });
  let rows = 0;
  for (const reply of payloadsOf('route GET memos?view=list', misread, 'replies')) {
    store.dispatch({ type: 'memos/loaded', reply });
    for (const order of ['newest', 'oldest', 'title', 'longest']) {
      const sort = document.getElementById('library-sort');
      if (sort) { sort.value = order; sort.dispatchEvent(new Event('change')); }
      library.refresh();
      library.show();
      rows = Math.max(rows, document.querySelectorAll('#recordings li').length);
    }
    // The row chosen and moved to the Trash with the selection's action.
    const check = document.querySelector('#recordings li .memo-check');
    if (check) {
      check.click();
      const before = batched;
      document.querySelector('#library-batch .button.danger').click();
      await until(() => batched > before);
    }
  }
  // The folders are asked for as the list is shown: the choice offers them once they are there.
  const offered = () => document.querySelectorAll('#library-folder option').length;
  await until(() => offered() >= 2);
  const folderChoices = offered();
  area.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the library reads only what the list of recordings and the folders carry', () => all(eq(rows, 1), eq(folderChoices, 2), eq(batched > 0, true), eq([...misread], [])));
}
await libraryCase();

// The Trash: the trashed recordings of the list, and the period of the preferences.
async function trashCase() {
  const misread = new Set();
  const root = document.createElement('section');
  root.id = 'view-trash';
  document.getElementById('stage').append(root);
  const preferences = payloadsOf('route GET preferences', misread, 'replies');
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_api' && args.path === 'preferences' ? Promise.resolve(preferences[0])
      : name === 'voice_api' && args.path === 'trash/check' ? Promise.resolve({}) : Promise.reject('not offered here')),
  } });
  const store = createStore();
  const trash = createTrash({ store });
  let shown = 0;
  for (const reply of payloadsOf('route GET memos?view=list', misread, 'replies')) {
    store.dispatch({ type: 'memos/loaded', reply });
    await trash.show();
    shown = Math.max(shown, root.querySelectorAll('.trash-item').length);
  }
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the Trash reads only what the list of recordings and the preferences carry', () => all(eq(shown, 1), eq([...misread], [])));
}
await trashCase();

// The updates panel hears the program ask for a restart.
function restartCase() {
  const misread = new Set();
  const heard = {};
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: () => Promise.reject('not offered here'),
    listen: (event, callback) => { heard[event] = callback; return () => {}; },
  } });
  const panel = createUpdatesPanel();
  document.getElementById('stage').append(panel.section);
  const name = 'vesperlyn:update-restart-requested';
  for (const payload of payloadsOf(name, misread)) if (heard[name]) heard[name](payload);
  const asked = document.getElementById('updates-restart-text').textContent;
  document.getElementById('settings-updates').remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the updates panel reads only what the restart request carries', () => all(eq(typeof heard[name], 'function'), eq(asked, t('updates.restartAsk')), eq([...misread], [])));
}
restartCase();

// The meeting notice's offer, and the main window's hand-over of its Record.
async function meetingCase() {
  const misread = new Set();
  const views = payloadsOf('meeting-notice-state', misread);
  const names = views.map((v) => meetingAppName(v));
  const heard = {};
  const sent = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      sent.push(args && args.action);
      return name === 'voice_recording' && args.action === 'meeting-notice-state' ? Promise.resolve(views[0]) : Promise.resolve(null);
    },
    listen: (event, callback) => { heard[event] = callback; return () => {}; },
  } });
  takeMeetingHandoff({ showRecord: () => {}, onError: () => {} });
  for (const payload of payloadsOf('meeting-notice-action', misread)) await heard['meeting-notice-action'](payload);
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the meeting notice and its hand-over read only what the program sends', () => all(
    eq(names[0], views[0].app_name), eq(sent.includes('meeting-notice-handoff-result'), true), eq([...misread], [])));
}
await meetingCase();

// The whole Recorder view, every part of it, over the snapshots the program publishes.
async function recorderViewCase() {
  const misread = new Set();
  const snapshots = payloadsOf('recorder-state', misread);
  let publish = null;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_recorder' && args.action === 'snapshot' ? Promise.resolve(snapshots[0]) : Promise.reject('not offered here')),
    listen: (event, callback) => { if (event === 'recorder-state') publish = callback; return () => {}; },
  } });
  const root = document.createElement('section');
  root.id = 'view-recorder';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const view = createRecorder();
  await view.show();
  for (const snapshot of snapshots) if (publish) publish(snapshot);
  const phase = root.querySelector('#recorder-phase').textContent;
  if (view.hide) view.hide();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the Recorder view reads only what the recorder snapshot carries', () => all(eq(typeof publish, 'function'), eq(phase !== '', true), eq([...misread], [])));
}
await recorderViewCase();

// A recording's translation panel: its records, the readiness, a start and the program's updates.
async function translationCase() {
  const misread = new Set();
  const lists = payloadsOf('route GET memos/:id/translations', misread, 'replies');
  const started = payloadsOf('route POST memos/:id/translations', misread, 'replies');
  const readiness = payloadsOf('route GET translation/capabilities', misread, 'replies');
  const heard = {};
  let round = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name !== 'voice_api') return Promise.reject('not offered here');
      if (args.method === 'GET' && args.path.endsWith('/translations')) return Promise.resolve(lists[round % lists.length]);
      if (args.method === 'POST' && args.path.endsWith('/translations')) return Promise.resolve(started[round % started.length]);
      if (args.path === 'translation/capabilities') return Promise.resolve(readiness[round % readiness.length]);
      return Promise.reject('not offered here');
    },
    listen: (event, callback) => { heard[event] = callback; return () => {}; },
  } });
  const panel = createTranslationPanel({ timer: { set: () => 0, clear: () => {} } });
  document.getElementById('stage').append(panel.root);
  const updates = payloadsOf('translation-updated', misread);
  const rows = [];
  for (; round < Math.max(lists.length, updates.length); round++) {
    const update = updates[round % updates.length];
    panel.open(update.memo_id);
    // The stand-in answers at once: one turn of the page's loop has every answer taken.
    await new Promise((r) => setTimeout(r, 0));
    document.getElementById('translation-start').click();
    if (heard['translation-updated']) heard['translation-updated'](update);
    for (const r of payloadsOf('translation-readiness', misread)) if (heard['translation-readiness']) heard['translation-readiness'](r);
    await new Promise((r) => setTimeout(r, 0));
    rows.push(panel.root.querySelectorAll('#translation-rows .translation-text').length);
  }
  panel.root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the translation panel reads only what the program sends of a recording\'s translations', () => all(
    eq(typeof heard['translation-updated'], 'function'), eq(rows.some((n) => n > 0), true), eq([...misread], [])));
}
await translationCase();

// A recording's own view over what the program answers of it, in every variant; a merged one
// brought up to date from its sources, in place and as a copy of its own.
async function detailCase() {
  const misread = new Set();
  const memos = payloadsOf('route GET memos/:id', misread, 'replies');
  const updates = payloadsOf('route POST memos/:id/merge/update-from-sources', misread, 'replies');
  const notes = payloadsOf('route GET memos/:id/summaries', misread, 'replies');
  const notesDocuments = payloadsOf('route GET memos/:id/summaries/:summary', misread, 'replies');
  const waves = payloadsOf('route GET memos/:id/waveform', misread, 'replies');
  let round = 0;
  let copying = false;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name !== 'voice_api') return Promise.reject('not offered here');
      const path = args.path.split('?')[0];
      if (args.method === 'GET' && /^memos\/[^/]+$/.test(path)) return Promise.resolve(memos[round % memos.length]);
      if (args.method === 'GET' && path.endsWith('/summaries')) return Promise.resolve(notes[round % notes.length]);
      if (args.method === 'GET' && /\/summaries\/[^/]+$/.test(path)) return Promise.resolve(notesDocuments[round % notesDocuments.length]);
      if (args.method === 'GET' && path.endsWith('/waveform')) return Promise.resolve(waves[round % waves.length]);
      // The update answers the open recording; the copy another one.
      if (args.method === 'POST' && path.endsWith('/merge/update-from-sources')) return Promise.resolve(updates[(round + (copying ? 1 : 0)) % updates.length]);
      return Promise.reject('not offered here');
    },
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-detail';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const detail = createDetail({ store: createStore(), back: () => {} });
  const shown = [];
  const said = [];
  const titles = [];
  for (; round < memos.length; round++) {
    await detail.open(memos[round].id);
    shown.push(root.dataset.state);
    const update = root.querySelector('#merge-update');
    if (!update || update.closest('[hidden]')) continue;
    for (copying of [false, true]) {
      update.click();
      await until(() => !update.disabled);
      said.push(root.querySelector('#merge-update-state').textContent);
    }
    // The copy is listed, not put in place of the open recording.
    titles.push(eq(root.querySelector('#detail-title').value, updates[round].title));
  }
  if (detail.close) detail.close();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the recording view reads only what the program answers of the recording and its update', () => all(
    eq(shown.every((s) => s === 'ok'), true), eq(said.length > 0 && said.length % 2 === 0, true),
    eq(said.slice(0, 2), [t('merge.updated'), t('merge.copied')]), ...titles, eq([...misread].sort(), [])));
}
await detailCase();

// A recording's smaller actions over what the program answers: its earlier results brought back,
// a merged one's sources checked again, a replacement in its translation with the model made ready
// first, and how an assistant's answer was made.
async function toolsCase() {
  const misread = new Set();
  const memos = payloadsOf('route GET memos/:id', misread, 'replies');
  const restored = payloadsOf('route POST memos/:id/restore-results', misread, 'replies');
  const checked = payloadsOf('route GET memos/:id/merge', misread, 'replies');
  const notes = payloadsOf('route GET memos/:id/summaries', misread, 'replies');
  const lists = payloadsOf('route GET memos/:id/translations', misread, 'replies');
  const edited = payloadsOf('route PUT memos/:id/translations/:translation', misread, 'replies');
  const warmed = payloadsOf('route POST translation/warm', misread, 'replies');
  const traces = payloadsOf('command voice_ask_ai_trace', misread, 'replies');
  let round = 0;
  const asked = new Set();
  const answer = (list) => Promise.resolve(list[round % list.length]);
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    shell: () => Promise.resolve(''),
    invoke: (name, args) => {
      if (name === 'voice_ask_ai_trace') { asked.add(name); return answer(traces); }
      if (name === 'voice_assistant_history_load')
        return Promise.resolve({ sessions: { main: { messages: [{ role: 'assistant', content: 'We wait.', runId: 'r1', citations: [] }] } } });
      if (name !== 'voice_api') return Promise.reject('not offered here');
      const path = args.path.split('?')[0];
      const route = `${args.method} ${path.replace(/^memos\/[^/]+/, 'memos/:id').replace(/translations\/[^/]+$/, 'translations/:translation')}`;
      asked.add(route);
      if (route === 'GET memos/:id') return answer(memos);
      if (route === 'POST memos/:id/restore-results') return answer(restored);
      if (route === 'GET memos/:id/merge') return answer(checked);
      if (route === 'GET memos/:id/summaries') return answer(notes);
      if (route === 'GET memos/:id/translations') return answer(lists);
      if (route === 'PUT memos/:id/translations/:translation') return answer(edited);
      if (route === 'POST translation/warm') return answer(warmed);
      return Promise.reject('not offered here');
    },
    listen: () => () => {},
  } });
  const confirm = async () => {
    await until(() => document.querySelector('.dialog'), 2000);
    const ok = document.querySelector('.dialog .dialog-actions .button:last-child');
    if (ok) ok.click();
  };
  const root = document.createElement('section');
  root.id = 'view-detail';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const detail = createDetail({ store: createStore(), back: () => {} });
  for (; round < memos.length; round++) {
    await detail.open(memos[round].id);
    await new Promise((r) => setTimeout(r, 0));
    const restore = root.querySelector('#detail-restore-results');
    if (restore && !restore.closest('[hidden]')) {
      restore.click();
      await confirm();
      await until(() => !root.querySelector('#detail-restore-state').hidden, 2000);
    }
    const check = root.querySelector('#merge-check');
    if (check && !check.closest('[hidden]')) {
      check.click();
      await until(() => !check.disabled, 2000);
    }
    const target = root.querySelector('#translation-target');
    if (target) target.dispatchEvent(new Event('focus'));
    await until(() => root.querySelector('#translation-rows .translation-text'), 500);
    const row = root.querySelector('#translation-rows .translation-text');
    const replace = root.querySelector('#translation-replace-all');
    if (row && row.textContent && replace && !replace.closest('[hidden]')) {
      root.querySelector('#translation-find').value = row.textContent.slice(0, 2);
      replace.click();
      await confirm();
      await until(() => !replace.disabled, 2000);
    }
  }
  root.remove();
  const view = document.createElement('section');
  view.id = 'view-assistant';
  document.getElementById('stage').append(view);
  const assistant = createAssistant({ store: createStore() });
  for (round = 0; round < traces.length; round++) {
    await assistant.show();
    const show = view.querySelector('.assistant-trace-show');
    if (show) { show.click(); await until(() => !show.disabled, 2000); }
  }
  view.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the recording\'s smaller actions and an answer\'s trace read only what the program answers', () => all(
    eq(['POST memos/:id/restore-results', 'GET memos/:id/merge', 'POST translation/warm', 'PUT memos/:id/translations/:translation',
      'voice_ask_ai_trace'].filter((r) => !asked.has(r)), []),
    eq([...misread].sort(), [])));
}
await toolsCase();

// A recording's export from its view: the program answers nothing, and the view says the file is
// where the person chose to save it.
async function exportCase() {
  const misread = new Set();
  const memos = payloadsOf('route GET memos/:id', misread, 'replies');
  const [answer] = payloadsOf('command voice_export', misread, 'replies');
  const destination = '/home/ann/Talk.txt';
  let asked = null;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_export') { asked = args; return Promise.resolve(answer); }
      if (name === 'voice_api' && args.method === 'GET' && /^memos\/[^/?]+$/.test(args.path)) return Promise.resolve(memos[0]);
      return Promise.reject('not offered here');
    },
    shell: (module, name) => (module === 'dialog' && name === 'save' ? Promise.resolve(destination) : Promise.reject('not offered here')),
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-detail';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const detail = createDetail({ store: createStore(), back: () => {} });
  await detail.open(memos[0].id);
  const button = root.querySelector('.exports button[data-format="txt"]');
  if (button) button.click();
  await until(() => root.querySelector('.exports .export-path') || root.querySelector('.exports .inline-state:not([hidden])'));
  const said = root.querySelector('.exports .export-path');
  if (detail.close) detail.close();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: a recording\'s export says where the file went from what the program answers', () => all(
    eq(!!button, true), eq(asked && asked.destination, destination),
    eq(said ? JSON.parse(said.dataset.said).vars.path : null, destination), eq([...misread].sort(), [])));
}
await exportCase();

// The library's merge of a selection: the page opens the recording the program answers.
async function mergeActionCase() {
  const misread = new Set();
  const [reply] = payloadsOf('route POST memos/merge', misread, 'replies');
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_api' && args.path === 'memos/merge' ? Promise.resolve(reply) : Promise.reject('not offered here')),
  } });
  const opened = [];
  const memos = [{ id: 'a', folder_id: '' }, { id: 'b', folder_id: '' }];
  const action = createMergeAction({ selection: () => ({ memos, ids: ['a', 'b'] }), merged: (memo) => opened.push(memo.id) });
  action.update();
  action.elements[0].click();
  await until(() => opened.length > 0);
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the merge of a selection reads only what the program answers of it', () => all(eq(opened, [reply.id]), eq([...misread], [])));
}
await mergeActionCase();

// The workspace memory: its view, every action's answer and the chat's answers, in every variant.
async function memoryCase() {
  const misread = new Set();
  const routes = ['GET memory?space=', 'PUT memory/sources', 'POST memory/extract', 'POST memory/cancel', 'POST memory/clear', 'PATCH memory/fact'];
  const replies = Object.fromEntries(routes.map((r) => [r, payloadsOf(`route ${r}`, misread, 'replies')]));
  const answers = payloadsOf('command voice_memory_ask', misread, 'replies');
  let round = 0;
  const asked = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_memory_ask') { asked.push(args.history); return Promise.resolve(answers[round % answers.length]); }
      const list = name === 'voice_api' && replies[`${args.method} ${args.path}`];
      return list ? Promise.resolve(list[round % list.length]) : Promise.reject('not offered here');
    },
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-memory';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const view = createMemory({ store: createStore() });
  const turn = () => new Promise((r) => setTimeout(r, 0));
  const rounds = Math.max(...Object.values(replies).map((l) => l.length), answers.length);
  let facts = 0;
  for (; round < rounds; round++) {
    await view.show();
    facts = Math.max(facts, root.querySelectorAll('.memory-fact').length);
    for (const id of ['memory-save', 'memory-extract', 'memory-cancel', 'memory-clear']) { root.querySelector(`#${id}`).click(); await turn(); }
    await view.show();
    for (const b of [...root.querySelectorAll('.memory-fact button')].slice(0, 4)) { b.click(); await turn(); }
    const question = root.querySelector('#memory-question');
    question.value = `question ${round}`;
    const ask = root.querySelector('#memory-ask');
    ask.click();
    await until(() => !ask.disabled);
  }
  const turns = root.querySelectorAll('.memory-turn').length;
  view.hide();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the memory view reads only what the program answers of the memory and its chat', () => all(
    eq(facts > 0, true), eq(asked.length, rounds), eq(turns, 2 * rounds), eq([...misread].sort(), [])));
}
await memoryCase();

// Each edit of a recording's view, answered as the program answers it: the title, a line, a
// replace of every match and its undo, a speaker's name and a merge of two, and the notes.
async function editsCase() {
  const misread = new Set();
  const reply = (name, v, change = (x) => x) => {
    const shape = contract.replies[name];
    return strict(change(sample(shape, v)), shape, name, misread);
  };
  // Two speakers, so that one can be merged into the other.
  const twoSpeakers = (m) => ({ ...m, segments: [...m.segments, { ...m.segments[0], id: m.segments[0].id + 1, speaker: 'other' }] });
  const replaced = (m) => ({ ...twoSpeakers(m), segments: twoSpeakers(m).segments.map((x) => ({ ...x, text: x.text.split('text').join('word') })) });
  const routes = [
    ['PATCH', /^memos\/[^/]+$/, 'route PATCH memos/:id'],
    ['PATCH', /\/segments\/\d+$/, 'route PATCH memos/:id/segments/:index'],
    ['POST', /\/replace$/, 'route POST memos/:id/replace', replaced],
    ['PATCH', /\/segments$/, 'route PATCH memos/:id/segments'],
    ['PATCH', /\/speakers\/[^/]+$/, 'route PATCH memos/:id/speakers/:speaker'],
    ['PATCH', /\/speaker-management$/, 'route PATCH memos/:id/speaker-management'],
    ['PATCH', /\/summaries\/[^/]+$/, 'route PATCH memos/:id/summaries/:summary'],
    ['GET', /^memos\/[^/]+$/, 'route GET memos/:id'],
    ['GET', /\/summaries$/, 'route GET memos/:id/summaries'],
    ['GET', /^speakers$/, 'route GET speakers'],
    ['GET', /\/speaker-previews$/, 'route GET memos/:id/speaker-previews'],
  ];
  const answered = new Set();
  let round = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const path = name === 'voice_api' ? args.path.split('?')[0] : '';
      const route = routes.find(([method, pattern]) => method === args.method && pattern.test(path));
      if (!route) return Promise.reject('not offered here');
      answered.add(route[2]);
      return Promise.resolve(reply(route[2], round, route[3] || (contract.replies[route[2]].ref === 'memo' ? twoSpeakers : undefined)));
    },
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-detail';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const detail = createDetail({ store: createStore(), back: () => {} });
  const turn = () => new Promise((r) => setTimeout(r, 0));
  const confirm = async () => { await until(() => document.querySelector('.dialog .button.primary')); document.querySelector('.dialog .button.primary').click(); await turn(); };
  const rounds = variants(contract.shapes.memo);
  for (; round < rounds; round++) {
    await detail.open(`text ${round}`);
    await until(() => root.querySelector('#transcript li.line'));
    const title = root.querySelector('#detail-title');
    title.value = `renamed ${round}`;
    title.dispatchEvent(new Event('change'));
    await turn();
    root.querySelector('#transcript li.line').dispatchEvent(new MouseEvent('dblclick', { bubbles: true }));
    const editor = root.querySelector('#transcript textarea');
    if (editor) {
      editor.value = `edited ${round}`;
      editor.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
      await until(() => !root.querySelector('#transcript textarea'));
    }
    root.querySelector('#detail-find').value = 'text';
    root.querySelector('#detail-find').dispatchEvent(new Event('input'));
    root.querySelector('#detail-replace').value = 'word';
    root.querySelector('#detail-replace-all').click();
    await confirm();
    await until(() => !root.querySelector('#detail-replace-all').disabled);
    const undo = root.querySelector('#detail-undo-replace');
    if (undo) { undo.click(); await turn(); }
    const listen = root.querySelector('.speaker-listen');
    if (listen) { listen.click(); await until(() => !listen.disabled); }
    const name = root.querySelector('#speaker-name-0');
    if (name) { name.value = `person ${round}`; name.dispatchEvent(new Event('change')); await turn(); }
    const merge = root.querySelector('#speaker-merge-0');
    if (merge && merge.options.length > 1) {
      merge.value = merge.options[1].value;
      merge.dispatchEvent(new Event('change'));
      await confirm();
    }
    const notesEdit = root.querySelector('.notes-panel .panel-head button');
    if (notesEdit && !notesEdit.hidden) {
      notesEdit.click();
      root.querySelector('#notes-editor').value = `## Notes ${round}`;
      notesEdit.click();
      await until(() => !notesEdit.disabled);
    }
  }
  if (detail.close) detail.close();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the recording view reads only what the program answers of each edit', () => all(
    eq(routes.map((r) => r[2]).filter((r) => !answered.has(r)), []), eq([...misread].sort(), [])));
}
await editsCase();

// The Settings view over the preferences the program answers, and each change it saves.
async function settingsCase() {
  const misread = new Set();
  const read = payloadsOf('route GET settings', misread, 'replies');
  const saved = payloadsOf('route PUT settings', misread, 'replies');
  const statuses = payloadsOf('route GET status', misread, 'replies');
  let round = 0;
  const put = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      // What's new and the version come from the processing status.
      if (name === 'voice_api' && args.path === 'status') return Promise.resolve(statuses[round % statuses.length]);
      if (name !== 'voice_api' || args.path !== 'settings') return Promise.reject('not offered here');
      if (args.method === 'PUT') { put.push(Object.keys(args.body)[0]); return Promise.resolve(saved[round % saved.length]); }
      return Promise.resolve(read[round % read.length]);
    },
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-settings';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const view = createSettings({ store: createStore(), onLocale: async () => {} });
  const shown = [];
  for (; round < Math.max(read.length, saved.length); round++) {
    await view.show();
    shown.push(root.querySelector('#set-auto-transcribe').checked === read[round % read.length].auto_transcribe);
    for (const id of ['set-auto-transcribe', 'set-auto-summarize', 'diag-reports']) {
      const box = root.querySelector(`#${id}`);
      box.click();
      await until(() => !box.disabled);
    }
  }
  root.remove();
  // The assistant takes its model from the same answer.
  const assistantRoot = document.createElement('section');
  assistantRoot.id = 'view-assistant';
  document.getElementById('stage').append(assistantRoot);
  const assistant = createAssistant({ store: createStore() });
  for (round = 0; round < read.length; round++) await assistant.show();
  assistantRoot.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the Settings view and the assistant read only what the program answers of the preferences', () => all(
    eq(shown.every(Boolean), true), eq(put.includes('auto_summarize') && put.includes('diagnostic_reports'), true), eq([...misread].sort(), [])));
}
await settingsCase();

// The assistant over what the program answers: the saved conversations it opens with, a
// question's run as its channel tells it, and an attachment.
async function assistantCase() {
  const misread = new Set();
  const histories = payloadsOf('command voice_assistant_history_load', misread, 'replies');
  const historyShape = contract.replies['command voice_assistant_history_load'];
  for (let v = 0; v < variants(historyShape); v++) {
    const doc = sample(historyShape, 0);
    doc.sessions = { main: { messages: [sample(contract.shapes.assistant_message, v), sample(contract.shapes.assistant_message, v + 1)] } };
    histories.push(strict(doc, historyShape, 'command voice_assistant_history_load', misread));
  }
  const eventName = 'command voice_ask_ai_start channel';
  const eventShape = contract.replies[eventName];
  const attached = payloadsOf('command voice_ask_ai_attach', misread, 'replies');
  const settingsShape = contract.replies['route GET settings'];
  const settings = sample(settingsShape, 0);
  settings.ask_ai_experimental_multimodal = true;
  let round = 0;
  let onEvent = null;
  const asked = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      asked.add(name);
      if (name === 'voice_api' && args.path === 'settings') return Promise.resolve(strict(settings, settingsShape, 'route GET settings', misread));
      if (name === 'voice_assistant_history_load') return Promise.resolve(histories[round % histories.length]);
      if (name === 'voice_assistant_history_save') return Promise.resolve(null);
      if (name === 'voice_ask_ai_attach') return Promise.resolve(attached[round % attached.length]);
      if (name === 'voice_ask_ai_start') {
        // Every kind of event of the run, each as the program sends it on the run's channel.
        const n = variants(eventShape);
        for (let v = 0; v < n; v++) {
          const e = sample(eventShape, v + round);
          e.run_id = args.request.run_id;
          onEvent(strict(e, eventShape, eventName, misread));
        }
        return Promise.resolve(null);
      }
      return Promise.reject('not offered here');
    },
    channel: (fn) => { onEvent = fn; return { __channel__: 1 }; },
    shell: (module, name) => (module === 'dialog' && name === 'open' ? Promise.resolve('/home/ann/board.png') : Promise.reject('not offered here')),
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-assistant';
  document.getElementById('stage').append(root);
  const rounds = histories.length;
  const answered = [];
  let attachments = 0;
  for (; round < rounds; round++) {
    const assistant = createAssistant({ store: createStore() });
    await assistant.show();
    const attach = root.querySelector('#assistant-attach');
    if (!attach.hidden) {
      attach.click();
      await until(() => asked.has('voice_ask_ai_attach') && root.querySelectorAll('.assistant-attachment').length > 0);
      attachments = Math.max(attachments, root.querySelectorAll('.assistant-attachment').length);
    }
    root.querySelector('#assistant-question').value = 'What did we decide?';
    const ask = root.querySelector('#assistant-ask');
    ask.click();
    await until(() => !ask.disabled && asked.has('voice_assistant_history_save'));
    answered.push(root.querySelectorAll('.assistant-message').length);
    root.replaceChildren();
  }
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the assistant reads only what the program answers of its saved conversations, a run\'s events and an attachment', () => all(
    eq(['voice_assistant_history_load', 'voice_ask_ai_start', 'voice_ask_ai_attach'].filter((n) => !asked.has(n)), []),
    eq(answered.every((n) => n >= 2), true), eq(attachments > 0, true), eq([...misread].sort(), [])));
}
await assistantCase();

// The diagnostics export of the Settings view over what the program answers: the preview of what
// the ZIP holds, then the ZIP written where the person chose.
async function diagnosticsCase() {
  const misread = new Set();
  const previews = payloadsOf('command voice_diagnostics_preview', misread, 'replies');
  const exports = payloadsOf('command voice_diagnostics_export', misread, 'replies');
  const read = payloadsOf('route GET settings', misread, 'replies');
  const statuses = payloadsOf('route GET status', misread, 'replies');
  let round = 0;
  let exported = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_diagnostics_preview') return Promise.resolve(previews[round % previews.length]);
      if (name === 'voice_diagnostics_export') { exported++; return Promise.resolve(exports[round % exports.length]); }
      if (name === 'voice_api' && args.path === 'status') return Promise.resolve(statuses[round % statuses.length]);
      if (name === 'voice_api' && args.path === 'settings') return Promise.resolve(read[round % read.length]);
      return Promise.reject('not offered here');
    },
    shell: (module, name) => (module === 'dialog' && name === 'save' ? Promise.resolve('/home/ann/diagnostics.zip') : Promise.reject('not offered here')),
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-settings';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const view = createSettings({ store: createStore(), onLocale: async () => {} });
  const said = [];
  for (; round < Math.max(previews.length, exports.length); round++) {
    await view.show();
    const preview = root.querySelector('#diag-preview');
    const exportButton = root.querySelector('#diag-export');
    preview.click();
    await until(() => !preview.disabled);
    const before = exported;
    exportButton.click();
    // The view says where the ZIP went once the program has answered.
    const outcome = () => JSON.parse(root.querySelector('#diag-state').dataset.said || '{}').key;
    await until(() => exported > before && outcome() === 'diag.exported');
    said.push(outcome() === 'diag.exported');
  }
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the diagnostics export reads only what the program answers of its preview and its ZIP', () => all(
    eq(said.every(Boolean), true), eq([...misread].sort(), [])));
}
await diagnosticsCase();

// The updates panel over the status the program answers, read, checked for and prepared.
async function updatesCase() {
  const misread = new Set();
  const routes = ['GET updates/status', 'POST updates/check', 'POST updates/prepare', 'POST updates/install',
    'POST updates/cancel', 'POST updates/preferences'];
  const replies = Object.fromEntries(routes.map((r) => [r, payloadsOf(`route ${r}`, misread, 'replies')]));
  let round = 0;
  const asked = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const list = name === 'voice_api' && replies[`${args.method} ${args.path}`];
      if (list) asked.add(`${args.method} ${args.path}`);
      return list ? Promise.resolve(list[round % list.length]) : Promise.reject('not offered here');
    },
    listen: () => () => {},
  } });
  const panel = createUpdatesPanel();
  document.getElementById('stage').append(panel.section);
  const rounds = Math.max(...Object.values(replies).map((l) => l.length));
  for (; round < rounds; round++) {
    await panel.load();
    for (const id of ['updates-check', 'updates-prepare', 'updates-install', 'updates-cancel']) {
      const button = panel.section.querySelector(`#${id}`);
      if (button && !button.disabled && !button.hidden) { button.click(); await new Promise((r) => setTimeout(r, 0)); }
    }
    const auto = panel.section.querySelector('#updates-auto');
    if (!auto.disabled) { auto.checked = !auto.checked; auto.dispatchEvent(new Event('change')); await new Promise((r) => setTimeout(r, 0)); }
  }
  panel.section.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the updates panel reads only what the program answers of the update status', () => all(
    eq(asked.has('GET updates/status'), true), eq([...misread].sort(), [])));
}
await updatesCase();

// The crash reports of the updates panel over what the program answers: those waiting, counted,
// and sent.
async function crashReportsCase() {
  const misread = new Set();
  const counted = payloadsOf('command voice_quarrix_crash_status', misread, 'replies');
  const sent = payloadsOf('command voice_quarrix_crash_upload', misread, 'replies');
  const statuses = payloadsOf('route GET updates/status', misread, 'replies');
  let round = 0;
  let sends = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_quarrix_crash_status' ? Promise.resolve(counted[round % counted.length])
      : name === 'voice_quarrix_crash_upload' ? (sends++, Promise.resolve(sent[round % sent.length]))
        : name === 'voice_api' && args.path === 'updates/status' ? Promise.resolve(statuses[round % statuses.length]) : Promise.reject('not offered here')),
    listen: () => () => {},
  } });
  const panel = createUpdatesPanel();
  document.getElementById('stage').append(panel.section);
  const send = panel.section.querySelector('#crash-send');
  for (; round < Math.max(counted.length, sent.length); round++) {
    await panel.load();
    send.disabled = false;
    send.click();
    await until(() => !send.disabled);
  }
  panel.section.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the updates panel reads only what the program answers of the crash reports', () => all(
    eq(sends > 0, true), eq([...misread].sort(), [])));
}
await crashReportsCase();

// The recorder's preferences as the recording settings read and save them, and the Record view's
// devices and state as the recorder answers them.
async function recordingCase() {
  const misread = new Set();
  const statuses = payloadsOf('command voice_recording status', misread, 'replies');
  const saved = payloadsOf('command voice_recording preferences', misread, 'replies');
  const devices = payloadsOf('command voice_recording devices', misread, 'replies');
  let round = 0;
  const asked = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name !== 'voice_recording') return Promise.reject('not offered here');
      asked.add(args.action);
      const list = { status: statuses, preferences: saved, devices }[args.action];
      return list ? Promise.resolve(list[round % list.length]) : Promise.reject('not offered here');
    },
    listen: () => () => {},
  } });
  const panel = createRecordingSettingsPanel();
  document.getElementById('stage').append(panel.section);
  const root = document.createElement('section');
  root.id = 'view-record';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const record = createRecord({ store: createStore(), openMemo: () => {} });
  const rounds = Math.max(statuses.length, saved.length, devices.length);
  for (; round < rounds; round++) {
    await panel.load();
    const mode = panel.section.querySelector('select');
    if (mode && !mode.disabled) {
      mode.value = 'automatic';
      mode.dispatchEvent(new Event('change'));
      await until(() => !mode.disabled);
    }
    await record.show();
    await until(() => root.querySelectorAll('#record-mic option').length > 0);
  }
  if (record.hide) record.hide();
  panel.section.remove();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the recording settings and the Record view read only what the recorder answers', () => all(
    eq(['status', 'preferences', 'devices'].filter((a) => !asked.has(a)), []), eq([...misread].sort(), [])));
}
await recordingCase();

// The Record view's buttons over what the recorder answers of each action: the start names its
// session, the live switch says whether it is on, the stop names the saved recording to open.
async function recordActionsCase() {
  const misread = new Set();
  const actions = ['start', 'pause', 'resume', 'mark', 'live-transcription', 'stop'];
  const replies = Object.fromEntries(['status', 'preferences', 'devices', 'transcript', ...actions].map((a) =>
    [a, payloadsOf(`command voice_recording ${a}`, misread, 'replies')]));
  const asked = [];
  let round = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const list = name === 'voice_recording' && replies[args.action];
      if (!list) return Promise.reject('not offered here');
      asked.push(args);
      return Promise.resolve(list[round % list.length]);
    },
    listen: () => () => {},
  } });
  const root = document.createElement('section');
  root.id = 'view-record';
  root.className = 'view';
  document.getElementById('stage').append(root);
  const store = createStore();
  const opened = [];
  const record = createRecord({ store, openMemo: (id) => opened.push(id) });
  await record.show();
  await until(() => root.querySelectorAll('#record-mic option').length > 0);
  // The recorder's state as its event carries it (the actions answer none).
  const shape = contract.shapes.recording_snapshot;
  const state = (phase, id, sources = 'idle') => {
    const v = sample(shape, 0);
    v.phase = phase;
    v.playback_output_status = sources;
    v.session = { ...v.session, id };
    v.live_transcription_control = { ...v.live_transcription_control, session_id: id, state: 'running' };
    store.dispatch({ type: 'event', name: 'recording-state', payload: strict(v, shape, 'recording-state', misread) });
  };
  const button = (id) => root.querySelector(`#${id}`);
  const press = async (id) => {
    const before = asked.length;
    button(id).click();
    await until(() => asked.length > before && !button(id).disabled);
    await new Promise((r) => setTimeout(r, 0));
  };
  const rounds = Math.max(...actions.map((a) => replies[a].length));
  const sessions = [];
  const lostSaid = [];
  for (; round < rounds; round++) {
    state('idle', null);
    await press('record-start');
    await until(() => asked.at(-1).action === 'start' && !button('record-start').disabled);
    state('recording', 's1');
    await press('record-pause');
    state('paused', 's1');
    await press('record-pause');
    state('recording', 's1');
    await press('record-mark');
    const live = button('record-live-on');
    live.click();
    await until(() => asked.at(-1).action === 'live-transcription' && !live.disabled);
    await new Promise((r) => setTimeout(r, 0));
    sessions.push(asked.at(-1).body.session_id);
    // A source whose device went away is said while it is gone, and no longer once it is back.
    state('recording', 's1', 'reconnecting');
    lostSaid.push(!button('record-source-lost').hidden && button('record-source-lost').textContent !== '');
    state('recording', 's1');
    lostSaid.push(button('record-source-lost').hidden);
    await press('record-stop');
  }
  if (record.hide) record.hide();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the Record view reads only what the recorder answers of its actions, and opens the stopped recording', () => all(
    eq(actions.filter((a) => !asked.some((x) => x.action === a)), []),
    eq(opened, replies.stop.map((r) => r.id).slice(0, rounds)), eq(sessions.every((s) => s === 's1'), true),
    eq(lostSaid.length > 0 && lostSaid.every(Boolean), true), eq([...misread].sort(), [])));
}
await recordActionsCase();

// The recorder's firmware update over every status the program answers: the facts, the phase and
// its reason, the transfer, the cable's recorders, and the actions the status allows.
async function firmwareCase() {
  const misread = new Set();
  const snapshots = payloadsOf('command voice_firmware_upgrade snapshot', misread, 'replies');
  let round = 0;
  const actions = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name !== 'voice_firmware_upgrade') return Promise.reject('not offered here');
      actions.add(args.action);
      return Promise.resolve(snapshots[round % snapshots.length]);
    },
    listen: () => () => {},
  } });
  const panel = createFirmware();
  document.getElementById('stage').append(panel.element);
  const phases = new Set();
  for (; round < snapshots.length; round++) {
    await panel.show();
    phases.add(panel.element.querySelector('#firmware-phase').textContent);
    for (const id of ['firmware-cancel', 'firmware-reset']) {
      const b = panel.element.querySelector(`#${id}`);
      if (b.hidden || b.disabled) continue;
      b.click();
      await until(() => !b.disabled);
    }
  }
  panel.element.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the firmware update reads only what the program answers of its status', () => all(
    eq(phases.size > 1, true), eq(actions.has('snapshot'), true), eq([...misread].sort(), [])));
}
await firmwareCase();

// The note of the views that run on this computer's model alone, over the chosen cloud models.
async function localOnlyCase() {
  const misread = new Set();
  const name = 'route GET cloud/selection?scope=global';
  const shape = contract.replies[name];
  // A usable cloud model among them too.
  const usable = sample(shape, 0);
  usable.resolved = { ...usable.resolved, mode: 'cloud', available: true };
  const selections = [...payloadsOf(name, misread, 'replies'), strict(usable, shape, name, misread)];
  let round = 0;
  const roles = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const m = name === 'voice_api' && /^cloud\/selection\?scope=global&role=(\w+)$/.exec(args.path);
      if (!m) return Promise.reject('not offered here');
      roles.add(m[1]);
      return Promise.resolve(selections[round % selections.length]);
    },
  } });
  const note = createLocalOnlyNote('localOnly.memory');
  const shown = [];
  for (; round < selections.length; round++) {
    await note.check();
    shown.push(!note.root.hidden);
  }
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the local-only note reads only what the program answers of the chosen models', () => all(
    eq([...roles].sort(), ['chat', 'summary']), eq(shown.includes(true) && shown.includes(false), true), eq([...misread].sort(), [])));
}
await localOnlyCase();

// The page's language from the locale state the program answers, a system without a language among them.
check('contract: the page takes its language only from what the locale state carries', () => {
  const misread = new Set();
  const name = 'command voice_locale_state';
  const shape = contract.replies[name];
  const states = [...payloadsOf(name, misread, 'replies'),
    strict({ ...sample(shape, 0), preference: 'system', systemTag: '' }, shape, name, misread),
    strict({ ...sample(shape, 0), preference: 'system', systemTag: 'ru-RU' }, shape, name, misread)];
  const codes = states.map((s) => localeOfState(s));
  return all(eq(codes.slice(-2), ['en', 'ru']), eq([...misread].sort(), []));
});

// The usage statistics panel over the consent the program answers, read and switched.
async function analyticsCase() {
  const misread = new Set();
  const read = payloadsOf('command voice_analytics_status', misread, 'replies');
  const switched = payloadsOf('command voice_analytics_set_enabled', misread, 'replies');
  let round = 0;
  let switches = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name) => (name === 'voice_analytics_status' ? Promise.resolve(read[round % read.length])
      : name === 'voice_analytics_set_enabled' ? (switches++, Promise.resolve(switched[round % switched.length])) : Promise.reject('not offered here')),
  } });
  const panel = createAnalyticsPanel();
  document.getElementById('stage').append(panel.section);
  const lines = [];
  for (; round < Math.max(read.length, switched.length); round++) {
    await panel.load();
    lines.push(panel.section.querySelector('#analytics-status').dataset.state);
    const toggle = panel.section.querySelector('#analytics-enabled');
    toggle.disabled = false;
    toggle.click();
    await until(() => panel.section.querySelector('#analytics-state').dataset.state !== 'pending');
  }
  panel.section.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the usage statistics panel reads only what the program answers of the consent', () => all(
    eq(switches > 0, true), eq(lines.includes('ok'), true), eq([...misread].sort(), [])));
}
await analyticsCase();

// A recording's privacy review over what the program answers: the check listed, the choices saved,
// and the redacted copy previewed over the saved plan.
async function redactionCase() {
  const misread = new Set();
  const routes = ['GET memos/:id/redaction/plan', 'PUT memos/:id/redaction/plan', 'POST memos/:id/redaction/scan',
    'POST memos/:id/redaction/preview'];
  const replies = Object.fromEntries(routes.map((r) => [r, payloadsOf(`route ${r}`, misread, 'replies')]));
  let round = 0;
  const asked = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const key = name === 'voice_api' && `${args.method} ${args.path.replace(/^memos\/[^/]+\//, 'memos/:id/')}`;
      const list = key && replies[key];
      if (list) asked.add(key);
      return list ? Promise.resolve(list[round % list.length]) : Promise.reject('not offered here');
    },
  } });
  const panel = createRedactionPanel({ lines: () => ['Ring text 0 or mail text 1.'], editable: false });
  document.getElementById('stage').append(panel.root);
  const button = (id) => panel.root.querySelector(`#redaction-${id}`);
  const press = async (id) => {
    button(id).click();
    await until(() => !button(id).disabled);
  };
  const listed = [];
  const previewed = [];
  const rounds = Math.max(...Object.values(replies).map((l) => l.length));
  for (; round < rounds; round++) {
    panel.open('m1');
    await press('check');
    listed.push(panel.root.querySelectorAll('.redaction-item').length);
    if (!button('save').hidden) await press('save');
    // A panel opened again reads the saved plan before its preview.
    panel.open('m1');
    await press('preview');
    previewed.push(!panel.root.querySelector('#redaction-preview-text').hidden);
  }
  panel.root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the privacy review reads only what the program answers of the check, the plan and the copy', () => all(
    eq(routes.filter((r) => !asked.has(r)), []), eq(listed.every((n) => n > 0), true), eq(previewed.every(Boolean), true),
    eq([...misread].sort(), [])));
}
await redactionCase();

// The export-copy editor's preview and export over what the program answers of the preview: the
// copy's text and name are shown, and the export names the preview's token and file.
async function exportEditorCase() {
  const misread = new Set();
  const previews = payloadsOf('route POST memos/:id/redaction/preview', misread, 'replies');
  // The editor's own state, which this check does not look into.
  const editorState = { key: 'k', revision: 1, plan_digest: 'p', source_digest: 's', can_preview: true, stale: false,
    undo_count: 0, redo_count: 0, conflict_count: 0, applied: [{}], blocks: [{ id: 0, type: 'segment', text: 'Ring [phone].' }] };
  let round = 0;
  const exported = [];
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_export') { exported.push(args); return Promise.resolve(null); }
      if (name === 'voice_api' && args.path.endsWith('/redaction/editor')) return Promise.resolve(editorState);
      if (name === 'voice_api' && args.method === 'POST' && args.path.endsWith('/redaction/preview')) return Promise.resolve(previews[round % previews.length]);
      return Promise.reject('not offered here');
    },
    shell: (module, name) => (module === 'dialog' && name === 'open' ? Promise.resolve('/home/ann/copies') : Promise.reject('not offered here')),
  } });
  const editor = createExportEditor();
  document.getElementById('stage').append(editor.root);
  const preview = editor.root.querySelector('#redaction-editor-preview');
  const exportButton = editor.root.querySelector('#redaction-editor-export');
  const shown = [];
  await editor.open('m1');
  for (; round < previews.length; round++) {
    preview.click();
    await until(() => !preview.disabled && !exportButton.hidden);
    shown.push(editor.root.querySelector('#redaction-editor-preview-text').textContent);
    exportButton.click();
    await until(() => exported.length > round && !exportButton.disabled);
  }
  editor.root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the export editor reads only what the program answers of its preview, and exports what it previewed', () => all(
    eq(shown, previews.map((p) => p.text)),
    eq(exported.map((a) => [a.destination, a.redaction.token, a.redaction.filename]),
      previews.map((p) => [`/home/ann/copies/${p.filename}`, p.token, p.filename])),
    eq([...misread].sort(), [])));
}
await exportEditorCase();

// A recording speaker's tools over what the program answers: the link to a person undone, and
// the enrolment dialog over each offer of excerpts, one of them long enough to enrol from.
async function speakersCase() {
  const misread = new Set();
  const routes = ['GET speakers', 'POST memos/:id/speakers/:speaker/association', 'GET memos/:id/speakers/:speaker/samples',
    'POST memos/:id/speakers/:speaker/enroll'];
  const replies = Object.fromEntries(routes.map((r) => [r, payloadsOf(`route ${r}`, misread, 'replies')]));
  // Excerpts as a verified speaker model cuts them, ten seconds in all.
  const offerName = 'route GET memos/:id/speakers/:speaker/samples';
  const offer = { ...sample(contract.replies[offerName], 0), samples: [{ id: 's1', start: 0, end: 4, duration: 4 }, { id: 's2', start: 5, end: 11, duration: 6 }] };
  const offers = [...replies['GET memos/:id/speakers/:speaker/samples'], strict(offer, contract.replies[offerName], offerName, misread)];
  const memos = payloadsOf('route GET memos/:id', misread, 'replies');
  let round = 0;
  const asked = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const key = name === 'voice_api' && `${args.method} ${args.path.replace(/^memos\/[^/]+\//, 'memos/:id/').replace(/^(memos\/:id\/speakers\/)[^/]+\//, '$1:speaker/')}`;
      const list = key === 'GET memos/:id/speakers/:speaker/samples' ? offers : key && replies[key];
      if (list) asked.add(key);
      return list ? Promise.resolve(list[round % list.length]) : Promise.reject('not offered here');
    },
  } });
  let updates = 0;
  let enrolled = 0;
  const stage = document.getElementById('stage');
  for (; round < offers.length; round++) {
    const tools = createSpeakerTools({ memo: () => memos[round % memos.length], updated: () => { updates++; } });
    const controls = tools.controls('SPEAKER_00', 'Ann');
    stage.append(controls);
    const link = controls.querySelector('.speaker-person');
    const before = updates;
    link.value = '';
    link.dispatchEvent(new Event('change'));
    await until(() => updates > before);
    controls.querySelector('.speaker-enrol').click();
    const dialog = () => document.querySelector('.enrol-dialog');
    await until(() => dialog() && (dialog().querySelector('.enrol-sample') || !dialog().querySelector('.inline-state').hidden));
    const box = dialog();
    const ticks = [...box.querySelectorAll('.enrol-sample input')];
    if (offers[round] === offers.at(-1)) {
      for (const tick of ticks) tick.click();
      const name = box.querySelector('#enrol-name');
      name.value = 'Ann';
      name.dispatchEvent(new Event('input'));
      box.querySelector('#enrol-confirm').click();
      const saved = updates;
      box.querySelector('.dialog-actions .primary').click();
      await until(() => updates > saved);
      enrolled += updates > saved ? 1 : 0;
    }
    if (dialog()) dialog().querySelector('.dialog-actions .button:not(.primary)').click();
    tools.reset();
    controls.remove();
  }
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: a speaker\'s tools read only what the program answers of the link, the excerpts and the enrolment', () => all(
    eq(routes.filter((r) => !asked.has(r)), []), eq(enrolled, 1), eq(updates, offers.length + 1), eq([...misread].sort(), [])));
}
await speakersCase();

// The routes the cloud settings and the privacy notice ask, by the name they are declared under.
function cloudRoute(method, path) {
  const selection = /^cloud\/selection\?scope=(global|memo)&/.exec(path);
  if (selection) return `${method} cloud/selection?scope=${selection[1]}`;
  return `${method} ${path.replace(/^memos\/[^/?]+\//, 'memos/:id/').replace(/^cloud\/connections\/[^/]+$/, 'cloud/connections/:id')}`;
}

// The cloud settings over what the program answers: the view read, text redaction switched, a
// connection added, a model added to it, automatic notes allowed to the model chosen for notes,
// the connection removed; and the privacy notice of a recording over its chosen model, the
// settings and its plan, switching redaction on.
async function cloudCase() {
  const misread = new Set();
  const routes = ['GET cloud/config', 'PUT cloud/redaction', 'POST cloud/connections', 'DELETE cloud/connections/:id',
    'POST cloud/models', 'PUT cloud/authorization', 'GET cloud/selection?scope=global', 'GET cloud/selection?scope=memo',
    'GET memos?view=list', 'GET memos/:id/redaction/model', 'GET memos/:id/redaction/plan'];
  const replies = Object.fromEntries(routes.map((r) => [r, payloadsOf(`route ${r}`, misread, 'replies')]));
  // The model chosen for notes and questions, as the program resolves a usable cloud model.
  const chosenName = 'route GET cloud/selection?scope=global';
  const chosen = sample(contract.replies[chosenName], 0);
  chosen.resolved = { ...chosen.resolved, mode: 'cloud', available: true, model_id: sample(contract.shapes.cloud_model, 0).id };
  replies['GET cloud/selection?scope=global'].push(strict(chosen, contract.replies[chosenName], chosenName, misread));
  replies['GET cloud/selection?scope=memo'].push(strict(chosen, contract.replies[chosenName], chosenName, misread));
  let round = 0;
  const asked = new Set();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const key = name === 'voice_api' && cloudRoute(args.method, args.path);
      const list = key && replies[key];
      if (list) asked.add(key);
      return list ? Promise.resolve(list[round % list.length]) : Promise.reject('not offered here');
    },
  } });
  const panel = createCloudPanel();
  document.getElementById('stage').append(panel.section);
  const q = (selector) => panel.section.querySelector(selector);
  const press = async (el) => {
    if (!el || el.disabled || el.hidden) return false;
    el.click();
    await until(() => !el.isConnected || !el.disabled);
    return true;
  };
  const rounds = Math.max(...Object.values(replies).map((l) => l.length));
  let rows = 0;
  let automatic = 0;
  for (; round < rounds; round++) {
    await panel.load();
    rows = Math.max(rows, panel.section.querySelectorAll('.cloud-model').length);
    const redact = q('#cloud-redaction');
    redact.click();
    await until(() => !redact.disabled);
    await panel.load();
    const allow = [...panel.section.querySelectorAll('.cloud-model button')].find((b) => b.dataset.granted !== undefined || /automatic/i.test(b.textContent));
    if (allow && !allow.hidden) { automatic++; await press(allow); }
    await panel.load();
    const connection = q('.cloud-connection');
    if (connection) {
      const [modelName, modelId] = connection.querySelectorAll('.button-row input');
      modelName.value = 'Notes';
      modelId.value = 'm-1';
      await press([...connection.querySelectorAll(':scope > .button-row .button')].at(-1));
    }
    await panel.load();
    const remove = q('.cloud-connection-head .button');
    if (remove) await press(remove);
    q('#cloud-name').value = 'Work';
    q('#cloud-address').value = 'https://api.example.test/v1';
    q('#cloud-key').value = 'sk-test-1';
    await press(q('#cloud-add'));
  }
  panel.section.remove();
  const notice = createCloudPrivacyNotice('cloudPrivacy.notes', 'summary');
  document.getElementById('stage').append(notice.root);
  const shown = [];
  // Enough rounds for a usable chosen model to meet redaction switched off and a plan that hides.
  const combinations = ['GET cloud/selection?scope=memo', 'GET cloud/config', 'GET memos/:id/redaction/plan'].reduce((n, r) => n * replies[r].length, 1);
  for (round = 0; round < combinations; round++) {
    shown.push(await notice.check('m1'));
    const on = notice.root.querySelector('.cloud-privacy-on');
    if (!notice.root.hidden) await press(on);
  }
  notice.hide();
  notice.root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the cloud settings and the privacy notice read only what the program answers of them', () => all(
    eq(routes.filter((r) => !asked.has(r)), []), eq(rows > 0, true), eq(automatic > 0, true), eq(shown.includes(true), true),
    eq([...misread].sort(), [])));
}
await cloudCase();

// The name a recording's cloud tool's request is declared under.
function cloudToolRoute(method, path) {
  const [p, query = ''] = path.split('?');
  if (p === 'cloud/selection') return `route ${method} cloud/selection?scope=${/scope=(global|memo)/.exec(query)[1]}`;
  if (p === 'memos' && /view=list/.test(query)) return 'route GET memos?view=list';
  return `route ${method} ${p.replace(/^cloud\/(conversations|indexes|models)\/[^/]+/, 'cloud/$1/:id').replace(/^memos\/[^/]+\//, 'memos/:id/')}`;
}

// A recording's cloud tools over what the program answers: its questions (the conversation
// listed, opened, started and asked) with its search index (switched, previewed, built while its
// run is followed, cleared), its audio sent for transcription after the preview and its runs
// read back, a speech model's check on a chosen recording, and a text model's check.
async function cloudToolsCase() {
  const misread = new Set();
  const names = ['route GET cloud/selection?scope=memo', 'route GET cloud/selection?scope=global', 'route GET cloud/conversations',
    'route GET cloud/conversations/:id', 'route POST cloud/conversations', 'route POST cloud/conversations/:id/messages',
    'route GET cloud/indexes', 'route PUT cloud/indexes/:id/preference', 'route GET cloud/index-preview',
    'route POST cloud/indexes/:id/build', 'route DELETE cloud/indexes/:id', 'route GET cloud/audio-preview',
    'route POST cloud/models/:id/verify-audio', 'route POST cloud/models/:id/verify', 'route GET cloud/runs',
    'route GET memos?view=list', 'route GET cloud/config', 'route GET memos/:id/redaction/plan'];
  const replies = Object.fromEntries(names.map((n) => [n, payloadsOf(n, misread, 'replies')]));
  // Besides every variant: what the program answers where a cloud model is usable, no conversation
  // is saved yet, and a sent recording's audio run ended each way.
  const also = (name, change) => {
    const shape = contract.replies[name];
    const v = sample(shape, 0);
    change(v);
    replies[name].push(strict(v, shape, name, misread));
  };
  also('route GET cloud/selection?scope=memo', (v) => { v.resolved = { ...v.resolved, mode: 'cloud', available: true }; });
  also('route GET cloud/conversations', (v) => { v.conversations = []; });
  also('route GET cloud/conversations/:id', (v) => { v.resolved = { ...v.resolved, mode: 'cloud', available: true }; });
  also('route POST cloud/conversations', (v) => { v.conversation.resolved = { ...v.conversation.resolved, mode: 'cloud', available: true }; });
  also('route GET cloud/audio-preview', (v) => { v.resolved = { ...v.resolved, mode: 'cloud' }; });
  for (const [status, transmission] of [['complete', 'sent'], ['partial', 'uncertain'], ['failed', 'not-sent']])
    also('route GET cloud/runs', (v) => { v.runs = [{ ...v.runs[0], status, transmission, local_result_saved: true, target: { role: 'transcription_file' } }]; });
  let round = 0;
  const asked = new Set();
  const calls = {};
  let building = null;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      const key = name === 'voice_api' && cloudToolRoute(args.method, args.path);
      const list = key && replies[key];
      if (!list) return Promise.reject('not offered here');
      asked.add(key);
      // Each request takes the next of its replies, so the replies of different requests meet in turn.
      const reply = list[calls[key] = ((calls[key] ?? -1) + 1) % list.length];
      // A build answers once the page has followed its run.
      if (key === 'route POST cloud/indexes/:id/build') return new Promise((done) => { building = () => done(reply); });
      if (key === 'route GET cloud/indexes' && building) { const end = building; building = null; setTimeout(end, 0); }
      return Promise.resolve(reply);
    },
  } });
  const stage = document.getElementById('stage');
  const settled = () => new Promise((r) => setTimeout(r, 0));
  const index = createCloudIndexPanel();
  const questions = createCloudQuestions({ index });
  const speech = createCloudSpeech();
  stage.append(index.root, questions.root, speech.root);
  const byId = (id) => document.getElementById(id);
  const press = async (el, done = () => !el.disabled) => {
    if (!el || el.disabled || el.hidden || el.closest('[hidden]')) return false;
    el.click();
    await until(done);
    await settled();
    return true;
  };
  const rounds = 2 * Math.max(...Object.values(replies).map((l) => l.length));
  const seen = { questions: 0, answers: 0, built: 0, previews: 0, results: 0, verdicts: 0 };
  for (; round < rounds; round++) {
    await questions.open('m1');
    if (!questions.root.hidden) seen.questions++;
    const use = byId('cloud-index-use');
    if (!index.root.hidden) {
      use.click();
      await until(() => asked.has('route PUT cloud/indexes/:id/preference'));
      await settled();
      await press(byId('cloud-index-review'));
      await settled();
      if (await press(byId('cloud-index-build'), () => byId('cloud-index-progress').hidden)) seen.built++;
      await press(byId('cloud-index-clear'));
    }
    if (!questions.root.hidden) {
      byId('cloud-ask-question').value = 'When do we ship?';
      const before = questions.root.querySelectorAll('.cloud-message').length;
      // A first question may only bring up the privacy notice; the second, read, is sent.
      for (let tries = 0; tries < 2 && questions.root.querySelectorAll('.cloud-message').length <= before; tries++) await press(byId('cloud-ask-send'));
      if (questions.root.querySelectorAll('.cloud-message').length > before) seen.answers++;
    }
    await speech.open('m1');
    if (!speech.root.hidden) {
      await press(byId('cloud-speech-review'), () => !byId('cloud-speech-state').classList.contains('pending') || !byId('cloud-speech-preview').hidden);
      await settled();
      if (!byId('cloud-speech-preview').hidden) {
        seen.previews++;
        await press(byId('cloud-speech-send'), () => !byId('cloud-speech-send').disabled);
        await until(() => asked.has('route GET cloud/runs'));
        await settled();
        await settled();
        if (!byId('cloud-speech-result').hidden) seen.results++;
      }
    }
    // A speech model's check, on a recording chosen from the list.
    const shape = contract.shapes.cloud_model;
    const m = sample(shape, round);
    m.capabilities = ['transcription_file'];
    const row = createAudioCheck(strict(m, shape, 'cloud_model', misread), { changed: async () => {} });
    stage.append(row);
    const pick = row.querySelector('.cloud-speech-recording');
    await until(() => pick.options.length > 1 || asked.has('route GET memos?view=list'));
    await settled();
    if (pick.options.length > 1) {
      pick.value = pick.options[1].value;
      pick.dispatchEvent(new Event('change'));
      await press(row.querySelector('.cloud-speech-check'));
      if (await press(row.querySelector('.cloud-speech-check-send'))) seen.verdicts++;
    }
    row.remove();
  }
  questions.root.remove();
  index.root.remove();
  speech.root.remove();
  // A text model's check from the cloud settings.
  const panel = createCloudPanel();
  stage.append(panel.section);
  let checks = 0;
  for (round = 0; round < replies['route GET cloud/config'].length; round++) {
    await panel.load();
    const verify = [...panel.section.querySelectorAll('.cloud-model button')].find((b) => b.textContent === t('cloud.verify'));
    if (verify && await press(verify)) checks++;
  }
  panel.section.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: a recording\'s cloud questions, search index, audio and a model\'s checks read only what the program answers', () => all(
    eq(names.filter((r) => !asked.has(r)), []), eq(Object.entries(seen).filter(([, n]) => n === 0).map(([k]) => k), []),
    eq(checks > 0, true), eq([...misread].sort(), []), eq(seen.questions < rounds, true)));
}
await cloudToolsCase();

// The other views that read where a cloud model takes their work, over every chosen model the
// program answers and a usable one: the library (where new recordings are transcribed), the Models
// view (the cloud models that transcribe and write notes) and a recording's view (its own).
async function selectionReadersCase() {
  const misread = new Set();
  const names = ['route GET cloud/selection?scope=global', 'route GET cloud/selection?scope=memo', 'route GET cloud/config',
    'route GET memos/:id', 'route GET status'];
  const replies = Object.fromEntries(names.map((n) => [n, payloadsOf(n, misread, 'replies')]));
  for (const name of ['route GET cloud/selection?scope=global', 'route GET cloud/selection?scope=memo']) {
    const shape = contract.replies[name];
    const v = sample(shape, 0);
    v.resolved = { ...v.resolved, mode: 'cloud', available: true };
    replies[name].push(strict(v, shape, name, misread));
  }
  const catalogs = payloadsOf('command voice_model_catalog', misread, 'replies');
  const calls = {};
  const roles = new Set();
  let now = new Set();
  let catalogCalls = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_model_catalog') return Promise.resolve(catalogs[catalogCalls++ % catalogs.length]);
      const key = name === 'voice_api' && (/^memos\/[^/?]+$/.test(args.path) ? 'route GET memos/:id' : cloudToolRoute(args.method, args.path));
      const list = key && replies[key];
      if (!list) return Promise.reject('not offered here');
      const role = /[?&]scope=(\w+).*role=(\w+)/.exec(args.path);
      if (role) { roles.add(`${role[1]} ${role[2]}`); now.add(`${role[1]} ${role[2]}`); }
      return Promise.resolve(list[calls[key] = ((calls[key] ?? -1) + 1) % list.length]);
    },
    listen: () => () => {},
  } });
  const stage = document.getElementById('stage');
  const area = document.createElement('div');
  area.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <div class="list-head"><p id="recordings-state" class="list-state"></p><div id="library-batch" class="batch" hidden></div></div>
    <div id="library-empty" class="empty-library" hidden></div>
    <div id="library-scroll" class="list-scroll" tabindex="0" style="height: 600px"><ul id="recordings" class="memo-list"></ul></div></section>
    <section id="view-models"></section><section id="view-detail" class="view"></section>`;
  stage.append(area);
  const store = createStore();
  const library = createLibrary({ store, openMemo: () => {}, timer: { set: () => 0, clear: () => {} } });
  store.dispatch({ type: 'memos/loaded', reply: payloadsOf('route GET memos?view=list', misread, 'replies')[0] });
  const models = createModels({ store });
  const detail = createDetail({ store, back: () => {} });
  const rounds = 2 * Math.max(...Object.values(replies).map((l) => l.length));
  for (let round = 0; round < rounds; round++) {
    now = new Set();
    library.show();
    models.show();
    await detail.open(replies['route GET memos/:id'][round % replies['route GET memos/:id'].length].id);
    // Each view has asked again.
    await until(() => ['global transcription_file', 'global summary', 'memo summary', 'memo transcription_file'].every((r) => now.has(r)));
    await new Promise((r) => setTimeout(r, 0));
  }
  library.hide?.();
  models.hide();
  if (detail.close) detail.close();
  area.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the library, the Models view and a recording\'s view read only what the program answers of the chosen cloud models', () => all(
    eq(['global transcription_file', 'global summary', 'memo summary', 'memo transcription_file'].filter((r) => !roles.has(r)), []),
    eq([...misread].sort(), [])));
}
await selectionReadersCase();

// A file imported into the library: the upload's id the program answers is the one every later
// step names.
async function uploadCase() {
  const begun = payloadsOf('command voice_upload_begin', new Set(), 'replies');
  const named = [];
  let next = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name === 'voice_upload_begin') return Promise.resolve(begun[next++ % begun.length]);
      if (name === 'voice_upload_chunk' || name === 'voice_upload_finish') { named.push(args.id); return Promise.resolve(null); }
      return Promise.reject('not offered here');
    },
  } });
  const area = document.createElement('div');
  area.innerHTML = `<section id="view-library" class="view"><div id="library-toolbar"></div><div id="library-import"></div>
    <div class="list-head"><p id="recordings-state" class="list-state"></p><div id="library-batch" class="batch" hidden></div></div>
    <div id="library-empty" class="empty-library" hidden></div>
    <div id="library-scroll" class="list-scroll" tabindex="0" style="height: 600px"><ul id="recordings" class="memo-list"></ul></div></section>`;
  document.getElementById('stage').append(area);
  const library = createLibrary({ store: createStore(), openMemo: () => {}, timer: { set: () => 0, clear: () => {} } });
  await library.importFiles([new File([new Uint8Array(300)], 'talk.wav', { type: 'audio/wav' })]);
  const line = area.querySelector('.import-line');
  const state = line ? line.dataset.state : null;
  area.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: an import names its upload by the id the program answers, as it is', () => all(
    eq(state, 'ok'), eq(named, [begun[0], begun[0]])));
}
await uploadCase();

// The outside clients' panel over what the program answers: its settings, and the activity
// history read a page at a time.
async function mcpCase() {
  const misread = new Set();
  const settings = payloadsOf('route GET mcp', misread, 'replies');
  const pages = payloadsOf('route POST mcp/audit/query', misread, 'replies');
  const copies = payloadsOf('command voice_mcp_copy', misread, 'replies');
  let round = 0;
  let paged = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_mcp_copy' ? Promise.resolve(copies[round % copies.length])
      : name === 'voice_mcp_copy_report' ? Promise.resolve(null)
      : name === 'voice_api' && args.method === 'GET' && args.path === 'mcp' ? Promise.resolve(settings[round % settings.length])
      : name === 'voice_api' && args.method === 'POST' && args.path === 'mcp/audit/query' ? Promise.resolve(pages[paged++ % pages.length])
        : Promise.reject('not offered here')),
  } });
  const panel = createMcpPanel();
  document.getElementById('stage').append(panel.section);
  const more = panel.section.querySelector('#mcp-activity-more');
  const rounds = Math.max(settings.length, pages.length);
  let rows = 0;
  let continued = 0;
  for (; round < rounds; round++) {
    await panel.load();
    rows = Math.max(rows, panel.section.querySelectorAll('#mcp-activity li').length);
    const copy = panel.section.querySelector('#mcp-copy');
    if (!copy.hidden) {
      copy.click();
      await until(() => !copy.disabled);
    }
    if (!more.hidden) {
      continued++;
      more.click();
      await until(() => !more.disabled);
    }
  }
  panel.section.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the outside clients\' panel reads only what the program answers of its settings and its history', () => all(
    eq(rows > 0, true), eq(continued > 0, true), eq([...misread].sort(), [])));
}
await mcpCase();

// The recorder's regrouped conversations, each opened to the recordings it was combined from, as
// the combined recording the program answers lists them.
async function reconstructionCase() {
  const misread = new Set();
  const memos = payloadsOf('route GET memos/:id', misread, 'replies');
  let round = 0;
  let read = 0;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_api' && args.method === 'GET' && /^memos\/[^/?]+$/.test(args.path)
      ? (read++, Promise.resolve(memos[round % memos.length])) : Promise.reject('not offered here')),
  } });
  const view = createRecorderReconstruction(() => Promise.resolve());
  document.getElementById('stage').append(view.element);
  const snapshots = payloadsOf('recorder-state', misread);
  let fragments = 0;
  for (; round < Math.max(memos.length, snapshots.length); round++) {
    view.render(snapshots[round % snapshots.length], false);
    const toggle = view.element.querySelector('.recorder-conversation [data-action="fragments"]');
    if (!toggle) continue;
    toggle.click();
    await until(() => !view.element.querySelector('.recorder-conversation-fragments li.memo-meta'));
    fragments += view.element.querySelectorAll('.recorder-conversation-fragment a').length;
    view.element.querySelector('.recorder-conversation [data-action="fragments"]').click();
  }
  view.element.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the regrouped conversations read only what the combined recording carries of its sources', () => all(
    eq(read > 0, true), eq(fragments > 0, true), eq([...misread].sort(), [])));
}
await reconstructionCase();

// The speech model's progress as the program writes it: the part arriving and the end are told
// by its message alone.
check('downloads: the speech model progress says its part and its end from what it carries', () => {
  const ev = (payload) => ({ type: 'event', name: 'whisper-model-download-progress', payload });
  const progress = (receivedBytes, totalBytes, message, source = null) => ev({ model: 'base', receivedBytes, totalBytes,
    progress: totalBytes ? Math.min(1, receivedBytes / totalBytes) : 1, message, source });
  let s = reduce(initialState(), progress(5, 0, 'Downloading speech recognition runtime'));
  const runtime = s.downloads.base;
  s = reduce(s, progress(40, 100, 'Downloading speech recognition model', { phase: 'download', source: 'mirror', final_host: 'unknown', reason: '', route: 'direct', stage: 'body_read', attempt: 2 }));
  const weights = s.downloads.base;
  s = reduce(s, progress(100, 100, 'Speech recognition model ready'));
  const ready = s.downloads.base;
  setLocale('en');
  return all(eq([runtime.phase, runtime.state], ['runtime', 'downloading']),
    eq([weights.phase, weights.state, weights.fraction], ['weights', 'downloading', 0.4]),
    eq(downloadDetails(weights.source, weights.phase, t).slice(0, 3), [t('models.fileWeights'), t('models.stageReceiving'), t('models.attempt', { n: '2' })]),
    eq(downloadDetails(runtime.source || { stage: 'request_headers' }, runtime.phase, t)[0], t('models.fileRuntime')),
    eq([ready.state, ready.error, ready.fraction], ['done', '', 1]));
});

// A speech model's download that ends while the Models view is open (started from another
// window, say) is read back from the catalogue, which then says the model is there.
async function downloadEndCase() {
  const root = document.createElement('section');
  root.id = 'view-models';
  document.getElementById('stage').append(root);
  let asked = 0;
  let installed = false;
  const entry = () => ({ id: 'base', name: 'Base', size_bytes: 100, downloaded: installed, download: null });
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name) => (name === 'voice_model_catalog' ? (asked++, Promise.resolve({ speech: [entry()], ai: { models: [] }, preferences: {} }))
      : Promise.reject('not offered here')),
  } });
  const store = createStore();
  const view = createModels({ store });
  view.show();
  const row = () => root.querySelector('li.model[data-id="base"]');
  await until(() => row());
  const ev = (receivedBytes, message) => store.dispatch({ type: 'event', name: 'whisper-model-download-progress',
    payload: { model: 'base', receivedBytes, totalBytes: 100, progress: receivedBytes / 100, message, source: null } });
  ev(40, 'Downloading speech recognition model');
  const during = row().dataset.state;
  const before = asked;
  installed = true;
  ev(100, 'Speech recognition model ready');
  await until(() => row() && row().dataset.state === 'installed');
  const after = row().dataset.state;
  view.hide();
  root.remove();
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('downloads: a speech model download that ends while the Models view is open shows the model installed', () => all(
    eq(during, 'downloading'), eq(asked > before, true), eq(after, 'installed')));
}
await downloadEndCase();

// A batch as the recorder view's snapshot carries it: the item arriving holds the live job's bytes.
check('recorder downloads: the bytes of the item arriving are counted once', () => {
  const item = (id, size, download_status, received_bytes) => ({ id, file: { id: id.slice(1), name: `REC00${id.slice(1)}.WAV`, size_bytes: size },
    download_status, received_bytes, total_bytes: size, import_status: download_status === 'saved' ? 'imported' : 'pending' });
  const batch = { id: 'b', transport: 'ble', status: 'running', items: [item('i1', 1000, 'saved', 0), item('i2', 3000, 'running', 1500), item('i3', 6000, 'pending', 0)] };
  const snapshot = { batches: [batch], job: { id: 'i2', batch_id: 'b', file_id: '2', name: 'REC002.WAV', phase: 'downloading', received_bytes: 1500, total_bytes: 3000 } };
  const view = createRecorderImports(() => {});
  view.render(snapshot, false);
  const line = view.element.querySelector('.recorder-batch-bytes').textContent;
  const bar = view.element.querySelector('.recorder-batch-transfer progress');
  return all(eq(batchTransfer(batch), { received: 2500, handled: 2500, total: 10000, saved: 1, failed: 0, ended: 0, count: 3, channel: 'bluetooth' }),
    eq(bar ? Math.round(Number(bar.value) / Number(bar.max) * 100) : null, 25), eq(line.includes('2.4 KB'), true));
});

await Promise.all([loadLanguage('ru'), loadLanguage('zh-CN')]).catch(() => {});
check('recorder imports: each transcription step the program writes is said in words, in every language', () => {
  const steps = contract.shapes.recorder_item.object.transcription_status.enum;
  const view = createRecorderImports(() => {});
  const shown = {};
  for (const locale of ['en', 'ru', 'zh-CN']) {
    setLocale(locale);
    view.render({ phase: 'ready', files: [], batches: [{ id: 'b', status: 'running', items: steps.map((step, i) => ({ id: `i${i}`,
      file: { id: String(i), name: `REC${i}.WAV`, size_bytes: 10 }, download_status: 'saved', import_status: 'imported', transcription_status: step })) }] }, false);
    shown[locale] = [...view.element.querySelectorAll('.recorder-item-steps')].map((el) => el.textContent.split(' · ').find((x) => x.startsWith(t('recorder.imports.step.transcription'))) || '');
  }
  setLocale('en');
  const said = (locale) => shown[locale].map((text) => text.slice(text.indexOf(':') + 1).trim());
  const missing = Object.entries(shown).flatMap(([locale, list]) => list.map((text, i) => (text ? null : `${locale}:${steps[i]}`)).filter(Boolean));
  const sameWords = ['ru', 'zh-CN'].flatMap((locale) => said(locale).filter((w, i) => w === said('en')[i]).map((w) => `${locale}:${w}`));
  return all(eq(missing, []), eq(new Set(said('en')).size, steps.length), eq(sameWords, []),
    eq(said('en').slice(0, 3), ['waiting', 'not requested', 'waiting for a speech model']));
});

// The routes whose path carries a value of the program's (a merged recording's speaker
// "m<i>:<speaker>"), driven through the page's own controls: each path the page asks is the one
// the declaration says, every segment written as it says.
async function pathsCase() {
  const kept = contract.paths.segment.kept;
  const segment = (value) => [...new TextEncoder().encode(value)].map((b) => (kept.includes(String.fromCharCode(b)) && b < 128
    ? String.fromCharCode(b) : `%${b.toString(16).toUpperCase().padStart(2, '0')}`)).join('');
  const asked = [];
  const memoOf = (id, speaker) => ({ ...sample(contract.shapes.memo, 0), id, merged: true, speaker_names: { [speaker]: 'Ann' }, speaker_identities: {},
    segments: [{ ...sample(contract.shapes.memo_segment, 0), id: 0, start: 0, end: 2, speaker, text: 'Hello there.' }] });
  let current = null;
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => {
      if (name !== 'voice_api') return Promise.reject('not offered here');
      asked.push(`${args.method} ${args.path}`);
      if (args.method === 'GET' && /^memos\/[^/]+$/.test(args.path)) return Promise.resolve(current);
      if (args.method === 'GET' && args.path === 'speakers') return Promise.resolve(sample(contract.replies['route GET speakers'], 0));
      if (args.method === 'GET' && args.path.endsWith('/samples')) return Promise.resolve(sample(contract.replies['route GET memos/:id/speakers/:speaker/samples'], 0));
      if (/\/speakers\/[^/]+(\/association)?$/.test(args.path)) return Promise.resolve(current);
      return Promise.reject('not offered here');
    },
    listen: () => () => {},
  } });
  const stage = document.getElementById('stage');
  const expected = [];
  for (const [route, given] of Object.entries(contract.paths.cases)) {
    const [, method, template] = route.split(' ');
    const path = template.replace(':id', segment(given.id)).replace(':speaker', segment(given.speaker));
    expected.push(`${method} ${path}`);
    current = memoOf(given.id, given.speaker);
    if (route === 'route PATCH memos/:id/speakers/:speaker') {
      const root = document.createElement('section');
      root.id = 'view-detail';
      root.className = 'view';
      stage.append(root);
      const detail = createDetail({ store: createStore(), back: () => {} });
      await detail.open(given.id);
      await until(() => root.querySelector('#speaker-name-0'), 5000);
      const name = root.querySelector('#speaker-name-0');
      if (name) { name.value = given.body.name === 'Ann' ? 'Ann Lee' : given.body.name; name.dispatchEvent(new Event('change')); }
      await until(() => asked.some((a) => a.startsWith('PATCH ')), 5000);
      if (detail.close) detail.close();
      root.remove();
    } else {
      const tools = createSpeakerTools({ memo: () => current, updated: () => {} });
      const controls = tools.controls(given.speaker, 'Ann');
      stage.append(controls);
      if (route.endsWith('/association')) {
        const link = controls.querySelector('.speaker-person');
        link.value = '';
        link.dispatchEvent(new Event('change'));
        await until(() => asked.some((a) => a.endsWith('/association')), 5000);
      } else {
        controls.querySelector('.speaker-enrol').click();
        await until(() => asked.some((a) => a.endsWith('/samples')), 5000);
        const dialog = document.querySelector('.enrol-dialog');
        if (dialog) dialog.querySelector('.dialog-actions .button:not(.primary)').click();
      }
      tools.reset();
      controls.remove();
    }
  }
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: the page writes each segment of a route\'s path as the declaration says', () => all(
    eq(segment('m0:SPEAKER_00'), 'm0%3ASPEAKER_00'), eq(expected.filter((e) => !asked.includes(e)), []), eq(expected.length >= 3, true)));
}
await pathsCase();

// Each declared list of the texts the program writes, through the page's own reader of it.
const VALUE_READERS = {
  memo_status: (value) => t(statusBadge({ status: value }).key),
  recording_phase: (value) => phaseText(value),
};
check('contract: every text the program writes in a declared list has the page\'s words, in every language', () => {
  const lists = Object.entries(contract.shapes).filter(([, shape]) => shape && shape.words);
  const unread = lists.filter(([name]) => !VALUE_READERS[name]).map(([name]) => name);
  const english = {};
  const wordless = [];
  for (const locale of ['en', 'ru', 'zh-CN']) {
    setLocale(locale);
    for (const [name, shape] of lists.filter(([n]) => VALUE_READERS[n])) {
      for (const [value, key] of Object.entries(shape.words)) {
        const said = VALUE_READERS[name](value);
        const id = `${name} ${value}`;
        if (locale === 'en') english[id] = said;
        // The declared message, in words of this language (not the English ones it falls back to).
        if (said !== t(key) || said === key || (locale !== 'en' && said === english[id])) wordless.push(`${locale}: ${id} says "${said}"`);
      }
    }
  }
  setLocale('en');
  return all(eq(unread, []), eq(lists.length > 1, true), eq(wordless, []));
});

// Every share the declaration gives a scale, read by the page's reader of it: the smallest part
// is drawn as that part, the whole as the whole.
async function sharesCase() {
  const stub = (answer) => Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    invoke: (name, args) => (name === 'voice_api' ? answer(args) : Promise.reject('not offered here')), listen: () => () => {} } });
  const bar = (el) => (el ? Number(el.value) / Number(el.max) : null);
  const speech = (share) => reduce(initialState(), { type: 'event', name: 'whisper-model-download-progress',
    payload: { model: 'm', receivedBytes: 0, totalBytes: 0, progress: share, message: 'Downloading speech recognition model', source: null } }).downloads.m.fraction;
  const READERS = {
    'events whisper-model-download-progress progress': speech,
    'shapes catalog_download progress': (share) => downloadFraction({ progress: share }),
    'shapes library_row progress': (share) => statusBadge({ status: 'transcribing', progress: share }).progress,
    'shapes memo progress': (share) => statusBadge({ status: 'transcribing', progress: share }).progress,
    'shapes update_status progress': async (share) => {
      stub((args) => (args.path === 'updates/status' ? Promise.resolve({ state: 'downloading', supported: true, progress: share }) : Promise.reject('not offered here')));
      const panel = createUpdatesPanel();
      document.getElementById('stage').append(panel.section);
      await panel.load();
      const read = bar(panel.section.querySelector('#updates-progress'));
      panel.section.remove();
      return read;
    },
    'shapes memory_view progress': async (share) => {
      stub((args) => (args.method === 'GET' && args.path.startsWith('memory') ? Promise.resolve({ status: 'working', progress: share, facts: [], sources: [] }) : Promise.reject('not offered here')));
      const root = document.createElement('section');
      root.id = 'view-memory';
      document.getElementById('stage').append(root);
      const view = createMemory({ store: createStore() });
      await view.show();
      await until(() => root.querySelector('#memory-progress') && !root.querySelector('#memory-progress').hidden, 5000);
      const read = bar(root.querySelector('#memory-progress'));
      view.hide?.();
      root.remove();
      return read;
    },
  };
  const declared = [];
  const walk = (shape, at) => {
    if (!shape || typeof shape !== 'object' || shape.ref) return;
    if (shape.scale) declared.push([at, shape.scale]);
    if (shape.array) walk(shape.array, at);
    if (shape.map) walk(shape.map, at);
    for (const [k, v] of Object.entries(shape.object || {})) walk(v, `${at} ${k}`);
  };
  for (const section of ['events', 'replies', 'shapes']) for (const [name, shape] of Object.entries(contract[section])) walk(shape, `${section} ${name}`);
  const misread = [];
  for (const [at, scale] of declared) {
    const reader = READERS[at];
    if (!reader) { misread.push(`${at}: no reader`); continue; }
    const [part, whole] = scale === 'percent' ? [1, 100] : [0.01, 1];
    const read = [await reader(part), await reader(whole)];
    if (read[0] === null || Math.abs(read[0] - 0.01) > 1e-9 || read[1] !== 1) misread.push(`${at} (${scale}): read ${JSON.stringify(read)}`);
  }
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
  check('contract: every share with a declared scale is read on that scale', () => all(eq(declared.length >= 6, true), eq(misread, [])));
}
await sharesCase();

// The recorder's states as it publishes them, in the order the declaration gives for each way a
// recording ends, through the one reducer: the reason is said once where the recording ended
// itself, and nothing where the person stopped it.
check('contract: each declared end of a recording is told as the declaration says', () => {
  const told = {};
  for (const [name, end] of Object.entries(contract.sequences['recording-state'])) {
    let state = reduce(initialState(), { type: 'event', name: 'recording-state', payload: end.from });
    for (const payload of end.states) state = reduce(state, { type: 'event', name: 'recording-state', payload });
    told[name] = state.notices.filter((n) => n.kind === 'error').map((n) => n.text);
  }
  const expected = Object.fromEntries(Object.entries(contract.sequences['recording-state']).map(([name, end]) => [name, end.notice ? [end.notice] : []]));
  return all(eq(Object.keys(told).length >= 2, true), eq(told, expected));
});

const out = document.getElementById('results');
out.textContent = JSON.stringify(results);
out.dataset.state = 'done';
