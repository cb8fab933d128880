#pragma once
// What the front-end benchmarks share: the private X server, and one run of the front end's
// display probe (FRONTEND_VIEWS_PROBE) in a home of its own, its report read back.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench_support.h"
#include "core/json.h"
#include "testing/child.h"
#include "testing/xvfb.h"

namespace bench {

// The X server the probes show their window on; nothing when Xvfb cannot start.
inline vtest::XServer* display_server() {
  static std::unique_ptr<vtest::XServer> s = vtest::XServer::start();
  return s.get();
}

// The probe over `workspace` in a 1280x800 light window, in `mode` with `extra` arguments after
// it and `env` beside the display's; answers its report (text and stderr in `failure` when it
// left none that reads as an object).
struct ProbeReport {
  core::json::Value report;
  std::string failure;
};
inline ProbeReport run_views_probe(const std::filesystem::path& workspace, const std::string& mode,
                                   const std::vector<std::string>& extra = {}, const std::vector<std::string>& env = {},
                                   std::chrono::milliseconds timeout = std::chrono::milliseconds(120'000)) {
  TempFolder out;
  vtest::RunOptions o;
  o.timeout = timeout;
  o.env = vtest::display_child_env(display_server()->display());
  o.env.push_back("HOME=" + out.path().string());
  o.env.push_back("XDG_RUNTIME_DIR=" + out.path().string());
  o.env.push_back("XDG_DATA_HOME=" + (out.path() / "share").string());
  o.env.insert(o.env.end(), env.begin(), env.end());
  std::vector<std::string> args{workspace.string(), out.path().string(), "1280", "800", "light", mode};
  args.insert(args.end(), extra.begin(), extra.end());
  auto run = vtest::run(FRONTEND_VIEWS_PROBE, args, o);
  check(run, "run the probe");
  std::ifstream in(out.path() / "report.json");
  std::stringstream text;
  text << in.rdbuf();
  auto report = core::json::parse(text.str());
  if (!report || !report->is_object()) return {core::json::Value::object(), text.str() + run->err};
  return {std::move(*report), text.str() + run->err};
}

}  // namespace bench
