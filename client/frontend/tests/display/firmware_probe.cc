// The recorder's firmware update in the real window, against the recorder simulator behind the
// in-process Bluetooth bridge:
//
//   frontend_firmware_probe <workspace-dir> <out-dir> <width> <height> <light|dark> <run|recovery|usb|not-firmware>
//
// run: connects the recorder, analyses a generated factory package (recognised with the test
// values, as this build carries none), starts the update from the page, follows its progress and
// checks the recorder's new firmware. recovery: leaves the recovery record a Bluetooth write that
// began leaves on disk, starts the recorder service and the firmware upgrade as the program's
// set-up does (the upgrade restored from that record), then opens the Recorder view: the update's
// state, the recorder work it keeps paused, a check the recorder refuses without its binding key
// and the check with the key, which settles the update. usb: binds the USB library's test build by
// its path, as the USB tests do, and updates a recorder on its fake bus over the cable: first no
// recorder on USB, then one the system does not let the program open, then one it may; the page
// chooses it, asks for access, writes, shows the progress and checks the result. not-firmware:
// connects the recorder and chooses an MP3 as the package. Writes what the page showed to <out-dir>/report.json and
// the window's pixels at each step to <out-dir>/<step>.png. Exit codes: 0 done, 2 start failure,
// 3 timed out.
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_menu/app_menu.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_setup/external_recorder_services.h"
#include "app_setup/firmware_upgrade_services.h"
#include "commands/dispatch.h"
#include "core/json.h"
#include "external_recorder/recorder_controller.h"
#include "external_recorder/transport/bridge_channel.h"
#include "fake_bridge_support.h"
#include "firmware_package/tests/factory_package.h"
#include "firmware_upgrade/recovery_file.h"
#include "firmware_upgrade/service.h"
#include "firmware_usb/usb_library.h"
#include "flash_recorder.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "testing/recorder_simulator.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "app_setup/router_wiring.h"
#include "local_ai_models/storage.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// The walk's own steps, after the helpers every walk shares (vtest::probe::page_walk).
constexpr const char* kFirmwareWalk = R"JS(
  const shot = async (view) => { await frame(); await V.invoke('probe_view', { view }); };
  const visible = (id) => { const el = $(id); return !!el && !el.hidden && el.getClientRects().length > 0; };
  (async () => {
    const r = { problems: [] };
    location.hash = '#/recorder';
    r.uncertain = await until(() => $('recorder-firmware') && $('recorder-firmware').dataset.phase === 'uncertain');
    r.heading = $('firmware-heading').textContent;
    r.phase = $('firmware-phase').textContent;
    r.facts = [...document.querySelectorAll('#firmware-facts dt, #firmware-facts dd')].map((e) => e.textContent);
    r.reason = $('firmware-blocker').hidden ? '' : $('firmware-blocker').textContent;
    r.recovery_shown = visible('firmware-recovery');
    r.recovery = $('firmware-recovery-text').textContent;
    r.verify_label = $('firmware-verify').textContent;
    r.start_shown = visible('firmware-start');
    r.choose_disabled = $('firmware-choose').disabled;
    r.problems.push(...fits());
    $('recorder-firmware').scrollIntoView();
    await shot('firmware-uncertain');
    // Other recorder work is refused in words while the fence is on.
    $('recorder-scan').click();
    r.scan_refused = await until(() => $('recorder-status').dataset.state === 'error' && !$('recorder-scan').disabled);
    r.scan_refusal = $('recorder-status').textContent;
    // What the program restored, for the report only.
    r.job_error = (await V.invoke('voice_firmware_upgrade', { action: 'snapshot', body: {} })).job.error;
    // A check the recorder refuses without its key leaves the update unsettled and says why.
    $('firmware-verify').click();
    await until(() => $('firmware-verify').disabled);
    r.checked = await until(() => !$('firmware-verify').disabled);
    await sleep(200);
    r.after_phase = $('recorder-firmware').dataset.phase;
    r.after_reason = $('firmware-blocker').hidden ? '' : $('firmware-blocker').textContent;
    r.after_recovery_shown = visible('firmware-recovery');
    r.record_after_refusal = await V.invoke('probe_record', {});
    r.problems.push(...fits());
    $('recorder-firmware').scrollIntoView();
    await shot('firmware-check-refused');
    // With the key, the check finds the recorder running the new firmware: the update is settled.
    await V.invoke('probe_new_firmware', {});
    const key = $('firmware-key');
    key.value = '0123456789abcdef';
    key.dispatchEvent(new Event('input'));
    $('firmware-verify').click();
    r.recovered = await until(() => $('recorder-firmware').dataset.phase === 'succeeded' && !$('firmware-verify').disabled);
    r.recovered_phase = $('firmware-phase').textContent;
    r.recovered_facts = [...document.querySelectorAll('#firmware-facts dd')].map((e) => e.textContent);
    r.key_left = key.value;
    r.page_text = document.querySelector('main').innerText;
    r.problems.push(...fits());
    $('recorder-firmware').scrollIntoView();
    await shot('firmware-recovered');
    $('recorder-scan').click();
    r.scan_after = await until(() => $('recorder-status').dataset.state !== 'error' || document.querySelectorAll('#recorder-candidates li').length > 0);
    await V.invoke('probe_report', r);
  })();
)JS";

