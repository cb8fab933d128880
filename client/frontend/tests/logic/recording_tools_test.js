// The controls of a recording's smaller actions, of a translation's replacement, of a merged
// recording's sources and of an answer's trace, each driven in the real view over a stand-in of
// the program's bridge: the call it sends and what the page says of the reply.
import { createStore } from '/assets/events.js';
import { setLocale, t } from '/assets/i18n.js';
import { createDetail } from '/assets/views/detail.js';
import { createTranslationPanel } from '/assets/views/translation.js';
import { createMergeSources } from '/assets/views/merge.js';
import { createAssistant, traceSummary } from '/assets/views/assistant.js';
import { mindmapNode, refusalKey, speakerCountOf, transcriptText } from '/assets/views/recording_tools.js';

const tick = (ms = 30) => new Promise((r) => setTimeout(r, ms));
const eq = (a, b) => {
  const x = JSON.stringify(a);
  const y = JSON.stringify(b);
  return x === y ? true : `got ${x}, expected ${y}`;
};
const all = (...r) => r.find((x) => x !== true) ?? true;
const said = (id) => { const el = document.getElementById(id); return el && !el.hidden ? el.textContent : null; };
// The program over the bridge: `answers` keyed "METHOD path" for routes and by name for commands,
// each a function of the body (or arguments) that answers or throws the program's refusal.
function bridge(answers, calls) {
  Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: {
    shell(module, name, args) { calls.push([`${module}.${name}`, args]); return Promise.resolve('/tmp/out/trace.json'); },
    invoke(name, args) {
      calls.push([name, name === 'voice_api' ? `${args.method} ${args.path}` : args, name === 'voice_api' ? args.body : null]);
      const answer = answers[name === 'voice_api' ? `${args.method} ${args.path}` : name];
      if (!answer) return Promise.reject(name === 'voice_api' ? 'Record not found' : 'This page operation is not offered by the program');
      try { return Promise.resolve(answer(name === 'voice_api' ? args.body : args)); } catch (e) { return Promise.reject(e); }
    },
    listen() { return () => {}; },
  } });
}
const unbridge = () => Object.defineProperty(window, '__VESPERLYN__', { configurable: true, value: undefined });
// The dialog's confirming button, once it shows.
async function confirm() {
  await tick(0);
  const box = document.querySelector('.dialog');
  const text = box ? box.textContent : '';
  if (box) box.querySelector('.dialog-actions .button:last-child').click();
  await tick();
  return text;
}

