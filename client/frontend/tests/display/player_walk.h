/*
 * Holds three scripts as raw string constants, to be run inside the web page. Each returns without
 * effect until the page's bridge, its own input on `window`, the loaded document and a ready
 * recordings list are all there, so it has to be evaluated again until they are. It then sets its
 * own flag on `window`, which turns later evaluations into no-ops. `window.__walkTools` must exist
 * before that moment, because it is unpacked right after the flag is set and outside the promise
 * whose `catch` reports errors. Results and caught errors alike leave through `probe_report`.
 */
#pragma once
// The player's walks of the display probe (with the tools of cloud_index_walk.h before them):
//
// "player": a media file the test made (window.__media: name, type and its bytes in base64) is
// dropped on the library and imported as a person's file is; its recording opens, and the walk
// reads the length the header, the library and the player show, plays the last seconds, and
// plays again from the end.
//
// "player-stream": the recording window.__streamId (stored by the test with its long audio in the
// workspace) is opened by its route; the walk reads where the player's audio comes from, its length
// and clock, plays from a point near the end, then opens the recording again at a line (as a cited
// answer does) and reads where it plays from.
//
// "player-bench": for each recording of window.__benchIds (stored by the benchmark with its audio
// in the workspace), the recording is opened by its route and the walk times the player: from
// the route until the element has its first data and until it knows the length, from the click
// on Play until the element plays, and from a seek to the middle until the element is there.

