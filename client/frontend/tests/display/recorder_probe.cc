// The Recorder view in the real window, against the recorder simulator behind the in-process
// stand-in of the capture library's Bluetooth bridge:
//
//   frontend_recorder_probe <workspace-dir> <out-dir> <width> <height> <light|dark> [imports|downloads|capturing|no-bluetooth]
//
// scans, picks the recorder, is asked for its binding key, gives a wrong one and then the right
// one, and waits for the file list; then imports one recording through the import queue
// ("imports", the default; its line is seen moving before the file is whole), or downloads single recordings ("downloads": one received whole, one
// slowed down and canceled, one that the recorder overruns by a byte), or stops at the list of a
// recorder that records ("capturing"), or stops at the words of a scan that Bluetooth cannot run
// ("no-bluetooth"); writes what the page showed to
// <out-dir>/report.json and the window's pixels at each step to <out-dir>/<step>.png. Exit codes:
// 0 done, 2 start failure, 3 timed out.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_menu/app_menu.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_setup/external_recorder_services.h"
#include "commands/dispatch.h"
#include "core/json.h"
#include "core/wav_reader.h"
#include "external_recorder/transport/bridge_channel.h"
#include "fake_bridge_support.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "testing/login_manager.h"
#include "testing/recorder_simulator.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "app_setup/router_wiring.h"
#include "local_ai_models/storage.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// The walk's own steps, after the helpers every walk shares (vtest::probe::page_walk).
constexpr const char* kRecorderWalk = R"JS(
  const shot = async (view) => { await frame(); await V.invoke('probe_view', { view }); };
  // Where a walk that runs out of time stopped, in the probe's standard error.
  const mark = (name, more = {}) => V.invoke('probe_step', { name, recorder: $('recorder-phase').textContent, ...more });
  (async () => {
    const r = { problems: [] };
    location.hash = '#/recorder';
    await until(() => $('recorder-scan') && !$('view-recorder').hidden);
    r.before = $('recorder-phase').textContent;
    $('recorder-scan').click();
    if ('__MODE__' === 'no-bluetooth') {
      r.noted = await until(() => !$('recorder-scan-note').hidden);
      r.scan_note = $('recorder-scan-note').textContent;
      r.scan_enabled = !$('recorder-scan').disabled;
      r.problems.push(...fits());
      await shot('recorder-scan');
      await V.invoke('probe_report', r);
      return;
    }
    r.found = await until(() => document.querySelectorAll('#recorder-candidates li').length > 1);
    await mark('found');
    r.candidates = [...document.querySelectorAll('#recorder-candidates .memo-title')].map((e) => e.textContent);
    r.problems.push(...fits());
    await shot('recorder-scan');
    document.querySelector('#recorder-candidates button').click();
    r.key_asked = await until(() => !$('recorder-key-box').hidden);
    await mark('key_asked');
    r.asked_phase = $('recorder-phase').textContent;
    await shot('recorder-key');
    const key = $('recorder-key');
    // A heartbeat's check of the link may hold the recorder as the key is given, and the key is
    // then refused as busy before it is tried: give it again, as a person would.
    for (let attempt = 0; attempt < 10; attempt++) {
      key.value = 'wrong-key';
      key.dispatchEvent(new Event('input'));
      $('recorder-bind').click();
      r.refused = await until(() => $('recorder-status').dataset.state === 'error' && !$('recorder-scan').disabled);
      r.refusal = $('recorder-status').textContent;
      if (!r.refused || !r.refusal.includes('A recorder operation is still running')) break;
      await mark('wrong_key_busy', { status: r.refusal });
      await sleep(300);
    }
    await mark('refused');
    // A recorder that records gives its list but no device information (no battery).
    const connected = () => document.querySelectorAll('#recorder-files li').length > 0 &&
      ('__MODE__' === 'capturing' || $('recorder-facts').textContent.includes('%'));
    // The refused key's connection task, or the heartbeat's check of the link, may hold the
    // recorder for a moment, and the key given then is refused as busy: give it again, as a person
    // would; each refusal is marked.
    for (let attempt = 0; attempt < 10 && !connected(); attempt++) {
      key.value = '0123456789abcdef';
      key.dispatchEvent(new Event('input'));
      $('recorder-bind').click();
      await until(() => connected() || (!$('recorder-key-box').hidden && $('recorder-status').dataset.state === 'error' &&
        !$('recorder-scan').disabled));
      // Accepted and still connecting: the wait below goes on.
      if (connected() || $('recorder-key-box').hidden) break;
      await mark('bind_refused', { status: $('recorder-status').textContent });
      await sleep(300);
    }
    r.ready = await until(connected);
    await mark('ready');
    await sleep(300);
    r.phase = $('recorder-phase').textContent;
    r.files = [...document.querySelectorAll('#recorder-files li')].map((e) => e.textContent);
    r.files_state = $('recorder-files-state').textContent;
    r.facts = $('recorder-facts').textContent;
    // "Copy diagnostics": what reaches the clipboard, through whichever way the page copies.
    const copiedTexts = [];
    document.addEventListener('copy', (e) => { if (e.target && typeof e.target.value === 'string') copiedTexts.push(e.target.value); }, true);
    if (navigator.clipboard && navigator.clipboard.writeText) {
      const write = navigator.clipboard.writeText.bind(navigator.clipboard);
      navigator.clipboard.writeText = (text) => { copiedTexts.push(text); return write(text); };
    }
    // A person's click on the button focuses the window first; a script's click does not, and the
    // web view keeps the clipboard from a page without the focus (a loaded machine may not have
    // given it yet).
    await V.invoke('probe_focus');
    r.focused = await until(() => document.hasFocus());
    // The copy's outcome in the page's language: a line of its own, copied or not.
    const statusBefore = $('recorder-status').hidden ? '' : $('recorder-status').textContent;
    $('recorder-copy-diagnostics').click();
    r.copy_status_shown = await until(() => !$('recorder-status').hidden && $('recorder-status').textContent !== statusBefore &&
      ['ok', 'error'].includes($('recorder-status').dataset.state));
    r.copy_status = $('recorder-status').textContent;
    await mark('copied', { focused: r.focused });
    r.copied = copiedTexts.join('\n');
    r.problems.push(...fits());
    await shot('recorder-files');
    if ('__MODE__' === 'capturing') {
      r.downloads_disabled = [...document.querySelectorAll('#recorder-files button[data-action="download"]')].every((b) => b.disabled);
      await V.invoke('probe_report', r);
      return;
    }
    if ('__MODE__' === 'downloads') {
      const row = (name) => [...document.querySelectorAll('#recorder-files li')].find((e) => e.textContent.includes(name));
      // No row (the list not shown) counts as a button that cannot be pressed, so the walk goes on
      // and reports instead of stopping at an exception.
      const button = (name) => { const r = row(name); return r ? r.querySelector('button[data-action="download"]') : null; };
      const pressable = (name) => { const b = button(name); return !!b && !b.disabled; };
      const panel = $('recorder-transfer');
      const idle = () => ['saved', 'canceled', 'failed'].includes(panel.dataset.phase);
      const step = (name) => mark(name, { phase: panel.dataset.phase || '', state: $('recorder-transfer-state').textContent,
        status: $('recorder-status').textContent, problem: $('recorder-transfer-problem').textContent });
      // A short one at full speed: received whole, then refused by the import, since the
      // simulator's bytes are no audio.
      const named = (name) => $('recorder-transfer-name').textContent === name;
      // Just after connecting, the program may still be reading the recorder's information, and a
      // download asked for meanwhile is refused as busy: ask again, as a person would.
      const start = async (name) => {
        for (let attempt = 0; attempt < 10 && !named(name); attempt++) {
          await until(() => pressable(name));
          if (pressable(name)) button(name).click();
          for (let i = 0; i < 30 && !named(name) && $('recorder-status').dataset.state !== 'error'; i++) await sleep(100);
          if (!named(name)) await sleep(500);
        }
      };
      // A whole file at full speed ends only once its last byte is in (the overrun is its last
      // byte): on a loaded machine that has taken longer than a step's usual wait, so the wait
      // lasts while the transfer's line still moves and ends 15 s after it stood still.
      const untilSettled = async (done) => {
        let seen = '';
        let still = Date.now();
        while (!done()) {
          const now = $('recorder-transfer-state').textContent + '|' + (panel.dataset.phase || '');
          if (now !== seen) { seen = now; still = Date.now(); }
          if (Date.now() - still > 15000 * __timeScale) return false;
          await sleep(100);
        }
        return true;
      };
      await step('listed');
      r.offered = await until(() => pressable('REC20261227-1410.wav'));
      await step('offered');
      await start('REC20261227-1410.wav');
      r.whole = await untilSettled(() => named('REC20261227-1410.wav') && idle());
      await step('whole');
      r.whole_state = $('recorder-transfer-state').textContent;
      r.whole_text = $('recorder-transfer-problem').textContent;
      // A long recording, slowed down to the pace of a radio link, then canceled on the page.
      await V.invoke('probe_recorder', { knob: 'slow' });
      await start('REC20261227-0930.wav');
      r.progress_seen = await until(() => panel.dataset.phase === 'downloading' && $('recorder-transfer-progress').value > 0 &&
        $('recorder-transfer-state').textContent.split(' · ').length === 3);
      await step('running_name');
      r.running_name = $('recorder-transfer-name').textContent;
      r.running_state = $('recorder-transfer-state').textContent;
      r.running_channel = panel.dataset.channel;
      r.running_value = $('recorder-transfer-progress').value;
      r.others_disabled = [...document.querySelectorAll('#recorder-files button[data-action="download"]')].every((b) => b.disabled);
      r.cancel_offered = !$('recorder-transfer-cancel').hidden;
      r.problems.push(...fits());
      panel.scrollIntoView();
      await shot('recorder-download');
      $('recorder-transfer-cancel').click();
      r.canceled = await until(idle);
      await step('canceled_phase');
      r.canceled_phase = panel.dataset.phase;
      r.canceled_text = $('recorder-transfer-problem').textContent;
      await shot('recorder-download-canceled');
      await V.invoke('probe_recorder', { knob: 'normal' });
      r.enabled_again = await until(() => pressable('CALL20261226-1600.wav'));
      // One byte more than the recording holds: refused, in the program's own words.
      await V.invoke('probe_recorder', { knob: 'extra_byte' });
      await start('CALL20261226-1600.wav');
      r.failed = await untilSettled(() => named('CALL20261226-1600.wav') && panel.dataset.phase === 'failed');
      await step('failed_text');
      r.failed_state = $('recorder-transfer-state').textContent;
      r.failed_text = $('recorder-transfer-problem').textContent;
      r.failed_role = $('recorder-transfer-problem').getAttribute('role');
      r.problems.push(...fits());
      panel.scrollIntoView();
      await shot('recorder-download-failed');
      await V.invoke('probe_report', r);
      return;
    }
    if ('__MODE__' === 'batch') {
      // Three recordings in one batch, as "Import all" asks, paced so the batch's line is seen on
      // each item; the middle one is no audio and is refused once it has come.
      await V.invoke('probe_recorder', { knob: 'paced' });
      const batchRow = () => document.querySelector('#recorder-batches .recorder-batch');
      const bar = () => { const b = batchRow(); return b ? b.querySelector('.recorder-batch-transfer progress') : null; };
      const bytes = () => { const b = batchRow(); const e = b && b.querySelector('.recorder-batch-bytes'); return e ? e.textContent : ''; };
      const rows = () => [...document.querySelectorAll('#recorder-batches .recorder-item')].map((e) => e.textContent);
      const items = () => [...document.querySelectorAll('#recorder-batches .recorder-item')].map((e) => ({
        name: e.querySelector('.memo-title').textContent, download: e.dataset.download,
        steps: e.querySelector('.recorder-item-steps').textContent,
        bytes: (e.querySelector('.recorder-item-bytes') || { textContent: '' }).textContent }));
      r.trail = [];
      r.row_trail = [];
      let watching = true;
      const watch = (async () => {
        while (watching) {
          const b = bar();
          if (b && b.hasAttribute('value')) {
            const seen = { value: b.value, bytes: bytes() };
            const last = r.trail[r.trail.length - 1];
            if (!last || last.value !== seen.value || last.bytes !== seen.bytes) r.trail.push(seen);
          }
          const now = rows().join(' | ');
          if (now && r.row_trail[r.row_trail.length - 1] !== now) r.row_trail.push(now);
          await sleep(20);
        }
      })();
      await until(() => !$('recorder-import-all').hidden && !$('recorder-import-all').disabled);
      await mark('batch_asked');
      for (let attempt = 0; attempt < 10 && !batchRow(); attempt++) {
        $('recorder-import-all').click();
        await until(() => !!batchRow() || $('recorder-status').dataset.state === 'error', 100, 3000);
        if (!batchRow()) { await mark('batch_refused', { status: $('recorder-status').textContent }); await sleep(1000); }
      }
      r.batch_started = await until(() => !!batchRow());
      // Seen while the second recording arrives.
      r.second_moving = await until(() => items().some((e) => e.name === 'REC20261227-1410.wav' && e.download === 'running') &&
        !!bar() && bar().value > 0.45, 20, 60000);
      if (r.second_moving) {
        r.moving_items = items();
        r.moving_bytes = bytes();
        r.problems.push(...fits());
        $('recorder-imports').scrollIntoView();
        await shot('recorder-batch-second');
      }
      const settled = () => { const b = batchRow(); return !!b && b.dataset.status !== 'running'; };
      for (let i = 0; i < 4 && !settled(); i++) { await until(settled); await mark('settling', { rows: rows() }); }
      await sleep(500);
      watching = false;
      await watch;
      r.settled = settled();
      r.final_items = items();
      r.final_state = (() => { const b = batchRow(); const e = b && b.querySelector('.recorder-batch-state'); return e ? e.textContent : ''; })();
      r.final_bytes = bytes();
      r.problems.push(...fits());
      $('recorder-imports').scrollIntoView();
      await shot('recorder-batch-done');
      await V.invoke('probe_report', r);
      return;
    }
    // The import queue: one recording imported as the page's own command would ask, then the
    // queue as the recorder's state events show it.
    const small = [...document.querySelectorAll('#recorder-files li')].find((e) => e.textContent.includes('REC20261227-1410.wav'));
    r.import_offered = !$('recorder-import-all').hidden;
    const listing = await V.invoke('voice_recorder', { action: 'snapshot', body: {} });
    // Paced, so the batch's line is seen moving while its one file still arrives.
    await V.invoke('probe_recorder', { knob: 'paced' });
    // Just after connecting the program may still be reading the recorder (a refusal as busy): ask
    // again, as a person would press again; each refusal is marked, so a walk that runs out of time
    // says where.
    await mark('batch_asked');
    for (let attempt = 0; attempt < 10; attempt++) {
      try {
        await V.invoke('voice_recorder', { action: 'batch/start',
          body: { request_id: '5d0c2b8e-4f6a-4b1c-9e2d-7a8b9c0d1e2f', session_id: listing.session_id, file_ids: [small.dataset.id] } });
        break;
      } catch (e) {
        await mark('batch_refused', { error: String((e && e.message) || e) });
        await sleep(1000);
      }
    }
    const batchBar = () => document.querySelector('#recorder-batches .recorder-batch[data-status="running"] .recorder-batch-transfer progress');
    r.batch_moved = await until(() => { const bar = batchBar(); return !!bar && bar.value > 0 && bar.value < 1; });
    await mark('batch_moved');
    if (r.batch_moved) {
      r.batch_moving_value = batchBar().value;
      r.batch_moving_bytes = document.querySelector('#recorder-batches .recorder-batch-bytes').textContent;
      r.problems.push(...fits());
      $('recorder-imports').scrollIntoView();
      await shot('recorder-batch-moving');
    }
    const settled = () => {
      const b = document.querySelector('#recorder-batches .recorder-batch');
      return b && b.dataset.status !== 'running';
    };
    const batchState = () => { const b = document.querySelector('#recorder-batches .recorder-batch'); return b ? b.textContent : ''; };
    for (let i = 0; i < 3 && !settled(); i++) {
      await until(settled);
      await mark('settling', { batch: batchState() });
    }
    r.imports_heading = $('recorder-imports-heading').textContent;
    r.batches = [...document.querySelectorAll('#recorder-batches .recorder-batch-state')].map((e) => e.textContent);
    r.items = [...document.querySelectorAll('#recorder-batches .recorder-item')].map((e) => e.textContent);
    r.batch_bytes = [...document.querySelectorAll('#recorder-batches .recorder-batch-bytes')].map((e) => e.textContent);
    r.problems.push(...fits());
    $('recorder-imports').scrollIntoView();
    await shot('recorder-imports');
    r.settings = [...document.querySelectorAll('#recorder-settings label')].map((e) => e.textContent);
    r.settings_ticked = [...document.querySelectorAll('#recorder-settings input')].map((e) => e.checked);
    $('recorder-settings').scrollIntoView();
    await shot('recorder-settings');
    // Deleting originals: the imported recording and one never imported, ticked in the list, make a
    // plan that shows which of them has a verified copy; it is closed without deleting anything.
    const pick = (name) => {
      const row = [...document.querySelectorAll('#recorder-files li')].find((e) => e.textContent.includes(name));
      const box = row && row.querySelector('.recorder-file-pick');
      if (box) { box.checked = true; box.dispatchEvent(new Event('change')); }
    };
    pick('REC20261227-1410.wav');
    pick('REC20261227-0930.wav');
    r.deletion_start = $('recorder-delete-selected').textContent;
    $('recorder-delete-selected').click();
    r.deletion_plan = await until(() => !$('recorder-deletion-plan').hidden && document.querySelectorAll('#recorder-deletion-items li').length === 2);
    r.deletion_items = [...document.querySelectorAll('#recorder-deletion-items li')].map((e) => e.textContent);
    r.deletion_ack_shown = !$('recorder-deletion-ack').closest('label').hidden;
    r.deletion_confirm_locked = $('recorder-deletion-confirm').disabled;
    r.problems.push(...fits());
    $('recorder-deletion').scrollIntoView();
    await shot('recorder-deletion');
    $('recorder-deletion-close').click();
    r.deletion_closed = await until(() => $('recorder-deletion').hidden);
    await mark('deletion_closed');
    await V.invoke('probe_report', r);
  })();
)JS";

}  // namespace