// A sound file chosen as the package: the view names no version and says why it cannot start.
constexpr const char* kNotFirmwareWalk = R"JS(
  const shot = async (view) => { await frame(); await V.invoke('probe_view', { view }); };
  const phase = () => ($('recorder-firmware') ? $('recorder-firmware').dataset.phase : '');
  (async () => {
    const r = { problems: [] };
    location.hash = '#/recorder';
    await until(() => $('recorder-scan') && !$('view-recorder').hidden);
    $('recorder-scan').click();
    r.found = await until(() => document.querySelectorAll('#recorder-candidates li').length > 0);
    document.querySelector('#recorder-candidates button').click();
    r.connected = await until(() => $('recorder-facts').textContent.includes('%'));
    await V.invoke('voice_firmware_upgrade', { action: 'preflight', body: { path: window.__probePackage, transport: 'ble' } });
    location.hash = '#/';
    await sleep(300);
    location.hash = '#/recorder';
    r.settled = await until(() => ['blocked', 'failed'].includes(phase()));
    await sleep(300);
    r.phase = phase();
    r.facts = [...document.querySelectorAll('#firmware-facts dt, #firmware-facts dd')].map((e) => e.textContent);
    r.reason = $('firmware-blocker').hidden ? '' : $('firmware-blocker').textContent;
    r.problems.push(...fits());
    $('recorder-firmware').scrollIntoView();
    await shot('firmware-not-firmware');
    await V.invoke('probe_report', r);
  })();
)JS";

