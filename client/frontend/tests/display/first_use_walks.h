// Walks of the page as a new user takes them, one dead end or question each, for the probe's "walk"
// mode (views_probe.cc). Each waits for the first render, does what the person did, keeps shots
// through probe_view and ends with probe_report. They use the tools of kWalkTools.
#pragma once

#include <string_view>

namespace first_use {

// The recordings the walks open (their workspace is filled by the test).
inline constexpr const char* kEditedNotes = "6a1f3c5e-7b9d-4e2f-8a1c-3e5f7a9b1d3f";
// The test gives this recording notes the program generated and marks no edit on them, which is
// the state "Write notes" may replace without a dialog. Its markdown must stay free of the words
// "Ana books". The notes-ask walk opens it second, while the notes element may still hold the
// hand-edited text of the first recording, and takes the missing words as the sign that the new
// notes are drawn. The dialogs walk also exports a recording of this plain kind, so its transcript
// has to be ready and not failed.
inline constexpr const char* kPlainNotes = "7b2e4d6f-8c0e-4f3a-9b2d-4f6a8c0e2a4b";
// Stored with the status "failed" and the raw error "extract_audio_wav: audio conversion failed:
// Input/output error", with no segments and no speaker step. The error never names a full disk,
// yet the test expects the panel to say so in words and to show neither the function's name nor
// "Input/output". This is the older shape of the failure. The settled recording has "No space left
// on device" in its error and a pending speaker step, so the two cover different inputs and one
// can't stand in for the other.
inline constexpr const char* kDiskFull = "8c3f5e7a-9d1f-4a4b-8c3e-5a7b9d1f3b5c";
// Stored as a ready recording whose speaker_diarization has the state "not_applicable" and the
// reason "speakers_unavailable", and whose segments carry empty speaker labels. The test expects
// the Speakers card to explain that pair in words, so the reason has to stay with the state in the
// stored record. The sentence is read from the whole text of the card, and a forbidden phrase
// about an update is searched for in the same text. Wording added anywhere in the card can
// therefore make the test fail.
inline constexpr const char* kNoSpeakerModels = "9d4a6f8b-0e2a-4b5c-9d4f-6b8c0e2a4c6d";
// Its two segments are labelled SPEAKER_00 and SPEAKER_01 and its speaker step is "complete". The
// test requires exactly two merge lists, one for each speaker, before it looks at their widths. A
// third speaker in the stored transcript would change that count and stop the test there. The walk
// waits for the first merge list to appear and then measures those present at that moment, so the
// lists have to be drawn together.
inline constexpr const char* kTwoSpeakers = "0e5b7a9c-1f3b-4c6d-8e5a-7c9d1f3b5d7e";
// A full disk met while the audio was converted, as the program now settles it.
inline constexpr const char* kDiskFullSettled = "1f6c8b0d-2a4c-4d7e-9f6b-8d0e2a4c6e8f";
// A recording with its audio, for a speech model's check.
inline constexpr const char* kWithAudio = "3b8e0d2f-4c6e-4f9a-9b8d-0f2a4c6e8a0b";
// Notes the person edited, made from an earlier transcript than the recording's current one.
inline constexpr const char* kKeptNotes = "2a7d9c1e-3b5d-4e8f-8a7c-9e1f3b5d7f9a";
// Processing that failed as the media library answers audio no decoder takes, and a recording
// that holds no audio (its capture stopped at once); the walk below names them by these ids.
inline constexpr const char* kUndecodable = "4c9f1b3d-5e7a-4b0c-8d9f-1b3d5e7a9c1e";
// The test stores this recording and the undecodable one in a single loop, with the same failed
// status and a duration of 0. They differ in id, title and error, which is "audio extraction
// failed: -10" here and -6 for the other. The panel can therefore tell them apart only by the
// stored error. The walk spells the id out inside its script, so an id changed here must be
// changed there too. Otherwise the test fills one recording, the walk asks for another, and
// empty_opened comes back false.
inline constexpr const char* kNoAudio = "5d0a2c4e-6f8b-4c1d-9e0a-2c4e6f8b0d2f";
// A call whose transcript holds a phone number and an e-mail address, for the privacy check.
inline constexpr const char* kPersonalData = "6e1b3d5f-7a9c-4d2e-8f1b-3d5f7a9c1e3a";
// Notes nobody edited, written before a line of the transcript was corrected by hand.
inline constexpr const char* kEarlierNotes = "7f2c4e6a-8b0d-4e3f-9a2c-4e6a8b0d2f4b";
// A transcribed recording whose automatic notes wait for the permission to send its transcript.
inline constexpr const char* kNotesPermission = "8a3d5f7b-9c1e-4f4a-8b3d-5f7b9c1e3a5c";

// Opens the recording `id` and waits for its view; answers whether it showed.
inline constexpr const char* kOpen = R"JS(
window.__openMemo = async (id, ready) => {
  const { until } = window.__walkTools;
  location.hash = '#/memo/' + id;
  return until(() => document.getElementById('view-detail').dataset.state === 'ok' && location.hash.endsWith(id) && (!ready || ready()), 15000);
};
window.__shot = async (el, view) => {
  const { sleep, frame } = window.__walkTools;
  // Brought into the view's own scrolling only: the page itself never scrolls away from the window.
  if (el) el.scrollIntoView({ block: 'nearest' });
  await sleep(200);
  await frame();
  await window.__VESPERLYN__.invoke('probe_view', { view });
};
window.__switchLanguage = async (code) => {
  const { until, set } = window.__walkTools;
  location.hash = '#/settings';
  await until(() => { const s = document.getElementById('set-interface-language'); return s && !s.disabled; }, 10000);
  set(document.getElementById('set-interface-language'), code);
  return until(() => document.documentElement.lang === code, 10000);
};
)JS";

