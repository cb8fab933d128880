#pragma once
// The record-source-lost walk of the views probe: a recording of the default microphone and the
// system audio, whose microphone (the private audio server's pipe source) is unloaded and loaded
// again meanwhile. The probe plays the person's hands at the sound system: "probe_microphone"
// unloads the source or loads it again and feeds it a tone.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>

#include "core/json.h"
#include "testing/child.h"
#include "testing/pulse_server.h"

namespace source_lost_walk {

constexpr const char* kWalk = R"JS((() => {
  const V = window.__VESPERLYN__;
  if (!V || window.__sourceLost || document.readyState !== 'complete' || !document.querySelector('.nav a')) return;
  window.__sourceLost = true;
  const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (done, ms) => {
    const end = Date.now() + ms * (window.__waitScale || 1);
    while (Date.now() < end) { if (done()) return true; await sleep(100); }
    return done();
  };
  const stateText = () => { const s = document.getElementById('record-state'); return s && !s.hidden ? s.textContent : ''; };
  const lost = () => document.getElementById('record-source-lost');
  const lostText = () => (lost() && !lost().hidden ? lost().textContent : '');
  (async () => {
    const report = {};
    await V.invoke('probe_microphone', { present: true, fresh: false });
    location.hash = '#/record';
    const view = document.getElementById('view-record');
    await until(() => document.getElementById('record-mic'), 20000);
    const mic = document.getElementById('record-mic');
    // The list holds "default" and "off" from the first paint: the start waits for the recorder's
    // own device list, which names the microphone.
    const listed = () => [...mic.options].some((o) => o.value !== 'default' && o.value !== 'off');
    await until(() => listed() || stateText(), 20000);
    mic.value = 'default';
    mic.dispatchEvent(new Event('change'));
    const sys = document.getElementById('record-system');
    sys.checked = true;
    sys.dispatchEvent(new Event('change'));
    document.getElementById('record-start').click();
    report.recording = await until(() => view.dataset.phase === 'recording' && document.getElementById('record-elapsed').textContent !== '0:00' || stateText(), 30000);
    report.before = lostText();
    await sleep(1000);
    await V.invoke('probe_microphone', { present: false });
    report.said = await until(() => lostText() !== '' || view.dataset.phase !== 'recording', 30000);
    report.lost_text = lostText();
    report.lost_phase = view.dataset.phase;
    report.lost_state = stateText();
    await sleep(1500);
    report.still_said = lostText() !== '' && view.dataset.phase === 'recording';
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
    report.problems = window.__walkTools ? window.__walkTools.problemsOf(view) : [];
    await V.invoke('probe_view', { view: 'record-source-lost' });
    await V.invoke('probe_microphone', { present: true, fresh: true });
    report.back = await until(() => lostText() === '' || view.dataset.phase !== 'recording', 30000);
    report.back_phase = view.dataset.phase;
    // A while with the microphone back, then the stop saves the recording and opens it.
    await sleep(2500);
    document.getElementById('record-stop').click();
    report.opened = await until(() => location.hash.startsWith('#/memo/'), 30000);
    report.hash = location.hash;
    report.stop_state = stateText();
    await V.invoke('probe_report', report);
  })().catch((e) => V.invoke('probe_report', { error: String(e && e.stack ? e.stack : e) }));
})();)JS";

// The private audio server the probe was started on (PULSE_SERVER "unix:<folder>/native").
inline std::filesystem::path server_folder() {
  const char* address = std::getenv("PULSE_SERVER");
  const std::string a = address ? address : "";
  if (!a.starts_with("unix:")) return {};
  return std::filesystem::path(a.substr(5)).parent_path();
}

inline std::string pactl(const std::vector<std::string>& args) {
  vtest::RunOptions o;
  o.env = {"PATH=/usr/bin:/bin", std::string("PULSE_SERVER=") + (std::getenv("PULSE_SERVER") ? std::getenv("PULSE_SERVER") : ""),
           "HOME=" + server_folder().string()};
  auto r = vtest::run("/usr/bin/pactl", args, o);
  if (!r) return "pactl did not run";
  if (r->exit_code != 0) return r->err.empty() ? "pactl failed" : r->err;
  return "";
}

// "probe_microphone": {"present": false} unloads the pipe source (its feed stops first, so no
// write meets a closed pipe); {"present": true, "fresh": true} loads it again as the server had it,
// and "present" alone feeds the one there is. The error text, "" when done.
inline std::string microphone(const core::json::Value& args, std::unique_ptr<vtest::MicrophoneFeed>& feed) {
  const std::filesystem::path dir = server_folder();
  if (dir.empty()) return "no private audio server";
  if (!args.value("present", false)) {
    feed.reset();
    vtest::RunOptions o;
    o.env = {"PATH=/usr/bin:/bin", std::string("PULSE_SERVER=") + std::getenv("PULSE_SERVER"), "HOME=" + dir.string()};
    auto listed = vtest::run("/usr/bin/pactl", {"list", "short", "modules"}, o);
    if (!listed || listed->exit_code != 0) return "the modules could not be listed";
    std::istringstream in(listed->out);
    for (std::string line; std::getline(in, line);)
      if (line.find("module-pipe-source") != std::string::npos) return pactl({"unload-module", line.substr(0, line.find('\t'))});
    return "no pipe source";
  }
  if (args.value("fresh", false)) {
    if (auto e = pactl({"load-module", "module-pipe-source", "source_name=mic", "file=" + (dir / "mic.fifo").string(),
                        "format=float32le", "rate=48000", "channels=2"});
        !e.empty())
      return e;
  }
  feed = std::make_unique<vtest::MicrophoneFeed>(dir / "mic.fifo", vtest::tone(440.0, 0.4));
  return feed->ok() ? "" : "the microphone could not be fed";
}

}  // namespace source_lost_walk