// 16 kHz mono 16-bit PCM of exactly `bytes` bytes (header included), a quiet saw tone.
static std::string recorder_probe_wav(uint32_t bytes) {
  // The 44 bytes taken off are the WAV header, and each remaining pair of bytes is one sample, so
  // the size must be even and at least 44. For 2,080,000 bytes this makes 1,039,978 samples, which
  // at 16,000 a second last just under 65 s.
  std::vector<int16_t> samples((bytes - 44) / 2);
  // The tone climbs by 37 a sample and wraps at 4000: sample 0 is -2000, sample 1 is -1963, sample
  // 108 is 1996 and sample 109 falls back to -1967. That is about 148 teeth a second. The cast
  // comes before the subtraction so that 2000 is taken from a signed number and not from an
  // unsigned size_t.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<int16_t>((i * 37) % 4000) - 2000;
  return core::pcm16_wav_bytes(16000, 1, samples);
}

// Sets up the simulated recorder, its bridge and the login manager first, then the application in
// a block of its own, so that the application is gone before anything it talks to. The walk runs
// as a script inside the page and reaches this process only through commands; main waits in
// run_walk until the page has reported or the time is up.
int main(int argc, char** argv) {
  // argc counts the program's own name, so 6 means the five required arguments and 7 means that a
  // mode follows them.
  if (argc != 6 && argc != 7) {
    std::fprintf(stderr, "usage: frontend_recorder_probe <workspace-dir> <out-dir> <width> <height> <light|dark> [imports|downloads|capturing|no-bluetooth|batch]\n");
    return 2;
  }
  // The mode decides four things below: the branch the script takes, the files the simulator
  // holds, whether the recorder records or the scan fails, and how long the walk may last. A new
  // mode has to be considered in each of these places and in the check that follows.
  const std::string mode = argc == 7 ? argv[6] : "imports";
  // "batch" differs from "imports" in how it asks: it presses the page's own button for importing
  // everything and follows three recordings, where "imports" sends the batch command itself for a
  // single one. An unknown mode ends here without a message, before any window or bus is started.
  if (mode != "imports" && mode != "downloads" && mode != "capturing" && mode != "no-bluetooth" && mode != "batch") return 2;
  // The script leaves each special mode with an early return, and "imports" is simply what remains
  // at its end. The script never compares against that word, so a mode without a branch of its own
  // would run the import walk.
  std::string walk = vtest::probe::page_walk(kRecorderWalk);
  // Puts the mode in the place of each placeholder; 8 is the length of "__MODE__". The search goes
  // on from the start of the text just put in, which ends because no accepted mode contains the
  // placeholder. The word lands inside quoted script strings, which works because the check above
  // lets through only plain words without quotes.
  for (size_t at = walk.find("__MODE__"); at != std::string::npos; at = walk.find("__MODE__", at)) walk.replace(at, 8, mode);
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  // atoi turns a word that is no number into 0, and the light or dark word is handed on as it was
  // given. This object is the window's size and look for run_walk below; the index of the same
  // name in the loop above ended with that loop.
  const vtest::probe::WalkWindow at{std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  // Declared outside the application's block because it is returned only after that block has
  // ended. Until run_walk gives its own result it stands for a start failure.
  int code = 2;

  vtest::RecorderSimulatorSetup setup;
  // Has to equal the key the script types after its deliberately wrong one. If the two differ, the
  // script's repeated binding attempts are refused and the file list it waits for does not come.
  setup.binding_key = "0123456789abcdef";
  // In this mode the script takes the connection as complete once the list has a file, without
  // waiting for the percent sign of the battery, and then checks that the download buttons are
  // disabled.
  setup.recording = mode == "capturing";
  // The script finds its recordings by these names, so a name changed here must change there too.
  // In the downloads walk the 2,080,000-byte file is received whole, the 58,700,000-byte one is
  // large enough to be canceled while it still arrives, and the call recording is the one overrun
  // by a byte.
  setup.folders = {{"RECORD", {{"REC20261227-0930.wav", 1834, 58'700'000}, {"REC20261227-1410.wav", 65, 2'080'000}}},
                   {"CALL", {{"CALL20261226-1600.wav", 412, 6'590'000}}}};
  // The file the import queue brings in is real audio, since the program decodes what it receives;
  // the downloads walk keeps the simulator's pattern to see that refused.
  if (mode != "downloads") setup.folders[0].files[1].content = recorder_probe_wav(2'080'000);
  // A batch of three short recordings, the middle one the simulator's pattern, no audio.
  if (mode == "batch") {
    // Replaces the whole list, and with it the content given to a file just above. The three sizes
    // add up to 3,200,000 bytes. Counted in bytes, the first recording fills the batch's bar to
    // 0.4 and the second takes it to 0.6, so the script's wait for a value over 0.45 falls while
    // the second one arrives. Other sizes would need another threshold there.
    setup.folders = {{"RECORD", {{"REC20261227-0930.wav", 40, 1'280'000}, {"REC20261227-1410.wav", 20, 640'000}}},
                     {"CALL", {{"CALL20261226-1600.wav", 40, 1'280'000}}}};
    // Gives real audio to the first and the last recording, with as many bytes as their entries
    // name. The second file of the first folder is left without content on purpose: its refusal
    // shows that one bad item does not keep the batch from being followed to its end. This must
    // come after the assignment above, which would otherwise wipe it out.
    setup.folders[0].files[0].content = recorder_probe_wav(1'280'000);
    setup.folders[1].files[0].content = recorder_probe_wav(1'280'000);
  }
  // The setup is finished at this point, so a change for a mode belongs above this line. The
  // simulator is declared ahead of the bridge and the application, and so outlives both; the
  // bridge is built on it, and the report and command callbacks below hold it by reference.
  vtest::RecorderSimulator recorder(setup);
  external_recorder::transport::test::use_test_bridge_state();
  // Shared because the probe goes on filling in the scan's answer through this handle and later
  // hands the same object over as the installed wire.
  auto bridge = std::make_shared<external_recorder::transport::test::FakeBridge>(recorder);
  // Two devices are needed: the script waits until the page lists more than one, and a single
  // entry would let that wait run out. It then presses the first button among the candidates, so
  // that button has to belong to the recorder, although the recorder stands second here.
  bridge->candidates = {{"AA:10", "Headphones", -35}, {"AA:11", "KVB-200", -62}};
  // The bridge answers the scan as it does on a computer whose Bluetooth is off.
  if (mode == "no-bluetooth") bridge->candidates_error = "Bluetooth adapter is not available";
  // Installed before the application exists, so that the recorder service started further down
  // finds this bridge in place of a real Bluetooth one.
  external_recorder::transport::install_bridge_wire(bridge);
  // The system's login manager, which grants each download its hold against idle sleep.
  auto login = vtest::LoginManagerBus::start(out / "system-bus");
  // The bus keeps its files under the output directory. The object stays in main's scope and not
  // in the application's block, so the bus still runs while the application shuts down.
  if (!login) {
    std::fprintf(stderr, "probe: %s\n", login.error().message.c_str());
    return 2;
  }
  // D-Bus clients read this variable when they connect to the system bus, so it has to be set
  // before the application makes its first connection. The last argument replaces a value
  // inherited from the environment; otherwise the holds could be asked of the machine's own login
  // manager.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", login->address.c_str(), 1);
  {
    // The block ends the application's life before the bridge wire is taken away and before the
    // simulator and the bus are destroyed. The early returns inside it keep the same order.
    app::App app(sh, dir);
    // As the program's set-up does: the recorder library and the models live under the workspace.
    local_ai_models::set_data_root(dir);
    app::register_built_services(app);
    app_context::install_context_services(app);
    // The result is checked before it is used, since the workspace is moved out of it below and
    // handed to the application; after that, opened no longer holds a usable workspace.
    auto opened = workspace::Workspace::open(dir);
    if (!opened) {
      std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
      return 2;
    }
    workspace::router::manage_workspace(app, std::move(*opened));
    // Comes after the bridge, the bus address, the data root and the workspace have all been set.
    // A failure here is a start failure with its reason on standard error, so it can be told from
    // a walk that began and ran out of time.
    if (auto started = app_setup::start_recorder_service(app); !started) {
      std::fprintf(stderr, "probe: %s\n", started.error().message.c_str());
      return 2;
    }
    // Used twice: for the schemes here, and for the window that the walk opens below.
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    (void)app_menu::build_app_menu(app);
    // Zero for the times printed with each step. It is taken before the window opens, so the first
    // step's time includes the loading of the page.
    const auto walk_started = std::chrono::steady_clock::now();
    // The callback adds the simulator's own record to what the page reports, so a test can compare
    // what the page showed with what reached the recorder.
    vtest::probe::WalkReport walk_report(sh, out, [&](Json& report) { report["written"] = recorder.written(); });
    // Takes the page's commands in order: first those the walk report knows, then the two probe
    // commands here, and last the program's own. It must be set before run_walk, because the
    // script depends on these commands from its first screenshot on. Returning true says that the
    // request has been dealt with.
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (walk_report.handle(r)) return true;
      // The recorder's pace and its faults, as the walk asks for them.
      if (r.name == "probe_step") {
        // The step's own name is inside the arguments, next to the recorder's phase and whatever
        // the script added, so the whole of them is printed. The last such line shows how far a
        // walk came that timed out.
        const std::chrono::duration<double> since = std::chrono::steady_clock::now() - walk_started;
        std::fprintf(stderr, "probe step at %.1f s: %s\n", since.count(), r.args.dump().c_str());
        // The script awaits each mark, so without an answer it would stand still at this step
        // until the limit. It makes no use of the value, hence a plain null. A request may come
        // without a reply object, which is why it is tested first.
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      if (r.name == "probe_recorder") {
        // A missing knob reads as an empty string and then acts like "normal": no delay and no
        // fault.
        const std::string knob = r.args.value("knob", std::string());
        // Only "slow" and "paced" delay the replies, by 1 ms each; every other word sets the delay
        // back to none. That is how the call recording, asked for after the canceled one, comes at
        // full speed again.
        recorder.set_reply_delay(knob == "slow" || knob == "paced" ? 1ms : 0ms);
        // Starts from the defaults on each call, so a fault asked for earlier does not carry over:
        // any knob other than "extra_byte" turns the extra byte off, and any other than "paced"
        // brings back the usual piece size.
        vtest::BluetoothFileKnobs knobs;
        knobs.extra_byte = knob == "extra_byte";
        // A batch's file in a couple of seconds: larger pieces at the slow pace.
        if (knob == "paced") knobs.chunk_bytes = 1200;
        // Both settings are in place before the reply goes out. The script asks for its next
        // transfer only after that reply, so the transfer starts with the new pace. With 1,200
        // bytes a piece, a recording of 1,280,000 bytes takes 1,067 pieces, or a little over a
        // second at 1 ms for each.
        recorder.set_bluetooth_file_knobs(knobs);
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      // The request is moved only here, at the very end, because the branches above still read its
      // name, arguments and reply. Everything the page does by itself, as well as the script's
      // direct recorder commands, goes this way, through the program's real dispatch.
      return commands::dispatch_command(app, std::move(r));
    });
    // Each walk gets nearly the time its test waits for it (three minutes for the downloads, 150 s
    // for the imports, 90 s for the others): under the sanitizers on a loaded machine they gave up
    // well before the test.
    const std::chrono::seconds limit(mode == "downloads" ? 170 : mode == "imports" || mode == "batch" ? 140 : 85);
    // Opens the first of the program's own window configurations at the size and look asked for,
    // which needs that list not to be empty, and starts the script in it. What the evaluation
    // returns is ignored, since the script works on after it and makes itself heard through
    // commands: the wait ends when its report has arrived or the limit has passed.
    code = vtest::probe::run_walk(
        sh, app_context::initial_window_configs(context).front(), at, [&] { return walk_report.reported(); },
        [&](shell::Window& window) { (void)window.eval(walk); }, limit);
    // As the application's end: its tasks stop while the objects they reach still stand.
    app.tasks.shutdown();
    // Follows the end of the tasks, since a task still running could otherwise reach for an object
    // that has just been removed. The application itself is destroyed only at the end of the
    // block.
    app.state.clear();
  }
  // By now the application is gone and nothing of it can still use the wire. The probe's own
  // handle keeps the bridge until main returns, and the bridge then goes before the simulator it
  // was built on, as locals are destroyed in reverse order.
  external_recorder::transport::install_bridge_wire(nullptr);
  return code;
}