// The walk's own steps, after the helpers every walk shares (vtest::probe::page_walk).
constexpr const char* kRunWalk = R"JS(
  const shot = async (view) => { await frame(); await V.invoke('probe_view', { view }); };
  const phase = () => ($('recorder-firmware') ? $('recorder-firmware').dataset.phase : '');
  const facts = () => [...document.querySelectorAll('#firmware-facts dt, #firmware-facts dd')].map((e) => e.textContent);
  (async () => {
    const r = { problems: [] };
    location.hash = '#/recorder';
    await until(() => $('recorder-scan') && !$('view-recorder').hidden);
    r.idle_phase = $('firmware-phase').textContent;
    $('recorder-scan').click();
    r.found = await until(() => document.querySelectorAll('#recorder-candidates li').length > 0);
    document.querySelector('#recorder-candidates button').click();
    r.connected = await until(() => $('recorder-facts').textContent.includes('%'));
    // The package as the file dialog would hand it over; the view reads the analysis when shown
    // again. Right after connecting, the recorder's own sync may still hold it: the page then says
    // so, and the update is cleared and tried again, as a person would.
    let shotTaken = false;
    r.progress_texts = [];
    r.attempts = 0;
    r.busy_refusals = [];
    for (let attempt = 0; attempt < 6; attempt++) {
      r.attempts = attempt + 1;
      await V.invoke('voice_firmware_upgrade', { action: 'preflight', body: { path: window.__probePackage, transport: 'ble' } });
      location.hash = '#/';
      await sleep(300);
      location.hash = '#/recorder';
      r.ready = await until(() => phase() === 'ready');
      if (!r.ready) { r.not_ready = $('firmware-phase').textContent + ' ' + $('firmware-blocker').textContent; await sleep(1000); continue; }
      if (attempt === 0) {
        r.ready_phase = $('firmware-phase').textContent;
        r.ready_facts = facts();
        r.problems.push(...fits());
        await sleep(200);
        $('recorder-firmware').scrollIntoView();
        await shot('firmware-ready');
      }
      $('firmware-start').click();
      r.asked = await until(() => document.querySelector('.dialog .button.primary'));
      r.question = $('dialog-text').textContent;
      document.querySelector('.dialog .button.primary').click();
      r.sent = await until(() => {
        if (!$('firmware-progress-box').hidden) {
          const text = $('firmware-progress-text').textContent;
          if (!r.progress_texts.includes(text)) r.progress_texts.push(text);
          if (!shotTaken && $('firmware-progress').value > 0) {
            shotTaken = true;
            $('recorder-firmware').scrollIntoView();
            void shot('firmware-progress');
          }
        }
        return (phase() === 'awaiting_verification' || phase() === 'failed') && !$('firmware-verify').disabled;
      }, 50);
      if (phase() === 'awaiting_verification') break;
      r.sent = false;
      r.busy_refusals.push($('firmware-blocker').textContent);
      await V.invoke('voice_firmware_upgrade', { action: 'reset', body: {} });
      await sleep(1500);
    }
    r.progress_shot = shotTaken;
    r.sent_phase = $('firmware-phase').textContent;
    r.sent_recovery = $('firmware-recovery').hidden ? '' : $('firmware-recovery-text').textContent;
    await V.invoke('probe_new_firmware', {});
    $('firmware-verify').click();
    r.verified = await until(() => phase() === 'succeeded' && !$('firmware-verify').disabled);
    r.done_phase = $('firmware-phase').textContent;
    r.done_facts = facts();
    r.done_status = $('firmware-status').hidden ? '' : $('firmware-status').textContent;
    r.page_text = document.querySelector('main').innerText;
    r.problems.push(...fits());
    $('recorder-firmware').scrollIntoView();
    await shot('firmware-succeeded');
    await V.invoke('probe_report', r);
  })();
)JS";