// "Write notes" over notes the person edited asks first; over the program's own notes it does not.
inline constexpr const char* kNotesAsk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { sleep, until, text } = window.__walkTools;
  const summarize = () => document.querySelector('#view-detail .processing button[data-action="summarize"]');
  (async () => {
    const report = {};
    report.opened = await window.__openMemo(window.__ids.edited, () => summarize() && text(document.getElementById('notes')));
    report.notes_before = text(document.getElementById('notes'));
    await sleep(500);
    summarize().click();
    report.asked = await until(() => document.querySelector('.dialog'), 5000);
    report.question = text(document.querySelector('.dialog'));
    await window.__shot(document.querySelector('.dialog'), 'notes-ask');
    const cancel = [...document.querySelectorAll('.dialog button')].find((b) => !b.classList.contains('primary'));
    if (cancel) cancel.click();
    await sleep(800);
    report.notes_after = text(document.getElementById('notes'));
    report.dialog_after_cancel = !!document.querySelector('.dialog');
    report.processing_after_cancel = text(document.querySelector('#view-detail .processing .inline-state'));
    report.plain_opened = await window.__openMemo(window.__ids.plain, () => summarize() && text(document.getElementById('notes')) &&
                                                                          !text(document.getElementById('notes')).includes('Ana books'));
    summarize().click();
    report.plain_asked = await until(() => document.querySelector('.dialog'), 1500);
    report.plain_question = text(document.querySelector('.dialog'));
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// A recording whose audio preparation met a full disk: its processing panel says so in words.
inline constexpr const char* kDiskFullWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, text, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    const panel = () => document.querySelector('#view-detail .processing');
    report.opened = await window.__openMemo(window.__ids.disk, () => panel() && panel().querySelector('[data-state="error"]:not([hidden])'));
    report.processing = text(panel());
    report.problems = problemsOf(panel());
    await window.__shot(panel(), 'disk-full');
    // The same failure as the program stores it now: the processing panel and the Speakers card.
    const speakers = () => document.querySelector('#view-detail section.speakers-panel');
    const before = text(speakers());
    report.settled_opened = await window.__openMemo(window.__ids.diskSettled,
      () => panel() && panel().querySelector('[data-state="error"]:not([hidden])') && speakers() && text(speakers()));
    // The card is drawn for the new recording after its view: it is read once it changed, or late.
    await until(() => text(speakers()) !== before, 3000);
    report.settled_processing = text(panel());
    report.settled_speakers = text(speakers());
    report.settled_problems = problemsOf(document.getElementById('view-detail'));
    await window.__shot(document.getElementById('view-detail'), 'disk-full-settled');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// Recordings whose audio the media library could not decode, or that hold none: the processing
// panel says what the recording is, never the library's code.
inline constexpr const char* kUndecodableWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { text, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    const panel = () => document.querySelector('#view-detail .processing');
    const failed = () => panel() && panel().querySelector('[data-state="error"]:not([hidden])');
    report.undecodable_opened = await window.__openMemo('4c9f1b3d-5e7a-4b0c-8d9f-1b3d5e7a9c1e', failed);
    report.undecodable = text(panel());
    report.undecodable_problems = problemsOf(panel());
    await window.__shot(panel(), 'audio-undecodable');
    report.empty_opened = await window.__openMemo('5d0a2c4e-6f8b-4c1d-9e0a-2c4e6f8b0d2f',
      () => failed() && location.hash.endsWith('5d0a2c4e-6f8b-4c1d-9e0a-2c4e6f8b0d2f') && text(panel()) !== report.undecodable);
    report.empty = text(panel());
    report.empty_problems = problemsOf(panel());
    await window.__shot(panel(), 'audio-empty');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The privacy check, then the copy edited by hand: another number typed over a "[redacted]" keeps
// the preview back; checking again lists that number, and kept, the copy previews with it.
inline constexpr const char* kEditAddsNumberWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, text } = window.__walkTools;
  const $ = (id) => document.getElementById(id);
  const items = () => [...document.querySelectorAll('#redaction-groups .redaction-item')];
  const said = (el) => (el && !el.hidden ? el.textContent : '');
  (async () => {
    const report = {};
    report.opened = await window.__openMemo('6e1b3d5f-7a9c-4d2e-8f1b-3d5f7a9c1e3a', () => $('redaction-check'));
    const checked = async () => {
      const before = items().map((i) => i.textContent).join('|');
      $('redaction-check').click();
      await until(() => !$('redaction-check').disabled && $('redaction-state').dataset.state !== 'pending' &&
        (items().length > 0 && items().map((i) => i.textContent).join('|') !== before), 20000);
      return items().map((i) => text(i.querySelector('.redaction-text')));
    };
    const saved = async () => {
      $('redaction-state').hidden = true;
      $('redaction-save').click();
      await until(() => !$('redaction-state').hidden && $('redaction-state').dataset.state !== 'pending', 20000);
    };
    report.first_check = await checked();
    await saved();
    $('redaction-edit').click();
    const blocks = () => [...document.querySelectorAll('#redaction-editor-blocks textarea')];
    await until(() => blocks().some((a) => a.value.includes('[redacted]')), 20000);
    const area = blocks().find((a) => a.value.includes('[redacted]'));
    report.typed = !!area;
    if (area) {
      area.value = area.value.replace('[redacted]', '415 555 0199');
      area.dispatchEvent(new Event('change'));
      await until(() => !$('redaction-editor-undo').disabled, 20000);
    }
    const editorState = $('redaction-editor-state');
    const previewText = $('redaction-editor-preview-text');
    const previewed = async () => {
      editorState.hidden = true;
      await until(() => !$('redaction-editor-preview').disabled, 20000);
      $('redaction-editor-preview').click();
      await until(() => !previewText.hidden || (!editorState.hidden && editorState.dataset.state === 'error'), 20000);
      return { shown: !previewText.hidden, text: previewText.hidden ? '' : previewText.textContent, said: said(editorState) };
    };
    report.refused = await previewed();
    await window.__shot(editorState, 'edit-adds-number-refused');
    // "Check the copy again, save your choices and preview it again."
    report.second_check = await checked();
    const added = items().find((i) => text(i.querySelector('.redaction-text')) === '415 555 0199');
    const box = added && added.querySelector('input[type="checkbox"]');
    report.added_ticked = !!(box && box.checked);
    if (box) box.click();
    await saved();
    await until(() => blocks().some((a) => a.value.includes('415 555 0199')) && !$('redaction-editor-preview').disabled, 20000);
    report.kept = await previewed();
    await window.__shot(previewText, 'edit-adds-number-kept');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The Speakers card of a recording this build could not tell speakers apart in, and the merge
// list of a recording with two speakers: its label is read whole.
inline constexpr const char* kSpeakers = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { text } = window.__walkTools;
  const card = () => document.querySelector('#view-detail section.speakers-panel');
  // Whether the text a select shows fits inside it (its arrow and padding take the rest).
  const cut = (select) => {
    const style = getComputedStyle(select);
    const probe = document.createElement('span');
    probe.style.font = style.font;
    probe.style.whiteSpace = 'pre';
    probe.style.position = 'absolute';
    probe.style.visibility = 'hidden';
    probe.textContent = select.options[select.selectedIndex].text;
    document.body.append(probe);
    const need = probe.getBoundingClientRect().width;
    probe.remove();
    const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
    return { label: probe.textContent, need: Math.ceil(need), room: Math.floor(room), cut: need > room + 0.5 };
  };
  (async () => {
    const report = {};
    report.opened = await window.__openMemo(window.__ids.unavailable, () => card() && text(card()));
    report.unavailable = text(card());
    card().scrollIntoView({ block: 'end' });
    await window.__shot(card(), 'speakers-unavailable');
    report.merge_opened = await window.__openMemo(window.__ids.two, () => document.querySelector('select.speaker-merge'));
    report.merge = [...document.querySelectorAll('select.speaker-merge')].map(cut);
    card().scrollIntoView({ block: 'end' });
    await window.__shot(card(), 'speakers-merge');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// A model of a service that cannot be reached is checked; then the connection's line is read
// again after a switch of the interface language.
inline constexpr const char* kCloudUnreachable = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, set, text, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    location.hash = '#/settings';
    report.settings_shown = await until(() => { const b = document.getElementById('cloud-add'); return b && !b.disabled; }, 15000);
    set(document.getElementById('cloud-name'), 'Office service');
    set(document.getElementById('cloud-protocol'), 'openai-chat');
    set(document.getElementById('cloud-address'), window.__deadBase + '/v1');
    set(document.getElementById('cloud-key'), 'sk-probe-office-key');
    document.getElementById('cloud-add').click();
    report.connection_added = await until(() => document.querySelector('li.cloud-connection'), 10000);
    report.saved_line = text(document.getElementById('cloud-state'));
    const conn = document.querySelector('li.cloud-connection');
    const [modelName, modelId] = conn.querySelectorAll(':scope > .button-row input');
    set(modelName, 'Office model');
    set(modelId, 'office-1');
    conn.querySelector(':scope > .button-row button').click();
    const model = () => document.querySelector('li.cloud-model');
    report.model_added = await until(() => model(), 10000);
    model().querySelector('.button-row button').click();
    report.checked = await until(() => model() && model().querySelector('.cloud-model-state') &&
                                       model().querySelector('.cloud-model-state').dataset.state !== 'checkFirst', 60000);
    report.state = text(model().querySelector('.cloud-model-state'));
    report.problems = problemsOf(document.getElementById('settings-cloud'));
    await window.__shot(model(), 'cloud-unreachable');
    // The line that said the connection was saved follows the page into its new language.
    const other = document.documentElement.lang === 'ru' ? 'zh-CN' : 'ru';
    report.switched = await window.__switchLanguage(other);
    report.saved_line_after = text(document.getElementById('cloud-state'));
    report.state_after = text(model().querySelector('.cloud-model-state'));
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// Six files dropped on the library, one of them no media: its failure is in sight at the top of
// the banner's list, whose scroll bar shows; after a switch of the interface language the lines
// are said in the new one.
inline constexpr const char* kImportLines = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('#recordings-state[data-state]')) return;
  window.__walked = true;
  const { sleep, until, text } = window.__walkTools;
  const wav = () => {
    const rate = 8000, samples = rate / 2;
    const buf = new ArrayBuffer(44 + samples * 2);
    const d = new DataView(buf);
    const str = (o, s) => { for (let i = 0; i < s.length; i++) d.setUint8(o + i, s.charCodeAt(i)); };
    str(0, 'RIFF'); d.setUint32(4, 36 + samples * 2, true); str(8, 'WAVE'); str(12, 'fmt ');
    d.setUint32(16, 16, true); d.setUint16(20, 1, true); d.setUint16(22, 1, true); d.setUint32(24, rate, true);
    d.setUint32(28, rate * 2, true); d.setUint16(32, 2, true); d.setUint16(34, 16, true); str(36, 'data'); d.setUint32(40, samples * 2, true);
    for (let i = 0; i < samples; i++) d.setInt16(44 + i * 2, Math.round(6000 * Math.sin(i / 7)), true);
    return buf;
  };
  (async () => {
    const report = {};
    const files = [];
    for (let i = 1; i <= 5; i++) files.push(new File([wav()], `take${i}.wav`, { type: 'audio/wav' }));
    files.splice(3, 0, new File(['not audio'], 'minutes.txt', { type: 'text/plain' }));
    const dt = new DataTransfer();
    for (const f of files) dt.items.add(f);
    const library = document.getElementById('view-library');
    library.dispatchEvent(new DragEvent('dragenter', { dataTransfer: dt, bubbles: true, cancelable: true }));
    library.dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
    const lines = () => [...document.querySelectorAll('.import-lines .import-line')];
    report.settled = await until(() => lines().length === 6 && lines().every((l) => l.dataset.state), 60000);
    await sleep(300);
    const box = document.querySelector('.import-lines');
    const seen = box.getBoundingClientRect();
    report.lines = lines().map((l) => {
      const r = l.getBoundingClientRect();
      return { state: l.dataset.state, text: text(l), in_sight: r.top >= seen.top - 1 && r.bottom <= seen.bottom + 1 };
    });
    report.overflows = box.scrollHeight > box.clientHeight + 1;
    report.scroll_bar_width = box.offsetWidth - box.clientWidth;
    await window.__shot(document.querySelector('.import-panel'), 'import-lines');
    report.switched = await window.__switchLanguage(window.__otherLanguage);
    location.hash = '#/library';
    await until(() => document.querySelector('.import-lines'), 5000);
    await sleep(300);
    report.lines_after = lines().map((l) => text(l));
    report.summary_after = text(document.querySelector('.import-summary'));
    await window.__shot(document.querySelector('.import-panel'), 'import-lines-switched');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The save dialog of an export, whose proposed name is taken in the folder the person chose, and
// the library's file chooser: what the dialogs say and offer is read by the probe (dialogs).
inline constexpr const char* kDialogs = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, text } = window.__walkTools;
  (async () => {
    const report = {};
    // The interface language chosen on the page first, when the test names one.
    if (window.__otherLanguage) report.switched = await window.__switchLanguage(window.__otherLanguage);
    const exportButton = () => document.querySelector('#view-detail .exports button[data-format="txt"]') ||
                               document.querySelector('#view-detail .exports button[data-format]');
    report.opened = await window.__openMemo(window.__ids.plain, () => exportButton());
    const result = () => document.querySelector('#view-detail .export-result');
    exportButton().click();
    report.exported = await until(() => result().querySelector('.export-path, [data-state="error"]'), 60000);
    report.export_result = text(result());
    await window.__shot(result(), 'dialogs-export');
    location.hash = '#/library';
    await until(() => { const b = document.getElementById('library-import-button'); return b && b.offsetParent; }, 10000);
    document.getElementById('library-import-button').click();
    report.chooser_answered = await until(() => window.__chooserSeen === true, 20000);
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// Notes the person edited that a newer transcript left in place: the processing panel says so.
inline constexpr const char* kNotesKept = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, text, problemsOf } = window.__walkTools;
  (async () => {
    const report = {};
    const kept = () => document.getElementById('detail-notes-kept');
    report.opened = await window.__openMemo(window.__ids.kept, () => kept() && !kept().hidden && text(document.getElementById('notes')));
    report.kept = kept() && !kept().hidden ? text(kept()) : '';
    report.notes = text(document.getElementById('notes'));
    // Edited notes made from the current transcript say nothing of the kind.
    report.plain_opened = await window.__openMemo(window.__ids.edited, () => document.getElementById('detail-title').value === 'Edited notes' &&
                                                                            text(document.getElementById('notes')));
    await until(() => kept().hidden, 3000);
    report.plain_kept = kept() && !kept().hidden ? text(kept()) : '';
    await window.__openMemo(window.__ids.kept, () => kept() && !kept().hidden);
    report.problems = problemsOf(document.querySelector('#view-detail .processing'));
    await window.__shot(document.querySelector('#view-detail .processing'), 'notes-kept');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// A cloud speech model at an address where nothing answers is checked on a recording: the verdict
// says the service could not be reached at that address, and nothing of a transmission or billing.
inline constexpr const char* kSpeechUnreachable = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, set, text, problemsOf } = window.__walkTools;
  const row = () => document.querySelector('li.cloud-speech-model');
  const verdict = () => row() && row().querySelector('.cloud-speech-verdict');
  (async () => {
    const report = {};
    location.hash = '#/settings';
    report.settings_shown = await until(() => { const b = document.getElementById('cloud-add'); return b && !b.disabled; }, 15000);
    set(document.getElementById('cloud-name'), 'Speech service');
    set(document.getElementById('cloud-protocol'), 'deepgram');
    set(document.getElementById('cloud-address'), window.__deadBase + '/v1');
    set(document.getElementById('cloud-key'), 'sk-probe-speech-key');
    document.getElementById('cloud-add').click();
    report.connection_added = await until(() => document.querySelector('li.cloud-connection'), 10000);
    const conn = document.querySelector('li.cloud-connection');
    const [modelName, modelId] = conn.querySelectorAll(':scope > .button-row input');
    set(modelName, 'Probe speech');
    set(modelId, 'probe-speech-1');
    conn.querySelector(':scope > .button-row button').click();
    report.model_added = await until(() => row() && [...row().querySelectorAll('.cloud-speech-recording option')]
      .some((o) => o.value === window.__ids.audio), 10000);
    set(row().querySelector('.cloud-speech-recording'), window.__ids.audio);
    row().querySelector('.cloud-speech-check').click();
    report.previewed = await until(() => text(row().querySelector('.cloud-speech-check-preview')), 20000);
    row().querySelector('.cloud-speech-check-send').click();
    report.checked = await until(() => verdict() && verdict().dataset.state === 'error' && text(verdict()), 60000);
    report.verdict = text(verdict());
    report.problems = problemsOf(row());
    await window.__shot(row(), 'speech-unreachable');
    // The list drawn anew keeps the reason: after leaving Settings and coming back, and after a
    // switch of the interface language.
    const before = row();
    location.hash = '#/library';
    await until(() => document.getElementById('view-library') && !document.getElementById('view-library').hidden, 10000);
    location.hash = '#/settings';
    // The reason comes back with the drawing's own reads, a moment after the row.
    const reasonShown = () => verdict() && !verdict().hidden && text(verdict());
    report.redrawn = await until(() => row() && row() !== before && text(row().querySelector('.cloud-speech-status')), 15000);
    await until(reasonShown, 5000);
    report.verdict_back = verdict() && !verdict().hidden ? text(verdict()) : '';
    const drawn = row();
    const other = document.documentElement.lang === 'ru' ? 'zh-CN' : 'ru';
    report.switched = await window.__switchLanguage(other);
    report.redrawn_switched = await until(() => row() && row() !== drawn && text(row().querySelector('.cloud-speech-status')), 15000);
    await until(reasonShown, 5000);
    report.verdict_switched = verdict() && !verdict().hidden ? text(verdict()) : '';
    report.problems_switched = problemsOf(row());
    await window.__shot(row(), 'speech-unreachable-switched');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// Notes written before a line was corrected say so; "Transcribe again" says the corrected line
// goes; the library badges a recording whose notes wait for the permission to send its transcript.
inline constexpr const char* kProvenance = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, text, problemsOf, frame, sleep } = window.__walkTools;
  (async () => {
    const report = {};
    const kept = () => document.getElementById('detail-notes-kept');
    report.opened = await window.__openMemo(window.__ids.earlier, () => kept() && !kept().hidden && text(document.getElementById('notes')));
    report.earlier = kept() && !kept().hidden ? text(kept()) : '';
    report.problems = problemsOf(document.querySelector('#view-detail .processing'));
    await window.__shot(document.querySelector('#view-detail .processing'), 'notes-earlier');
    document.querySelector('#view-detail .processing button[data-action="retranscribe"]').click();
    report.asked = await until(() => document.getElementById('dialog-text'), 5000);
    report.question = report.asked ? text(document.getElementById('dialog-text')) : '';
    await sleep(200);
    await frame();
    await V.invoke('probe_view', { view: 'transcribe-again-asked' });
    const cancel = document.querySelector('.dialog .dialog-actions button:not(.primary)');
    if (cancel) cancel.click();
    report.closed = await until(() => !document.querySelector('.dialog'), 5000);
    location.hash = '#/library';
    const row = () => [...document.querySelectorAll('#recordings .memo-row')].find((r) => r.dataset.id === window.__ids.permission);
    report.listed = await until(() => row() && row().querySelector('.badge') && text(row().querySelector('.badge')), 15000);
    report.badge = report.listed ? text(row().querySelector('.badge')) : '';
    report.library_problems = problemsOf(document.getElementById('view-library'));
    await window.__shot(row(), 'library-notes-permission');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The walk the probe's "walk <name>" mode runs, or empty for a name it does not know.
inline std::string_view walk_named(std::string_view name) {
  // The script may be evaluated more than once. While the page is loading or has no navigation
  // link it returns without setting window.__walked, so a later evaluation can still start it, and
  // once that flag is set further ones do nothing. It cancels the first dialog before opening the
  // second recording, because a dialog left open would count as a question about the plain notes.
  // That second recording should bring no dialog, so a passing run waits out the full 1500 ms.
  if (name == "notes-ask") return kNotesAsk;
  // One script serves two tests, each of which keeps a different shot, so both recordings are
  // opened on every run. Both end in an error panel, and the Speakers card is drawn later than the
  // view. The walk therefore remembers the card's text before the second opening and waits up to
  // 3000 ms for it to change. Without that wait, settled_speakers could hold the first recording's
  // text. If the text stays the same, the walk goes on after the wait and reports what the card
  // says then.
  if (name == "disk-full") return kDiskFullWalk;
  // An error element is on the panel for the first recording already, so finding one can't prove
  // that the second recording is drawn. The second opening also waits until the panel's text
  // differs from what was read before. The messages for -6 and -10 must therefore differ in every
  // language, since equal ones would use up the 15000 ms and leave empty_opened false. A wait that
  // runs out doesn't end the script, while a thrown exception replaces the whole report with an
  // "error" field, which the test checks first.
  if (name == "undecodable") return kUndecodableWalk;
  // The order matters: check, save, type the number, be refused, check again, untick, save,
  // preview. Only the first "[redacted]" is replaced, so other hidden values stay hidden. The
  // typed 415 555 0199 differs from the transcript's 415 555 0132 in its ending, which lets the
  // test look for one and rule out the other. Each state line is hidden before its button is
  // clicked, so its return belongs to that click. The second check waits for the list to change,
  // which the added number brings about. A ticked item is hidden in the copy, so the click keeps
  // it.
  if (name == "edit-adds-number") return kEditAddsNumberWalk;
  // The kept notes were written at revision 2 of a recording that now stands at 3, while the other
  // recording's edited notes match its transcript. Both sets of notes contain the same sentence
  // about Ana, so their text can't show which recording is on screen. The walk waits for the title
  // "Edited notes" instead, and that title must stay as the test stores it. It then gives the kept
  // line up to 3000 ms to hide, and opens the first recording again so that the layout check and
  // the shot show the line.
  if (name == "notes-kept") return kNotesKept;
  // The notes were generated at revision 2, and then one segment was changed from May to June,
  // marked as edited and saved as revision 3. That single correction is why the Russian and
  // Chinese questions contain the number 1. The dialog is captured through probe_view directly,
  // with no scrolling. Cancelling it keeps a new transcription from starting and clears the page
  // for the library. The row is found by its recording id, but only its first badge is read and
  // compared exactly, so another badge placed before it would fail the test.
  if (name == "provenance") return kProvenance;
  // A merge list counts as cut when its label, measured in a hidden span with the same font, is
  // more than half a pixel wider than the room inside the padding. With a client width of 120 and
  // paddings of 8 and 24 the room is 88, so a label of 88.4 fits and one of 88.6 is cut. Both
  // cases report need 89 and room 88, because the printed figures are rounded, so the cut field is
  // the one to trust. The card is aligned by its bottom edge first, and the shot's "nearest"
  // scrolling leaves it there.
  if (name == "speakers") return kSpeakers;
  // The connection must exist before its model can be added, and the model before it can be
  // checked. The inputs are taken from the connection's own direct row, name first and id second,
  // so their order in the page matters. The check is over once the state leaves "checkFirst",
  // whatever the result, and the test judges the wording. The saved line is read before the model
  // is added and again after the check and the language switch, so nothing in between may put
  // another message there. English switches to Russian and Russian to zh-CN.
  if (name == "cloud-unreachable") return kCloudUnreachable;
  // The recording has to appear among the model's options before it is chosen, and sending is a
  // second click that waits for the preview. The test stores two seconds of sound for it, 32000
  // samples at 16000 a second. Redrawing is proved by comparing row elements: a page that kept the
  // old element and changed only its text would leave "redrawn" false. The reason arrives after
  // the row, so it has a wait of its own. After the return to Settings it must equal the first
  // verdict word for word.
  if (name == "speech-unreachable") return kSpeechUnreachable;
  // This walk starts once the recordings list has a state, not at the first navigation link. The
  // text file is inserted fourth, after take3.wav, so the test's demand that the first line be the
  // failure shows that the page moves it up. Each sound file is built by hand: 8000 samples a
  // second for half a second gives 4000 samples, 8000 bytes of data and 8044 bytes with the
  // header, whose RIFF size is 8036. A line is in sight when it lies within the list's box, give
  // or take one pixel.
  if (name == "import-lines") return kImportLines;
  // The language is switched before any dialog opens, and only when window.__otherLanguage is set,
  // so the toolkit's labels are tested in the new language. The code must equal the page's lang
  // attribute, which means zh-CN and not zh. The script can't see or answer native dialogs. It
  // waits for the export's path or error, and for window.__chooserSeen to be set from outside the
  // walk. An export that ends in an error still counts as "exported", so the test also looks for
  // "second take.txt" in the result.
  if (name == "dialogs") return kDialogs;
  // Names are compared whole, so the name of a shot such as "disk-full-settled" gets an empty view
  // although "disk-full" is a walk. The empty view has a null data pointer, so a caller should
  // test it with empty() before using it as a script. The other results point at constants that
  // last as long as the program, so nothing has to be copied or freed. A new walk needs its own
  // line above, with the same spelling the test passes to walk().
  return {};
}

}  // namespace first_use