async function recordingCase(check) {
  setLocale('en');
  const calls = [];
  const memo = {
    id: 'm1', title: 'Planning', status: 'ready', duration: 20, revision: 4, source_path: '/tmp/m1.wav',
    previous_results_available: true, speaker_names: { SPEAKER_00: 'Alice' },
    segments: [
      { id: 0, start: 0, end: 5, text: 'Good morning.', speaker: 'SPEAKER_00' },
      { id: 1, start: 6.5, end: 11, text: 'The order is late.', speaker: 'SPEAKER_01' },
      { id: 2, start: 13, end: 18, text: 'We wait.', speaker: 'SPEAKER_01' },
    ],
  };
  let summary = { id: 's1', memo_id: 'm1', revision: 2, markdown: '## Decisions\n\nWe wait.', mindmap_state: 'missing', mindmap: null };
  let diarize = () => ({ id: 'm1' });
  let reads = 0;
  const answers = {
    'GET memos/m1': () => { reads++; return memo; },
    'GET memos/m1/waveform': () => ({ duration: 20, peaks: [] }),
    'GET memos/m1/summaries': () => ({ summaries: [summary], selected_summary_id: 's1' }),
    'POST memos/m1/reveal': () => { throw 'The recording file is no longer available at this location'; },
    'POST memos/m1/restore-results': () => ({ ...memo, previous_results_available: true,
      segments: [{ id: 0, start: 0, end: 5, text: 'Earlier words.', speaker: 'SPEAKER_00' }], revision: 5 }),
    'POST memos/m1/mindmap': () => ({ id: 'm1' }),
    'POST memos/m1/diarize': (body) => diarize(body),
    voice_copy_text: (args) => { if (args.kind === 'summary') throw 'clipboard_write_failed'; return null; },
  };
  bridge(answers, calls);
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-detail" class="view"></section>';
  const detail = createDetail({ store: createStore(), back: () => {} });
  await detail.open('m1');
  await tick(60);
  const shown = ['detail-copy-transcript', 'detail-copy-notes', 'detail-reveal-audio', 'detail-restore-results', 'detail-mindmap-make', 'detail-speakers-again']
    .map((id) => { const b = document.getElementById(id); return b && !b.hidden && !!b.offsetParent ? b.textContent : null; });

  document.getElementById('detail-copy-transcript').click();
  await tick();
  const copied = calls.find(([n, a]) => n === 'voice_copy_text' && a.kind === 'transcript');
  const copiedSaid = said('detail-copy-transcript-state');
  document.getElementById('detail-copy-notes').click();
  await tick();
  const notesCall = calls.find(([n, a]) => n === 'voice_copy_text' && a.kind === 'summary');
  const notesSaid = said('detail-copy-notes-state');

  document.getElementById('detail-reveal-audio').click();
  await tick();
  const revealSaid = said('detail-reveal-audio-state');

  document.getElementById('detail-mindmap-make').click();
  await tick();
  const mapCall = calls.find(([n, p]) => n === 'voice_api' && p === 'POST memos/m1/mindmap');
  const mapSaid = said('detail-mindmap-state');

  const countShown = document.getElementById('detail-speaker-count').value;
  document.getElementById('detail-speakers-again').click();
  const speakersQuestion = await confirm();
  const diarizeCall = calls.find(([n, p]) => n === 'voice_api' && p === 'POST memos/m1/diarize');
  const speakersSaid = said('detail-speakers-again-state');
  // The recording moved on since it was shown: said in words, and read again.
  diarize = () => { throw 'The recording changed. Reopen speaker management and try again.'; };
  const before = reads;
  document.getElementById('detail-speakers-again').click();
  await confirm();
  const changedSaid = said('detail-speakers-again-state');
  const readAgain = reads > before;

  document.getElementById('detail-restore-results').click();
  const restoreQuestion = await confirm();
  await tick();
  const restoredLines = [...document.querySelectorAll('#transcript li .line-text')].map((e) => e.textContent);
  const restoreSaid = said('detail-restore-state');

  // Notes with their mind map: drawn as an outline, and offered again.
  summary = { ...summary, revision: 3, mindmap_state: 'current', mindmap: { label: 'Planning', children: [{ label: 'Wait', children: [] }, { label: ' ' }] } };
  await detail.open('m1');
  await tick(60);
  const outline = [...document.querySelectorAll('#detail-mindmap .mindmap-label')].map((e) => e.textContent);
  const again = document.getElementById('detail-mindmap-make').textContent;
  // In Russian, the refusal of a copy is the page's sentence, never the program's code.
  setLocale('ru');
  detail.relabel();
  document.getElementById('detail-copy-notes').click();
  await tick();
  const notesSaidRu = said('detail-copy-notes-state');
  const labelsRu = ['detail-copy-transcript', 'detail-reveal-audio', 'detail-mindmap-make'].map((id) => document.getElementById(id).textContent);
  setLocale('en');
  stage.replaceChildren();
  unbridge();
  check('recording tools: copy, reveal, mind map, speakers again and earlier results are sent and answered in words', () => all(
    eq(shown, ['Copy transcript', 'Copy notes', 'Show audio file in folder', 'Bring back earlier results', 'Make a mind map', 'Identify speakers again']),
    eq(copied && copied[1], { text: '[0:00] Alice: Good morning.\n[0:06] Speaker 2: The order is late.\n[0:13] We wait.', kind: 'transcript', memoId: 'm1' }),
    eq(copiedSaid, 'The transcript is on the clipboard.'),
    eq(notesCall && notesCall[1].text, '## Decisions\n\nWe wait.'),
    eq(notesSaid, t('tools.copyFailed')),
    eq(revealSaid, 'The audio file is no longer where the recording keeps it.'),
    eq(mapCall && mapCall[2], { summary_id: 's1' }),
    eq(mapSaid, 'The mind map is being made from the notes…'),
    eq(countShown, '2'),
    speakersQuestion.includes('as 2 speakers') ? true : `asked ${speakersQuestion}`,
    eq(diarizeCall && diarizeCall[2], { speaker_count: 2, revision: 4 }),
    eq(speakersSaid, 'The speakers are being identified again…'),
    eq(changedSaid, t('tools.speakersChanged')), eq(readAgain, true),
    restoreQuestion.includes('before the last transcription') ? true : `asked ${restoreQuestion}`,
    eq(restoredLines, ['Earlier words.']),
    eq(restoreSaid, 'The earlier transcript, speakers and notes are back.'),
    eq(outline, ['Planning', 'Wait']),
    eq(again, 'Make the mind map again'),
    eq(notesSaidRu, 'Не удалось поместить текст в буфер обмена. Попробуйте ещё раз.'),
    eq(labelsRu, ['Копировать расшифровку', 'Показать аудиофайл в папке', 'Составить карту мыслей заново'])));
}