constexpr const char* kPlayerWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__playerWalk || !window.__media || document.readyState !== 'complete' ||
      !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__playerWalk = true;
  const { sleep, frame, until, dropOnLibrary, seekAndPlay } = window.__walkTools;
  const words = (sel) => { const e = document.querySelector(sel); return e ? e.textContent.trim() : ''; };
  const lengthWords = ['Duration', 'Длительность', '时长'];
  (async () => {
    const report = {};
    const media = window.__media;
    const bytes = Uint8Array.from(atob(media.data), (c) => c.charCodeAt(0));
    const imported = await dropOnLibrary(new File([bytes], media.name, { type: media.type }));
    report.import_state = imported.state;
    if (report.import_state !== 'ok') {
      report.import_text = imported.text;
      return V.invoke('probe_report', report);
    }
    const stem = media.name.replace(/\.[^.]*$/, '');
    const row = () => [...document.querySelectorAll('#recordings li[data-index]')].find((li) =>
      ((li.querySelector('.memo-title') || {}).textContent || '').startsWith(stem));
    await until(row, 15000);
    if (!row()) return V.invoke('probe_report', { ...report, error: 'no row for the import' });
    report.library_meta = (row().querySelector('.memo-meta') || {}).textContent || '';
    row().click();
    await until(() => document.getElementById('view-detail').dataset.state === 'ok', 15000);
    const audio = document.getElementById('detail-audio');
    const failed = () => document.querySelector('#view-detail .player .inline-state[data-state="error"]:not([hidden])');
    await until(() => audio.readyState >= 1 || failed(), 15000);
    report.player_error = failed() ? failed().textContent : '';
    const dts = [...document.querySelectorAll('#view-detail .detail-meta dt')];
    const at = dts.findIndex((d) => lengthWords.includes(d.textContent.trim()));
    report.header_length = at >= 0 ? dts[at].nextElementSibling.textContent.trim() : '';
    // What the file's container says, beside what the player shows.
    report.element_duration = isFinite(audio.duration) ? audio.duration : -1;
    report.clock_before = words('#detail-clock');

    // The last seconds: moved there on the seek bar, then played to the end.
    const seek = document.getElementById('detail-seek');
    seekAndPlay(970);
    // The limits are for a player that never starts or never stops: a loaded machine only makes
    // it slower to start.
    await until(() => !audio.paused, 120000);
    report.played = !audio.paused;
    // Stopped as the player itself says it: the element paused and the button no longer pressed.
    await until(() => audio.paused && document.getElementById('detail-play').getAttribute('aria-pressed') === 'false', 120000);
    await frame();
    report.clock_end = words('#detail-clock');
    report.seek_end = seek.value;
    report.stopped_at = audio.currentTime;
    report.button_end = document.getElementById('detail-play').getAttribute('aria-pressed');
    report.page_width = document.documentElement.scrollWidth;
    report.width = window.innerWidth;
    // The player cut off in its row at the minimum size would hide the clock.
    const clock = document.getElementById('detail-clock');
    report.clock_cut = clock.scrollWidth > clock.clientWidth + 1;
    await frame();
    await V.invoke('probe_view', { view: 'player-detail' });

    // Play at the end starts the recording again.
    document.getElementById('detail-play').click();
    // Playing as the element says; where it starts from is what is looked at, so no wait for its
    // clock to move (it may stand still where a video's sound ends).
    await until(() => !audio.paused, 120000);
    report.again_from = audio.currentTime;
    report.again_playing = !audio.paused;
    audio.pause();
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// `timed` adds its listener before it calls `start()`, so an event fired during the start is not
// missed, and whichever of event and timer comes first removes the other. A timeout gives -1 and
// the loop goes on, so a reader of the report must treat -1 as no result and keep it out of
// averages. `first_data_ms` has no such mark: when no `progress` event comes, the key is not set.
// Both it and `metadata_ms` count from practically the same moment, because `opened` is taken
// inside the start callback just before the route changes.
constexpr const char* kPlayerBench = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__playerBench || !window.__benchIds || document.readyState !== 'complete' ||
      !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__playerBench = true;
  const { sleep, until } = window.__walkTools;
  // The first time `event` fires on `el` after `start()`, in ms (-1 after `ms`).
  const timed = (el, event, start, ms) => new Promise((resolve) => {
    const t0 = performance.now();
    const done = (v) => { el.removeEventListener(event, on); clearTimeout(timer); resolve(v); };
    const on = () => done(performance.now() - t0);
    const timer = setTimeout(() => done(-1), ms);
    el.addEventListener(event, on);
    start();
  });
  const open = (id) => { location.hash = '#/memo/' + encodeURIComponent(id); };
  (async () => {
    const report = {};
    // The detail view's module and its player are made once, on a short recording, before anything is timed.
    open(window.__benchWarm);
    await until(() => document.getElementById('detail-audio') && document.getElementById('detail-audio').readyState >= 1, 30000);
    for (const id of window.__benchIds) {
      const r = {};
      location.hash = '#/library';
      await sleep(500);
      const player = document.getElementById('detail-audio');
      // When the element first has data of the file: the web view's first progress.
      let opened = 0;
      const onProgress = () => { if (r.first_data_ms === undefined) r.first_data_ms = performance.now() - opened; };
      player.addEventListener('progress', onProgress);
      r.metadata_ms = await timed(player, 'loadedmetadata', () => { opened = performance.now(); open(id); }, 60000);
      await until(() => document.getElementById('view-detail').dataset.state === 'ok', 15000);
      r.duration = isFinite(player.duration) ? player.duration : -1;
      const play = document.getElementById('detail-play');
      r.play_ms = await timed(player, 'playing', () => play.click(), 30000);
      await sleep(500);
      r.advanced = player.currentTime;
      r.seek_ms = await timed(player, 'seeked', () => {
        const seek = document.getElementById('detail-seek');
        seek.value = '500';
        seek.dispatchEvent(new Event('input', { bubbles: true }));
      }, 30000);
      await sleep(300);
      r.at_after_seek = player.currentTime;
      player.pause();
      player.removeEventListener('progress', onProgress);
      r.error = player.error ? player.error.code : 0;
      report[id] = r;
    }
    V.invoke('probe_report', { bench: report });
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// `source` reports the first path segment by its length alone, and the last two segments as the
// file: a path `/abc/x/y.wav` gives `secret_length` 3 and `file` `x/y.wav`. An address that `URL`
// cannot parse gives just the text before its first colon. The 171.3 in `moved` is a fixed second
// that goes with the bar position 950 and the length of the test's audio, so a change to either
// needs a new threshold. It is checked together with `!audio.paused` because an element can say it
// plays while its clock stands still.
constexpr const char* kPlayerStream = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__playerStreamWalk || !window.__streamId || document.readyState !== 'complete' ||
      !document.querySelector('#recordings-state[data-state="ok"]')) return;
  window.__playerStreamWalk = true;
  const { sleep, frame, until, seekAndPlay } = window.__walkTools;
  const words = (sel) => { const e = document.querySelector(sel); return e ? e.textContent.trim() : ''; };
  const failed = () => document.querySelector('#view-detail .player .inline-state[data-state="error"]:not([hidden])');
  // Where the element's audio comes from, without the address's secret.
  const source = (audio) => {
    const src = audio.currentSrc || audio.src || '';
    let url = null;
    try { url = new URL(src); } catch { return { scheme: src.split(':')[0] }; }
    const parts = url.pathname.split('/');
    return { scheme: url.protocol, host: url.hostname, port: url.port, secret_length: (parts[1] || '').length,
             file: decodeURIComponent(parts.slice(-2).join('/')) };
  };
  (async () => {
    const report = {};
    const id = window.__streamId;
    location.hash = '#/memo/' + encodeURIComponent(id);
    await until(() => document.getElementById('view-detail').dataset.state === 'ok', 15000);
    const audio = document.getElementById('detail-audio');
    // The first address is refused by the media engine: wait for the player's last word.
    await until(() => audio.readyState >= 1 || failed(), 20000);
    report.player_error = words('#view-detail .player .inline-state:not([hidden])');
    report.source = source(audio);
    report.element_duration = isFinite(audio.duration) ? audio.duration : -1;
    report.clock_before = words('#detail-clock');

    // Near the end: moved there on the seek bar, then played.
    seekAndPlay(950);
    // Played right after the move, the web view's media engine now and then stands still while it
    // says it plays (on a busy machine for half a minute and more): as a person would, Pause and
    // Play again, a few times at most. The clock must still run past where it was moved.
    const moved = () => !audio.paused && audio.currentTime > 171.3;
    report.play_again = 0;
    while (!(await until(moved, 10000)) && report.play_again < 3) {
      report.play_again++;
      const play = document.getElementById('detail-play');
      if (!audio.paused) play.click();
      await sleep(300);
      play.click();
    }
    report.played = !audio.paused;
    report.played_at = audio.currentTime;
    await sleep(300);
    report.clock_playing = words('#detail-clock');
    report.page_width = document.documentElement.scrollWidth;
    report.width = window.innerWidth;
    await frame();
    await V.invoke('probe_view', { view: 'player-stream' });
    audio.pause();

    // Opened at a line, as a cited answer opens it: it plays from there.
    location.hash = '#/library';
    await sleep(300);
    location.hash = '#/memo/' + encodeURIComponent(id) + '/at/120';
    await until(() => (!audio.paused && audio.currentTime > 120.2) || failed(), 15000);
    report.at_playing = !audio.paused;
    report.at_time = audio.currentTime;
    report.at_player_state = words('#view-detail .player .inline-state:not([hidden])');
    report.at_source = source(audio);
    audio.pause();
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";