// The walk's own steps, after the helpers every walk shares (vtest::probe::page_walk).
constexpr const char* kUsbWalk = R"JS(
  const shot = async (view) => { await frame(); $('recorder-firmware').scrollIntoView(); await frame(); await V.invoke('probe_view', { view }); };
  const phase = () => ($('recorder-firmware') ? $('recorder-firmware').dataset.phase : '');
  const visible = (id) => { const el = $(id); return !!el && !el.hidden && el.getClientRects().length > 0; };
  const blocker = () => ($('firmware-blocker').hidden ? '' : $('firmware-blocker').textContent);
  const devices = () => [...document.querySelectorAll('#firmware-usb-devices li')].map((e) => e.textContent);
  (async () => {
    const r = { problems: [] };
    location.hash = '#/recorder';
    await until(() => $('recorder-firmware') && !$('view-recorder').hidden);
    r.usb_hidden_before = !visible('firmware-transport');
    // The package as the file dialog would hand it over; the view reads the analysis when shown again.
    await V.invoke('voice_firmware_upgrade', { action: 'preflight', body: { path: window.__probePackage, transport: 'ble' } });
    location.hash = '#/';
    await sleep(300);
    location.hash = '#/recorder';
    r.offered = await until(() => visible('firmware-transport-usb') && !$('firmware-transport-usb').disabled);
    r.transport_labels = [$('firmware-transport-ble').textContent, $('firmware-transport-usb').textContent];
    // The cable analyses the package again for its own images: on a loaded machine that has taken
    // longer than a step's usual wait.
    const chosenAt = Date.now();
    $('firmware-transport-usb').click();
    // No recorder on the cable yet.
    r.usb_chosen = await until(() => visible('firmware-usb') && devices().length > 0 && !$('firmware-transport-ble').disabled, 100, 90000);
    r.usb_choice_ms = Date.now() - chosenAt;
    r.usb_choice_status = $('firmware-status').hidden ? '' : $('firmware-status').textContent;
    r.usb_pressed = $('firmware-transport-usb').getAttribute('aria-pressed');
    r.none_devices = devices();
    r.none_reason = blocker();
    r.none_start_disabled = $('firmware-start').disabled;
    r.problems.push(...fits());
    await shot('firmware-usb-none');
    // A recorder the system keeps from the program: the page says how to allow it.
    await V.invoke('probe_usb_plug', { accessible: false });
    r.provisioning = await until(() => blocker() !== r.none_reason && blocker() !== '');
    r.provisioning_reason = blocker();
    r.provisioning_devices = devices();
    r.problems.push(...fits());
    await shot('firmware-usb-provisioning');
    // Allowed: the recorder is listed, chosen, and the program asks for its use.
    await V.invoke('probe_usb_plug', { accessible: true });
    r.listed = await until(() => document.querySelector('#firmware-usb-devices button'));
    r.listed_devices = devices();
    document.querySelector('#firmware-usb-devices button').click();
    r.authorize_offered = await until(() => visible('firmware-usb-authorize') && !$('firmware-usb-authorize').disabled);
    r.selected_reason = blocker();
    r.chosen_devices = devices();
    r.authorize_label = $('firmware-usb-authorize').textContent;
    $('firmware-usb-authorize').click();
    r.ready = await until(() => phase() === 'ready' && !$('firmware-start').disabled);
    r.ready_facts = [...document.querySelectorAll('#firmware-facts dt, #firmware-facts dd')].map((e) => e.textContent);
    r.ready_phase = $('firmware-phase').textContent;
    r.problems.push(...fits());
    await shot('firmware-usb-ready');
    $('firmware-start').click();
    r.asked = await until(() => document.querySelector('.dialog .button.primary'));
    r.question = $('dialog-text').textContent;
    document.querySelector('.dialog .button.primary').click();
    r.progress_texts = [];
    let shotTaken = false;
    r.sent = await until(() => {
      if (!$('firmware-progress-box').hidden) {
        const text = $('firmware-progress-text').textContent;
        if (!r.progress_texts.includes(text)) r.progress_texts.push(text);
        if (!shotTaken && $('firmware-progress').value > 0) {
          shotTaken = true;
          void shot('firmware-usb-progress');
        }
      }
      return (phase() === 'awaiting_verification' || phase() === 'failed' || phase() === 'uncertain') && !$('firmware-verify').disabled;
    }, 50, 100000);
    r.sent_phase_code = phase();
    r.sent_reason = blocker();
    r.progress_shot = shotTaken;
    r.sent_recovery = $('firmware-recovery').hidden ? '' : $('firmware-recovery-text').textContent;
    $('firmware-verify').click();
    r.verified = await until(() => phase() === 'succeeded' && !$('firmware-verify').disabled, 100, 30000);
    r.done_phase = $('firmware-phase').textContent;
    r.done_facts = [...document.querySelectorAll('#firmware-facts dd')].map((e) => e.textContent);
    r.page_text = document.querySelector('main').innerText;
    r.problems.push(...fits());
    await shot('firmware-usb-succeeded');
    await V.invoke('probe_report', r);
  })();
)JS";