async function translationCase(check) {
  setLocale('en');
  const calls = [];
  let record = { id: 'translation:abc', memo_id: 'm1', object: 'transcript', status: 'ready', error: '', target_language: 'en',
    revision: 3, manual_review_required: false, source_hash: 'h',
    segments: [{ id: '0', source_text: '你好', text: 'Hello there' }, { id: '1', source_text: '再见', text: 'Bye there' }] };
  let edit = (body) => ({ ...record, revision: 4,
    segments: record.segments.map((s) => ({ ...s, text: s.text.split(body.find).join(body.replace) })) });
  bridge({
    'GET memos/m1/translations': () => ({ items: [record] }),
    'GET translation/capabilities': () => ({ ready: true, error: '' }),
    'POST translation/warm': () => ({ ready: true, error: '' }),
    'PUT memos/m1/translations/translation%3Aabc': (body) => edit(body),
  }, calls);
  const panel = createTranslationPanel();
  document.getElementById('stage').replaceChildren(panel.root);
  panel.relabel();
  panel.open('m1');
  await tick();
  // Turning to the language choice makes the model ready, once for the recording.
  document.getElementById('translation-target').dispatchEvent(new Event('focus'));
  document.getElementById('translation-start').dispatchEvent(new Event('pointerenter'));
  await tick();
  const warmed = calls.filter(([n, p]) => n === 'voice_api' && p === 'POST translation/warm').length;
  document.getElementById('translation-find').value = 'there';
  document.getElementById('translation-replace').value = 'again';
  document.getElementById('translation-replace-all').click();
  const question = await confirm();
  const put = calls.find(([n, p]) => n === 'voice_api' && p.startsWith('PUT '));
  const rows = [...document.querySelectorAll('#translation-rows .translation-text')].map((e) => e.textContent);
  const replaced = said('translation-edit-state');
  // An edit of a translation that moved on since it was read: said in words, and read again.
  edit = () => { throw 'The translation changed. Reopen it before saving.'; };
  const reads = calls.filter(([n, p]) => n === 'voice_api' && p === 'GET memos/m1/translations').length;
  document.getElementById('translation-find').value = 'again';
  document.getElementById('translation-replace-all').click();
  await confirm();
  const refused = said('translation-edit-state');
  const readAgain = calls.filter(([n, p]) => n === 'voice_api' && p === 'GET memos/m1/translations').length > reads;
  document.getElementById('translation-find').value = 'absent';
  document.getElementById('translation-replace-all').click();
  await tick();
  const none = said('translation-edit-state');
  document.getElementById('stage').replaceChildren();
  unbridge();
  check('translation: a replacement is sent at the revision shown, its reply drawn, a warm-up sent once', () => all(
    eq(warmed, 1),
    question.includes('Replace 2 occurrences of “there” with “again” in the translation?') ? true : `asked ${question}`,
    eq(put && [put[1], put[2]], ['PUT memos/m1/translations/translation%3Aabc', { find: 'there', replace: 'again', expected_revision: 3 }]),
    eq(rows, ['Hello again', 'Bye again']),
    eq(replaced, 'Replaced 2 occurrences in the translation.'),
    eq(refused, t('translation.editChanged')), eq(readAgain, true),
    eq(none, '“absent” does not occur in the translation.')));
}

