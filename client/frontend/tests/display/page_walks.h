/*
 * Turns a walk's name into the script text that plays a person's actions in the page and measures
 * what follows. walk_named picks the script and puts assignments of the recording ids before it,
 * so the constants here must be the ids under which the test stores its recordings. The two
 * scripts written here return at once until the page is loaded and its navigation drawn, then set
 * window.__walked, so evaluating the text again neither starts a second run nor repeats the
 * clicks. From there an async function fills one report object step by step, and a thrown error is
 * reported in its place.
 */
#pragma once
// Walks of the page's smaller ways, for the probe's "walk <name>" mode (views_probe.cc), over the
// recordings page_walks_display_test.cc stores. Each waits for the first render, does what the
// person did, keeps shots through probe_view and ends with probe_report; they use kWalkTools and
// the helpers of first_use::kOpen.

#include <string>
#include <string_view>

#include "recording_tools_walk.h"

namespace page_walks {

// A long recording with its audio (twenty seconds of a tone), transcribed in the interface's language.
inline constexpr const char* kLong = "5e1b7c3d-9a2f-4b6e-8c1d-3f5a7b9c1d2e";
// Automatic transcription waiting for a speech model, and notes waiting for the permission to go
// to the cloud model.
inline constexpr const char* kWaitingSpeech = "6f2c8d4e-0b3a-4c7f-9d2e-4a6b8c0d2e3f";
// The test stores this recording with two transcript lines and its summary step at
// "waiting-cloud-authorization", while the speech one has no lines and its transcription step at
// "waiting-model". kSmall opens each by id and also waits for the exact title, here "Waiting for
// permission", so a title changed in the stored record must be changed in the script too. The link
// found in this one is reported under links.settings, the speech one's under links.models. Like
// the other ids it is pasted between single quotes in walk_named without escaping, so it must hold
// no quote, backslash or line break.
inline constexpr const char* kWaitingPermission = "7a3d9e5f-1c4b-4d8a-8e3f-5b7c9d1e3f4a";

// "page-small": a view opened from the sidebar opens at its top, after a recording scrolled down;
// the recording's header names its language; the ways on of waiting work stand on one line; the
// exports offer the audio copy beside the texts, and it is saved through the save dialog; Play
// plays the recording's audio, as the program serves it.
inline constexpr const char* kSmall = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { sleep, frame, until, text, problemsOf } = window.__walkTools;
  const ids = window.__pageIds;
  const content = document.getElementById('content');
  // Where a view's heading stands in the content area, 0 at its top edge.
  const headingTop = (view) => {
    const heading = document.querySelector(`#view-${view} h1, #view-${view} h2`);
    return heading ? Math.round(heading.getBoundingClientRect().top - content.getBoundingClientRect().top) : -1;
  };
  // The recording `id` open, its view drawn for it (its title in place) and `ready()` true.
  const open = (id, title, ready) => window.__openMemo(id, () => document.getElementById('detail-title').value === title && (!ready || ready()));
  const viaSidebar = async (view) => {
    document.querySelector(`.nav a[data-view="${view}"]`).click();
    return until(() => { const v = document.getElementById(`view-${view}`); return v && !v.hidden && v.children.length > 0; }, 15000);
  };
  const report = { steps: [] };
  const step = (name) => report.steps.push(`${name} ${Math.round(performance.now())}`);
  // A walk that cannot finish within the probe's time says where it stood.
  setTimeout(() => V.invoke('probe_report', { ...report, error: 'the walk did not finish' }), 50000);
  (async () => {
    step('start');
    report.opened = await open(ids.long, 'Launch review', () => document.querySelectorAll('#transcript li').length > 20);
    const meta = [...document.querySelectorAll('#view-detail .detail-meta dd')].map((d) => text(d));
    report.header = meta.join(' · ');

    step('header');
    // Scrolled down the recording, then another view from the sidebar.
    report.top_of = {};
    for (const view of ['models', 'settings', 'trash']) {
      await open(ids.long, 'Launch review', () => content.scrollHeight > content.clientHeight + 200);
      content.scrollTop = content.scrollHeight;
      await until(() => content.scrollTop > 100, 5000);
      report.scrolled = content.scrollTop;
      report[`${view}_shown`] = await viaSidebar(view);
      await frame();
      report.top_of[view] = { scroll: content.scrollTop, heading: headingTop(view) };
      if (view === 'models') await V.invoke('probe_view', { view: 'page-top-models' });
    }

    step('views');
    // The ways on of waiting work, each on one line inside its panel.
    report.links = {};
    for (const [name, id, title] of [['models', ids.waitingSpeech, 'Waiting for a speech model'],
      ['settings', ids.waitingPermission, 'Waiting for permission']]) {
      await open(id, title, () => document.querySelector('#view-detail .proc-waiting:not([hidden]) a'));
      const link = document.querySelector('#view-detail .proc-waiting:not([hidden]) a');
      if (!link) { report.links[name] = null; continue; }
      const box = link.closest('.panel') || link.parentElement;
      const rects = link.getClientRects();
      report.links[name] = { text: text(link), lines: rects.length, href: link.getAttribute('href'),
        inside: link.getBoundingClientRect().right <= box.getBoundingClientRect().right + 1, said: text(link.parentElement) };
      await window.__shot(link.parentElement, `page-waiting-${name}`);
    }

    step('links');
    // The exports of the recording with its audio: the audio copy is offered and saved.
    await open(ids.long, 'Launch review', () => document.querySelector('#view-detail .exports button[data-format="srt"]'));
    const exports = document.querySelector('#view-detail .exports');
    report.exports = [...exports.querySelectorAll('button[data-format]')].map((b) => ({ format: b.dataset.format, label: text(b) }));
    report.exports_problems = problemsOf(exports);
    await window.__shot(exports, 'page-exports');
    const audioExport = exports.querySelector('button[data-format="audio"]');
    if (audioExport) {
      audioExport.click();
      report.exported = await until(() => exports.querySelector('.export-path'), 30000);
      report.export_said = report.exported ? text(exports.querySelector('.export-path')) : text(exports.querySelector('.export-result'));
    }

    step('exported');
    // Play, as the person presses it first: at once after opening the recording, while the player
    // still holds the address the media engine refuses and turns to the next one.
    const stored = await V.invoke('voice_api', { path: `memos/${ids.long}`, method: 'GET', body: null });
    location.hash = '#/library';
    await until(() => !document.getElementById('view-library').hidden, 10000);
    const audio = document.getElementById('detail-audio');
    // Pressed as the recording's first address starts loading.
    const press = new Promise((resolve) => {
      const on = () => {
        if (!(audio.currentSrc || audio.src).startsWith('asset:')) return;
        audio.removeEventListener('loadstart', on);
        report.source_at_press = 'asset';
        document.getElementById('detail-play').click();
        resolve(performance.now());
      };
      audio.addEventListener('loadstart', on);
    });
    location.hash = '#/memo/' + ids.long;
    const pressed = await Promise.race([press, sleep(15000).then(() => performance.now())]);
    report.advanced = await until(() => audio.currentTime > 0.5, 30000);
    report.press_to_advance_ms = Math.round(performance.now() - pressed);
    report.source_playing = (audio.currentSrc || audio.src).split(':')[0];
    report.clock = text(document.getElementById('detail-clock'));
    audio.pause();
    // The recording's audio as the page reads it: a part of it answered as that part.
    const asset = 'asset://localhost' + stored.source_path.split('/').map(encodeURIComponent).join('/');
    const part = await fetch(asset, { headers: { Range: 'bytes=44-1043' } }).catch(() => null);
    report.served = part ? { status: part.status, length: (await part.arrayBuffer()).byteLength } : null;
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// "page-speech-check": a cloud speech model's check on a recording, at an address where nothing
// listens, does not pass; after a switch of the interface language the model's chip still says so,
// and the recording chosen for the check is still chosen.
inline constexpr const char* kSpeechCheck = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__walked || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__walked = true;
  const { until, set, text, problemsOf } = window.__walkTools;
  const ids = window.__pageIds;
  const row = () => document.querySelector('li.cloud-speech-model');
  const verdict = () => row() && row().querySelector('.cloud-speech-verdict');
  const chosen = () => row() && row().querySelector('.cloud-speech-recording').value;
  (async () => {
    const report = {};
    location.hash = '#/settings';
    report.settings_shown = await until(() => { const b = document.getElementById('cloud-add'); return b && !b.disabled; }, 15000);
    set(document.getElementById('cloud-name'), 'Speech service');
    set(document.getElementById('cloud-protocol'), 'deepgram');
    // Port 9: nothing listens there.
    set(document.getElementById('cloud-address'), 'http://127.0.0.1:9/v1');
    set(document.getElementById('cloud-key'), 'sk-probe-speech-key');
    document.getElementById('cloud-add').click();
    report.connection_added = await until(() => document.querySelector('li.cloud-connection'), 10000);
    const conn = document.querySelector('li.cloud-connection');
    const [modelName, modelId] = conn.querySelectorAll(':scope > .button-row input');
    set(modelName, 'Probe speech');
    set(modelId, 'probe-speech-1');
    conn.querySelector(':scope > .button-row button').click();
    report.model_added = await until(() => row() && [...row().querySelectorAll('.cloud-speech-recording option')]
      .some((o) => o.value === ids.long), 10000);
    set(row().querySelector('.cloud-speech-recording'), ids.long);
    row().querySelector('.cloud-speech-check').click();
    report.previewed = await until(() => text(row().querySelector('.cloud-speech-check-preview')), 20000);
    row().querySelector('.cloud-speech-check-send').click();
    report.checked = await until(() => verdict() && verdict().dataset.state === 'error' && text(verdict()), 60000);
    report.chip = text(row().querySelector('.cloud-speech-status'));
    // Right after a switch of the interface language, as the person looks at it.
    const drawn = row();
    const other = document.documentElement.lang === 'ru' ? 'zh-CN' : 'ru';
    report.switched = await window.__switchLanguage(other);
    report.redrawn = await until(() => row() && row() !== drawn && text(row().querySelector('.cloud-speech-status')), 15000);
    await until(() => chosen() === ids.long, 5000);
    report.chip_switched = text(row().querySelector('.cloud-speech-status'));
    report.chosen_switched = chosen();
    report.check_enabled = !row().querySelector('.cloud-speech-check').disabled;
    report.problems_switched = problemsOf(row());
    await window.__shot(row(), 'page-speech-check-switched');
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The walk of `name` with the recordings it opens, or empty for a name it does not know.
inline std::string walk_named(std::string_view name) {
  // The whole name is compared by content and case, so "page-small" matches while "small" or
  // "Page-small" falls through to nullptr. "page-tools" fails the first two comparisons and takes
  // the script defined in recording_tools_walk_h's namespace, which is why that header is
  // included. A new walk needs its own arm before the final nullptr, or its name gives an empty
  // result.
  const char* walk = name == "page-small"          ? kSmall
                     : name == "page-speech-check" ? kSpeechCheck
                     : name == "page-tools"        ? recording_tools_walk::kWalk
                                                   : nullptr;
  // This has to come before the concatenation: appending a null char pointer to a std::string is
  // undefined, and the caller tells an unknown name by the empty text. Below, the leading
  // std::string makes each + join text instead of adding pointers. The assignments stand before
  // the script because it copies window.__pageIds into a local as soon as its guard passes; kLong,
  // for instance, is then read as ids.long. The ids are set for whichever walk was chosen, though
  // kSmall and kSpeechCheck read only __pageIds. When the text is evaluated again the assignments
  // run once more with the same values, and the guard then returns.
  if (!walk) return {};
  return std::string("window.__pageIds = { long: '") + kLong + "', waitingSpeech: '" + kWaitingSpeech +
         "', waitingPermission: '" + kWaitingPermission + "' }; window.__toolsId = '" +
         recording_tools_walk::kTools + "'; window.__traceRun = '" + recording_tools_walk::kTraceRun + "';" + walk;
}

}  // namespace page_walks