// What a Bluetooth write that began leaves behind: its job, recorded before the first byte.
firmware_upgrade::UpgradeJob interrupted_job() {
  // The fields set below replace the idle job's own, so anything not named here stays as idle()
  // gives it. main writes the result to disk in recovery mode and the start-up restore reads it
  // back, which makes these values the whole starting point of that walk.
  auto job = firmware_upgrade::UpgradeJob::idle();
  job.id = "4b1d2c3e-5f60-4a7b-8c9d-0e1f2a3b4c5d";
  // This phase and the started flag go together: they describe a job cut off in the middle of a
  // write. The recovery walk then waits for the page to show the phase "uncertain", not
  // "transferring", so the restore has to turn one into the other.
  job.phase = "transferring";
  job.write_started = true;
  job.target = "mcu";
  job.receiver_profile = "standard_actions";
  // The same id as the candidate the fake bridge lists in main, so the restored job and the
  // simulated recorder are one device. With another id here the check would be about a recorder
  // that the bridge does not offer.
  job.device_id = "AA:11";
  job.session_id = "session-before-the-crash";
  // Equal to the firmware version main gives the simulator. The recorder therefore still reports
  // the old version until the walk calls probe_new_firmware, after which it answers V1.3.2 and the
  // check has a change to find.
  job.before_version = "V1.2";
  // Placeholder digests with the length of a SHA-256 in hex, 64 characters. The two differ from
  // each other and have nothing to do with the package main generates, as the recovery walk
  // analyses no package.
  job.source_sha256 = std::string(64, '1');
  job.payload_sha256 = std::string(64, '2');
  // The sent count must stay above zero and below the total for the job to read as interrupted:
  // here 2048 of 5000 bytes, about 41 per cent.
  job.total_bytes = 5000;
  job.transferred_bytes = 2048;
  return job;
}

}  // namespace