async function mergeCase(check) {
  setLocale('en');
  const calls = [];
  const memo = { id: 'mm', merged: true, merge_status: { stale: false },
    merge_sources: [{ memo_id: 'a', title: 'A', availability: 'available', stale: false }, { memo_id: 'b', title: 'B', availability: 'available', stale: false }] };
  bridge({ 'GET memos/mm/merge': () => ({ ...memo, merge_status: { stale: true },
    merge_sources: [memo.merge_sources[0], { memo_id: 'b', title: 'B', availability: 'trashed', stale: true }] }) }, calls);
  let seen = null;
  const sources = createMergeSources({ updated: (fresh) => { seen = fresh; sources.render(fresh); } });
  document.getElementById('stage').replaceChildren(sources.panel);
  sources.render(memo);
  document.getElementById('merge-check').click();
  await tick();
  const states = [...document.querySelectorAll('.merge-source-state')].map((e) => e.textContent);
  const status = said('merge-update-state');
  const updateShown = !document.getElementById('merge-update').hidden;
  document.getElementById('stage').replaceChildren();
  unbridge();
  check('merge: Check sources again reads the sources on their own and says what changed', () => all(
    eq(calls.map((c) => c[1]), ['GET memos/mm/merge']),
    eq(seen && seen.id, 'mm'),
    eq(states, [t('merge.sourceCurrent'), t('merge.sourceTrashed')]),
    eq(status, 'Checked now: some sources changed since the merge.'),
    eq(updateShown, true)));
}

async function traceCase(check) {
  setLocale('en');
  const calls = [];
  const trace = { elapsed_ms: 2450, source_snapshot: [{ memo_id: 'a' }, { memo_id: 'a' }, { memo_id: 'b' }],
    steps: [{ stage: 'received', at_ms: 0 }, { stage: 'retrieval', at_ms: 120 }, { stage: 'retrieval_results', at_ms: 130 },
      { stage: 'an_internal_stage', at_ms: 140 }, { stage: 'generating', at_ms: 900 }] };
  bridge({
    'GET settings': () => ({}),
    voice_assistant_history_load: () => ({ sessions: { main: { messages: [{ role: 'user', content: 'What?', runId: 'r1' },
      { role: 'assistant', content: 'We wait.', runId: 'r1', citations: [] }] } } }),
    voice_ask_ai_trace: () => trace,
    voice_ask_ai_trace_export: () => null,
    voice_recording: () => ({}),
  }, calls);
  const stage = document.getElementById('stage');
  stage.innerHTML = '<section id="view-assistant" class="view"></section>';
  const assistant = createAssistant({ store: createStore() });
  await assistant.show();
  const buttons = [...document.querySelectorAll('.assistant-trace-show')].length;
  document.querySelector('.assistant-trace-show').click();
  await tick();
  const asked = calls.find(([n]) => n === 'voice_ask_ai_trace');
  const box = document.querySelector('.assistant-trace');
  const lines = box ? [box.querySelector('p').textContent, ...[...box.querySelectorAll('li')].map((li) => li.textContent)] : null;
  document.querySelector('.assistant-trace-save').click();
  await tick();
  const saved = calls.find(([n]) => n === 'voice_ask_ai_trace_export');
  const savedSaid = document.querySelector('.assistant-trace-controls .inline-state').textContent;
  stage.replaceChildren();
  unbridge();
  check('assistant: how an answer was made is read from its trace and saved to the file chosen', () => all(
    eq(buttons, 1),
    eq(asked && asked[1], { runId: 'r1' }),
    eq(lines, ['Took 2.5 s · read 2 recordings', 'Question received · at 0 s', 'Passages searched · at 0.1 s', 'Answer written · at 0.9 s']),
    eq(saved && saved[1], { runId: 'r1', destination: '/tmp/out/trace.json' }),
    eq(savedSaid, 'Saved to /tmp/out/trace.json.'),
    eq(traceSummary(null), { steps: [], recordings: 0, elapsed: null })));
}

export async function recordingToolsCases(check) {
  check('recording tools: the transcript copied, the count offered, a map drawn, refusals named', () => all(
    eq(transcriptText([{ start: 1, text: 'a', speaker: 'S' }, { start: 2, text: 'b', speaker: 'S' }, { start: 65, text: 'c', speaker: 'T' }], (s) => s.toLowerCase()),
      '[0:01] s: a\n[0:02] b\n[1:05] t: c'),
    eq([speakerCountOf([]), speakerCountOf([{ speaker: 'A' }]), speakerCountOf(Array.from({ length: 30 }, (_, i) => ({ speaker: `S${i}` })))], [2, 1, 20]),
    eq(mindmapNode({ label: ' Root ', children: [{ label: 'x', children: 'no' }, { label: '' }, null] }), { label: 'Root', children: [{ label: 'x', children: [] }] }),
    eq(mindmapNode({ children: [] }), null),
    eq([refusalKey('Could not show the recording: exit 1'), refusalKey('No previous results are available'), refusalKey('Something else')],
      ['detail.revealFailed', 'tools.restoreNone', ''])));
  await recordingCase(check);
  await translationCase(check);
  await mergeCase(check);
  await traceCase(check);
}