// Everything the application reaches is built first, from the outside in: the recovery record, the
// USB bus, the package file, the simulated recorder and the bridge to it. The App then lives in an
// inner block, and the fakes are taken down after that block ends. Each failure before the walk
// returns 2; from there on the walk's own result is the exit code.
int main(int argc, char** argv) {
  // Seven counts the program's own name and the six arguments, all of them required.
  if (argc != 7) {
    std::fprintf(stderr, "usage: frontend_firmware_probe <workspace-dir> <out-dir> <width> <height> <light|dark> <run|recovery|usb|not-firmware>\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  const vtest::probe::WalkWindow at{std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  const std::string mode = argv[6];
  // Three modes get a flag and "run" gets none: it is what remains when the three are false, in
  // the choice of walk further down as well. A new mode needs its own flag and a place in the
  // check below, or it is refused here.
  const bool recovery_mode = mode == "recovery";
  const bool usb_mode = mode == "usb";
  const bool not_firmware = mode == "not-firmware";
  if (mode != "run" && !recovery_mode && !usb_mode && !not_firmware) return 2;
  // The shell's owner stays in main's outer scope, so the window system outlives the App and the
  // report object, which both hold on to it from the inner block.
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  int code = 2;

  const std::filesystem::path data = out / "data";
  // With an error code the call does not throw, and a directory that is already there is no error.
  // It has to come before the writes below, because opening a file for output does not create its
  // missing parent directories. Creating <out-dir>/data creates <out-dir> too, where the package
  // and the song go.
  std::error_code ec;
  std::filesystem::create_directories(data, ec);
  // Worked out in every mode, not just recovery: the final report and the probe_record command
  // both look for this file, and a walk that starts without one can still show whether one was
  // left behind.
  const std::filesystem::path record = data / std::string(firmware_upgrade::kRecoveryFileName);
  if (recovery_mode) {
    // The record must be on disk before the application is built, since the restore further down
    // reads it from this same data directory. Writing it later would start the service with
    // nothing to recover.
    if (auto written = firmware_upgrade::write_recovery_record(record, interrupted_job()); !written) {
      std::fprintf(stderr, "probe: %s\n", written.error().message.c_str());
      return 2;
    }
  }
  // The recorder on the fake USB bus.
  usb_flash_test::FlashRecorder usb_recorder;
  if (usb_mode) {
    // The binding comes before the firmware service exists and before the page can ask for
    // devices, so that the first look at the bus already goes to the fake one.
    if (!firmware_usb::bind_usb_library(USB_FAKE_LIBRARY)) {
      std::fprintf(stderr, "probe: the USB library's test build did not load\n");
      return 2;
    }
    ql_usb_fake_reset();
    // An empty JSON array is a bus with no device on it. The USB walk's first step relies on this:
    // it records the page's reason for having no recorder, and later waits for that reason to
    // change once one is plugged in.
    ql_usb_fake_set_bus("[]");
  }
  // The factory package, recognised with the generator's own values.
  const firmware_test::FactoryPackageParts parts;
  // The USB path writes the image the recorder already holds (a reflash), so its flash starts with
  // the package's image.
  if (usb_mode) std::copy(parts.app.begin(), parts.app.end(), usb_recorder.flash().begin() + firmware_usb::kAppRegionStart);
  // Built from the same parts that fill the fake recorder's flash and give the recognition values
  // below. Changing the parts for one of these uses alone would leave the package unrecognised or
  // different from the flash.
  const std::vector<uint8_t> package = firmware_test::factory_package(parts);
  const std::filesystem::path package_path = out / "factory.fw";
  // An MP3's first bytes (an ID3 tag, then a frame header), as a person might choose by mistake.
  const std::filesystem::path song_path = out / "song.mp3";
  {
    std::ofstream song(song_path, std::ios::binary | std::ios::trunc);
    // The explicit length is needed because the text holds zero bytes: without it the string would
    // end after the first four characters. The count is 3 letters, 1 version byte, 6 zeros and 4
    // frame bytes, 14 in all.
    const std::string head("ID3\x04\x00\x00\x00\x00\x00\x00\xff\xfb\x90\x64", 14);
    // The filler makes the file 4110 bytes long, so it is refused for what it holds and not for
    // being nearly empty.
    song << head << std::string(4096, '\x55');
  }
  {
    // Written in the not-firmware mode too, since the inspection below runs in every mode. The
    // enclosing block matters: leaving it flushes and closes the file before the inspection opens
    // it by its path.
    std::ofstream file(package_path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(package.data()), static_cast<std::streamsize>(package.size()));
    if (!file) return 2;
  }
  const auto settings = firmware_test::recognising(package, parts);
  // The braces fill the identity by position, so the order here must follow the order of its
  // fields: several of the values are digests, and two of them swapped would still compile.
  firmware_upgrade::FirmwareIdentity identity{settings.factory_source_sha256, settings.app_sha256, settings.loader_sha256,
                                              settings.mask};
  // These two digests are taken from the fake recorder itself and set for the cable alone; in the
  // other modes they keep their default values.
  if (usb_mode) {
    const auto digests = usb_recorder.digests();
    identity.boot_sha256 = digests.boot_sha256;
    identity.layout_sha256 = digests.layout_sha256;
  }
  // The same identity goes to the firmware service below, so what is recognised here is recognised
  // when the page asks for its preflight. The result is kept to the end: its payload sizes the
  // simulated transfer and is what the received image is compared with.
  const auto inspected = firmware_upgrade::inspect_for_preflight(package_path.string(), false, identity);
  // Two outcomes stop the probe: the inspection itself failed, or it succeeded without yielding a
  // payload. Both checks must come before the payload is used in the next statement.
  if (!inspected || !inspected->inspection.payload) {
    std::fprintf(stderr, "probe: the generated package was not converted\n");
    return 2;
  }
  const uint32_t payload_bytes = static_cast<uint32_t>(inspected->inspection.payload->size());
  vtest::OtaRecorderSetup ota_setup;
  // The recorder asks for its image piece by piece, as a real one does.
  constexpr uint32_t kPieces = 16;
  // The division rounds down, and the last piece takes the remainder so the ranges cover the
  // payload with no gap or overlap. For a payload of 5000 bytes a piece is 312; the first fifteen
  // reach 4680, and the last one starts there and is 320 long.
  const uint32_t piece = payload_bytes / kPieces;
  for (uint32_t i = 0; i < kPieces; ++i)
    ota_setup.ranges.emplace_back(i * piece, i + 1 == kPieces ? payload_bytes - i * piece : piece);
  // Gets the ranges to ask for and the full size, both taken from the converted payload and not
  // from the package file, whose length may differ.
  vtest::SimulatedOtaRecorder ota(ota_setup, payload_bytes);

  vtest::RecorderSimulatorSetup setup;
  setup.firmware = "V1.2";
  setup.wifi_state = "0";  // the hotspot is off: a recorder serving it is busy for an update
  // The same 16 characters the recovery walk types into the key field. That walk first checks
  // without them to see the refusal, then with them. The other modes set no key, and their walks
  // enter none before they verify.
  if (recovery_mode) setup.binding_key = "0123456789abcdef";
  vtest::RecorderSimulator recorder(setup);
  external_recorder::transport::test::use_test_bridge_state();
  auto bridge = std::make_shared<external_recorder::transport::test::FakeBridge>(recorder);
  // One candidate is enough: the walks that connect over Bluetooth wait for a non-empty list and
  // press the first button in it.
  bridge->candidates = {{"AA:11", "KVB-200", -62}};
  // A plain pointer, so the simulated transfer must outlive the bridge's use of it. It does: it is
  // declared earlier in main, and the bridge is uninstalled before main returns.
  bridge->ota = &ota;
  // Installed before the recorder service starts in the block below, so the service finds the
  // simulator on the other side from its first request.
  external_recorder::transport::install_bridge_wire(bridge);
  {
    app::App app(sh, dir);
    // As the program's set-up does: the recorder library and the models live under the workspace.
    local_ai_models::set_data_root(dir);
    // The order from here on is built services, context services, workspace, recorder service,
    // firmware upgrade. Each start-up call that can fail ends the probe with 2 before a window is
    // shown.
    app::register_built_services(app);
    app_context::install_context_services(app);
    auto opened = workspace::Workspace::open(dir);
    if (!opened) {
      std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
      return 2;
    }
    // The workspace is moved into the application here, so the local variable must not be used
    // after this line.
    workspace::router::manage_workspace(app, std::move(*opened));
    if (auto started = app_setup::start_recorder_service(app); !started) {
      std::fprintf(stderr, "probe: %s\n", started.error().message.c_str());
      return 2;
    }
    if (recovery_mode) {
      // The restored service comes from the record in the data directory and is given no identity,
      // which this walk can do without because it chooses no package. The other branch makes a
      // fresh service with the identity. One of the two runs, so the application gets a single
      // firmware service.
      if (auto restored = app_setup::recover_firmware_upgrade_at_startup(app, data.string()); !restored) {
        std::fprintf(stderr, "probe: %s\n", restored.error().message.c_str());
        return 2;
      }
    } else {
      app.state.manage(app_setup::make_firmware_upgrade_service(app, data, identity));
    }
    // Kept in a variable because it is used twice: for the schemes now and for the first window's
    // configuration when the walk starts.
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    (void)app_menu::build_app_menu(app);
    // The page reports what it showed; this callback adds what only the process can see, such as
    // the bytes that arrived and the files left on disk. It holds references to the simulators and
    // the App, so it must not run after the block ends.
    vtest::probe::WalkReport walk_report(sh, out, [&](Json& report) {
      report["written"] = recorder.written();
      // In recovery mode this is the counterpart of the page's record_after_refusal: that one is
      // read after the refused check, this one once the update has been settled.
      report["record_kept"] = std::filesystem::exists(record);
      // Compares the whole payload, so a lost, repeated or misplaced piece makes it false. It
      // tells something about the run mode alone, the one walk that starts an update over
      // Bluetooth.
      report["image_received"] = ota.received() == *inspected->inspection.payload;
      report["ota_problems"] = ota.problems();
      // These entries are missing from the other modes' reports, not false or zero, so a reader of
      // the report must know the mode first.
      if (usb_mode) {
        const auto& flash = usb_recorder.flash();
        const auto app_start = flash.begin() + firmware_usb::kAppRegionStart;
        // Needed beside the image comparison below. The flash starts out holding this very image,
        // so the comparison would be true even if nothing had been written; the count shows that
        // writing took place.
        report["usb_sectors_written"] = usb_recorder.writes;
        report["usb_image_written"] = std::equal(parts.app.begin(), parts.app.end(), app_start);
        report["usb_open_sessions"] = ql_usb_fake_open_sessions();
      }
      const auto controller = app.state.get<external_recorder::RecorderController>();
      // The chain stops at the first missing link, so a controller or service that is not there
      // gives false and is not dereferenced. A false here can therefore mean that there is no
      // service as well as that the fence is down.
      report["fence_on"] = controller && controller->service() && controller->service()->firmware_fence_raised();
    });
    // Commands are tried in order: the walk's own, then this probe's, then the application's. The
    // request is moved only in the last step, so the branches before it can still read its name,
    // arguments and reply. The probe's branches return true to say the command is dealt with, and
    // answer only if there is a reply to resolve.
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (walk_report.handle(r)) return true;
      if (r.name == "probe_record") {
        // The reply is JSON text, so the page receives a real boolean and not a word.
        if (r.reply) r.reply->resolve(std::filesystem::exists(record) ? "true" : "false");
        return true;
      }
      if (r.name == "probe_usb_plug") {
        // The recorder plugged in: one the system keeps from the program, or one it may open.
        auto device = usb_flash_test::bus_device(1001, false);
        // Left out, the argument counts as true. The walk calls this twice, first with false and
        // then with true, so the page sees the same recorder go from refused to allowed.
        device["accessible"] = r.args.value("accessible", true);
        // This replaces the whole bus and does not add to it, so the second call leaves one
        // recorder listed, not two.
        ql_usb_fake_set_bus(Json::array({device}).dump().c_str());
        // The old handler is cleared first, and the recorder is attached again only when it is
        // accessible. One that may not be opened thus has nothing behind it to answer transfers.
        ql_usb_fake_set_io_handler(nullptr, nullptr);
        if (device["accessible"] == true) usb_recorder.attach();
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      if (r.name == "probe_new_firmware") {
        // Sets the simulator's answer to the version request, standing in for the restart into new
        // firmware. The run walk calls it after the image is sent and the recovery walk after the
        // refused check, each just before the check that should succeed. The USB walk does without
        // it, as it writes back the image already there.
        recorder.script("TRLM_BLE&FW", {"TRLM_DEV&FW&V1.3.2"});
        if (r.reply) r.reply->resolve("null");
        return true;
      }
      // Must stay last: the request is given away here, and anything the probe does not claim goes
      // to the same dispatch the application uses.
      return commands::dispatch_command(app, std::move(r));
    });
    // Uses the application's first window configuration at the size and theme from the command
    // line. The walk ends when the page's report has come in or when the time given as the last
    // argument runs out.
    code = vtest::probe::run_walk(
        sh, app_context::initial_window_configs(context).front(), at, [&] { return walk_report.reported(); },
        [&](shell::Window& window) {
          // The package path is set on the page before the walk is evaluated, because the walk
          // reads it from there. Dumping it as JSON gives a quoted and escaped string, so a path
          // with quotes or backslashes still makes a valid script. The recovery walk reads no
          // path, so none is set.
          if (recovery_mode) {
            (void)window.eval(vtest::probe::page_walk(kFirmwareWalk));
          } else if (not_firmware) {
            (void)window.eval("window.__probePackage = " + Json(song_path.string()).dump() + ";");
            (void)window.eval(vtest::probe::page_walk(kNotFirmwareWalk));
          } else if (usb_mode) {
            (void)window.eval("window.__probePackage = " + Json(package_path.string()).dump() + ";");
            (void)window.eval(vtest::probe::page_walk(kUsbWalk));
          } else {
            (void)window.eval("window.__probePackage = " + Json(package_path.string()).dump() + ";");
            (void)window.eval(vtest::probe::page_walk(kRunWalk));
          }
        },
        // Nearly the time its test waits for it (three minutes over the cable, 90 s for the others):
        // a walk of 45 s on a loaded machine gave up well before its test.
        std::chrono::seconds(usb_mode ? 170 : 85));
    // As the application's end: its tasks stop while the objects they reach still stand.
    app.tasks.shutdown();
    // The services go only after the tasks have stopped, and while the bridge, the simulators and
    // the fake recorder, all declared outside this block, still exist for them to reach.
    app.state.clear();
  }
  if (usb_mode) {
    // The App is gone by now, so nothing of it is still using the bus. The handler is removed
    // before main returns, because the fake recorder it was attached for is a local that ends
    // there.
    ql_usb_fake_set_io_handler(nullptr, nullptr);
    ql_usb_fake_reset();
  }
  // The installed wire shares ownership of the fake bridge, which refers to the recorder and the
  // transfer simulator, both locals of main. Taking it out here keeps it from outliving them.
  external_recorder::transport::install_bridge_wire(nullptr);
  return code;
}
