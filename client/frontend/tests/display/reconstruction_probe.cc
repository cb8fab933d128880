// The Recorder view's conversations regrouped from recorder fragments, in the real window:
//
//   frontend_reconstruction_probe <workspace-dir> <out-dir> <width> <height> <light|dark>
//
// The workspace holds one combined conversation of two recorder recordings, one recording waiting
// to be regrouped and one set aside as silent; the recorder's last regrouping waits for a language
// model. The walk reads what the page shows, lists the conversation's recordings, splits it back
// (asked first), restores the silent recording, regroups the waiting one chosen in the library, and
// reports what the page showed and what the workspace then holds to
// <out-dir>/report.json, with the window's pixels at each step in <out-dir>/<step>.png. Exit codes:
// 0 done, 2 start failure, 3 timed out.
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "app_context/application_context.h"
#include "app_context/context_services.h"
#include "app_menu/app_menu.h"
#include "app_runtime/app.h"
#include "app_runtime/built_services.h"
#include "app_setup/external_recorder_services.h"
#include "commands/dispatch.h"
#include "core/json.h"
#include "external_recorder/batches/management_document.h"
#include "external_recorder/transport/bridge_channel.h"
#include "fake_bridge_support.h"
#include "shell/shell.h"
#include "testing/display_probe.h"
#include "testing/recorder_simulator.h"
#include "workspace/router/register.h"
#include "workspace/workspace.h"
#include "workspace/workspace_state.h"
#include "workspace_database/memo_store.h"
#include "app_setup/router_wiring.h"
#include "local_ai_models/storage.h"

namespace {

using namespace std::chrono_literals;
using Json = core::json::Value;

// Everything the walk sees is gathered in r and leaves in one probe_report call at the very end,
// so a step that throws, such as click() on a missing button, skips all later steps. The helpers
// $, until, frame, fits and V are not defined here, and main passes the text through page_walk
// before running it. Order matters: the fragment list is closed before the undo question is
// opened, and the library part waits for conv-1 to be gone, which needs the undo to have gone
// through first.
constexpr const char* kReconstructionWalk = R"JS(
  const shot = async (view) => { await frame(); await V.invoke('probe_view', { view }); };
  (async () => {
    const r = { problems: [] };
    location.hash = '#/recorder';
    await until(() => $('recorder-reconstruction') && !$('view-recorder').hidden);
    r.shown = await until(() => !$('recorder-reconstruction').hidden && document.querySelectorAll('#recorder-conversations li').length === 1 &&
      document.querySelectorAll('#recorder-reconstruction-jobs li').length === 1 &&
      $('recorder-reconstruction-jobs').textContent.includes('·'));
    r.heading = $('recorder-reconstruction-heading').textContent;
    r.jobs = [...document.querySelectorAll('#recorder-reconstruction-jobs li')].map((e) => e.textContent);
    r.conversations = [...document.querySelectorAll('#recorder-conversations li')].map((e) => e.textContent);
    r.models_link = !!document.querySelector('#recorder-reconstruction-jobs a[href="#/models"]');
    r.problems.push(...fits());
    $('recorder-reconstruction').scrollIntoView();
    await shot('reconstruction');
    // The conversation's own recordings, read from the combined recording, each one a way to it.
    document.querySelector('#recorder-conversations button[data-action="fragments"]').click();
    r.fragments_shown = await until(() => document.querySelectorAll('#recorder-conversations .recorder-conversation-fragment').length === 2);
    r.fragments = [...document.querySelectorAll('#recorder-conversations .recorder-conversation-fragment')].map((e) => e.textContent);
    r.fragment_links = [...document.querySelectorAll('#recorder-conversations .recorder-conversation-fragment a')].map((a) => a.getAttribute('href'));
    r.open_link = (document.querySelector('#recorder-conversations a[data-action="open"]') || {}).textContent || '';
    r.problems.push(...fits());
    $('recorder-reconstruction').scrollIntoView();
    await shot('reconstruction-fragments');
    document.querySelector('#recorder-conversations button[data-action="fragments"]').click();
    r.fragments_hidden = await until(() => !document.querySelector('#recorder-conversations .recorder-conversation-fragments'));
    document.querySelector('#recorder-conversations button[data-action="undo"]').click();
    r.asked = await until(() => !!document.querySelector('#recorder-conversations .recorder-conversation-question'));
    r.question = document.querySelector('#recorder-conversations .recorder-conversation-question').textContent;
    r.problems.push(...fits());
    $('recorder-reconstruction').scrollIntoView();
    await shot('reconstruction-undo');
    document.querySelector('#recorder-conversations button[data-action="undo-confirm"]').click();
    r.undone = await until(() => document.querySelectorAll('#recorder-conversations li').length === 0);
    r.undo_status = $('recorder-status').textContent;
    document.querySelector('#recorder-reconstruction-jobs button[data-action="restore"]').click();
    r.restored = await until(() => !document.querySelector('#recorder-reconstruction-jobs button[data-action="restore"]'));
    r.after = [...document.querySelectorAll('#recorder-reconstruction-jobs li')].map((e) => e.textContent);
    r.problems.push(...fits());
    $('recorder-reconstruction').scrollIntoView();
    await shot('reconstruction-after');
    // Regrouping by hand: the recording chosen in the library goes to the program as a selection.
    location.hash = '#/library';
    await until(() => !!document.querySelector('#recordings li[data-id="wait-1"] .memo-check') &&
      !document.querySelector('#recordings li[data-id="conv-1"]'));
    document.querySelector('#recordings li[data-id="wait-1"] .memo-check').click();
    // The split conversation went to the Trash, and the library no longer lists it.
    r.library_titles = [...document.querySelectorAll('#recordings li .memo-title')].map((e) => e.textContent);
    r.regroup_offered = await until(() => !!$('library-regroup') && !$('library-regroup').hidden && !$('library-regroup').disabled);
    r.regroup_label = $('library-regroup').textContent;
    r.problems.push(...fits());
    await shot('library-regroup');
    $('library-regroup').click();
    // The answer stays in sight beside the selection it belongs to.
    r.regroup_started = await until(() => $('library-regroup-state').getClientRects().length > 0 && $('library-regroup-state').dataset.state === 'ok');
    r.regroup_state = $('library-regroup-state').textContent;
    r.problems.push(...fits());
    await shot('library-regroup-started');
    location.hash = '#/recorder';
    r.regrouped = await until(() => !!document.querySelector('#recorder-reconstruction-jobs li[data-status="completed"]'));
    await V.invoke('probe_report', r);
  })();
)JS";

// Builds one stored recording from shared defaults plus the caller's fields. The device id AA:11
// and folder F are the same ones the seeded job uses in seed_reconstruction, so a change here has
// to be made there too.
Json reconstruction_memo(const std::string& id, const std::string& title, Json extra) {
  Json memo{{"id", id},          {"title", title},          {"status", "ready"},      {"recorder_device_id", "AA:11"},
            {"folder_id", "F"},  {"revision", 1},            {"deleted_at", nullptr},  {"segments", Json::array()},
            {"asr_complete", true}};
  // The overlay is by top-level key: a key in extra replaces the default of that name or is added,
  // and nested objects are replaced whole, not merged. For conv-1 the nine defaults gain five new
  // keys, giving fourteen.
  for (auto& [key, value] : extra.items()) memo[key] = value;
  return memo;
}

// The workspace and the recorder's stored state the walk starts from.
bool seed_reconstruction(workspace::WorkspaceState& ws, external_recorder::batches::ManagementDocument& document) {
  // The records refer to each other by id and must agree. conv-1 names frag-1 and frag-2 in both
  // merge_sources and original_ids, and each fragment points back through merged_into and
  // merged_id. Its run_key rk is also the run_key of the job stored below. The walk looks up
  // conv-1 and wait-1 literally, and expects exactly two fragments under the conversation.
  const std::vector<Json> memos = {
      reconstruction_memo("conv-1", "Standup + 1 more",
                          {{"merged", true},
                           {"merge_sources", Json::array({Json{{"memo_id", "frag-1"}, {"title", "Standup"}, {"source_index", 0}},
                                                          Json{{"memo_id", "frag-2"}, {"title", "Standup, later"}, {"source_index", 1}}})},
                           {"recorder_reconstruction_intent", {{"enabled", true}}},
                           {"speaker_diarization", {{"state", "complete"}}},
                           {"recorder_reconstruction",
                            {{"state", "grouped"}, {"run_key", "rk"}, {"group_id", "rk:g0"},
                             {"original_ids", Json::array({"frag-1", "frag-2"})}}}}),
      reconstruction_memo("frag-1", "Standup",
                          {{"recorder_reconstruction_intent", {{"enabled", true}}},
                           {"merged_into", Json::array({"conv-1"})},
                           {"recorder_reconstruction", {{"state", "grouped"}, {"merged_id", "conv-1"}}}}),
      reconstruction_memo("frag-2", "Standup, later",
                          {{"recorder_reconstruction_intent", {{"enabled", true}}},
                           {"merged_into", Json::array({"conv-1"})},
                           {"recorder_reconstruction", {{"state", "grouped"}, {"merged_id", "conv-1"}}}}),
      // Held back from the recorder's own background passes, as after a stopped run: the walk's
      // seeded job stays as seeded until the page regroups the recording by hand, which lifts the hold.
      reconstruction_memo("wait-1", "Call",
                          {{"recorder_reconstruction_intent", {{"enabled", true}}},
                           {"recorder_reconstruction", {{"state", "pending"}, {"retry_blocked", true}}}}),
      reconstruction_memo("quiet-1", "Pocket noise",
                          {{"recorder_silence", {{"state", "filtered"}, {"checked_at", "2026-12-27T10:00:00Z"}}},
                           {"recorder_reconstruction", {{"state", "pending"}}}}),
  };
  {
    // The inner block ends the guard's life, and with it the hold on the writer, before the
    // recorder's document is updated.
    auto guard = workspace_database::lock_writer_checked(ws.writer());
    if (!guard) return false;
    // The first save that fails ends the seeding with false, before the recorder's document is
    // touched. main then reports a start failure.
    for (const Json& memo : memos)
      if (!storage::save_memo(guard->connection(), memo)) return false;
  }
  // The lambda edits the document in place through d. What it returns is just the callback's own
  // result.
  auto stored = document.update([](Json& d) -> core::Result<Json> {
    // Assigning the whole key replaces whatever jobs were stored, leaving one entry under AA:11;
    // the walk waits for exactly one job in the list. The counts are written by hand and not
    // derived from the recordings above: group_count 1 goes with conv-1 and pending_count 1 with
    // wait-1. Adding a recording to the seed therefore means adjusting them here.
    d["reconstruction"] = Json{{"AA:11",
                                {{"device_id", "AA:11"},
                                 {"run_key", "rk"},
                                 {"status", "waiting_for_model"},
                                 {"folder_id", "F"},
                                 {"error", nullptr},
                                 {"group_count", 1},
                                 {"unqualified_count", 1},
                                 {"pending_count", 1},
                                 {"empty_count", 0},
                                 {"failed_count", 0},
                                 {"groups", Json::array()},
                                 {"decisions", Json::array()},
                                 {"retry_blocked", false}}}};
    return Json(nullptr);
  });
  // Both stores have been written only if this holds too, since every failed memo save returned
  // earlier.
  return stored.has_value();
}

// What the workspace holds after the walk.
Json workspace_after(workspace::WorkspaceState& ws) {
  // Starts as an empty object, so a writer that cannot be locked shows up in the report as an
  // empty workspace and not as an error.
  Json out = Json::object();
  auto guard = workspace_database::lock_writer_checked(ws.writer());
  if (!guard) return out;
  // Four of the five seeded recordings are read back; frag-2 does not appear in the report.
  for (const char* id : {"conv-1", "frag-1", "quiet-1", "wait-1"}) {
    auto memo = storage::load_memo(guard->connection(), id);
    // The first star unwraps the load's result, the second the record inside it. An id whose load
    // failed and an id with no record are both left out, so a missing key in the report can mean
    // either.
    if (memo && *memo) out[id] = **memo;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // Six counts the program's own name plus the five arguments.
  if (argc != 6) {
    std::fprintf(stderr, "usage: frontend_reconstruction_probe <workspace-dir> <out-dir> <width> <height> <light|dark>\n");
    return 2;
  }
  const std::string walk = vtest::probe::page_walk(kReconstructionWalk);
  const std::filesystem::path dir = argv[1];
  const std::filesystem::path out = argv[2];
  // std::atoi gives 0 for text that is no number, so the sizes must be passed as plain decimals,
  // such as 1280 and 800.
  const vtest::probe::WalkWindow at{std::atoi(argv[3]), std::atoi(argv[4]), argv[5]};
  auto created = vtest::probe::create_shell();
  if (!created) return 2;
  auto& sh = *created;
  // Stays at the start-failure code until run_walk's result replaces it.
  int code = 2;

  // A recorder nearby that nobody connects: the recorder service runs as at launch.
  vtest::RecorderSimulatorSetup setup;
  // The simulator, the bridge and the shell are declared outside the block below, so they outlive
  // the App that is built inside it.
  vtest::RecorderSimulator recorder(setup);
  external_recorder::transport::test::use_test_bridge_state();
  auto bridge = std::make_shared<external_recorder::transport::test::FakeBridge>(recorder);
  // The fake bridge has to be in place before start_recorder_service runs, so that the service
  // meets the simulator from its start.
  external_recorder::transport::install_bridge_wire(bridge);
  {
    app::App app(sh, dir);
    // As the program's set-up does: the recorder library and the models live under the workspace.
    local_ai_models::set_data_root(dir);
    app::register_built_services(app);
    app_context::install_context_services(app);
    auto opened = workspace::Workspace::open(dir);
    if (!opened) {
      std::fprintf(stderr, "probe: %s\n", opened.error().message().c_str());
      return 2;
    }
    // The opened workspace is moved into the app here. The handle that comes back serves the
    // seeding and, later, the report.
    auto ws = workspace::router::manage_workspace(app, std::move(*opened));
    if (auto started = app_setup::start_recorder_service(app); !started) {
      std::fprintf(stderr, "probe: %s\n", started.error().message.c_str());
      return 2;
    }
    auto document = app.state.get<external_recorder::batches::ManagementDocument>();
    // Polls for up to 500 × 10 ms, about 5 s, until peek yields a value. A null document ends the
    // loop at once. Running out of tries is not an error by itself: the seeding below is still
    // attempted and its result decides.
    for (int i = 0; i < 500 && document && !document->peek([](const Json& d) { return d; }); ++i)
      std::this_thread::sleep_for(10ms);
    // The null check comes first, so the document is dereferenced only when there is one.
    if (!document || !seed_reconstruction(*ws, *document)) {
      std::fprintf(stderr, "probe: the workspace could not be prepared\n");
      return 2;
    }
    const auto context = app_context::build_application_context(app_context::builtin_asset_handle());
    app_context::install_schemes(app, context);
    (void)app_menu::build_app_menu(app);
    // The callback adds the stored recordings to the walk's report, reading them through ws while
    // the app still stands.
    vtest::probe::WalkReport walk_report(sh, out, [&](Json& report) { report["workspace"] = workspace_after(*ws); });
    // Each command from the page is offered to the report first, which takes the walk's own calls.
    // The request is moved into the program's dispatch only after handle has declined it, so
    // handle still sees it whole.
    sh.set_command_handler([&](shell::CommandRequest r) {
      if (walk_report.handle(r)) return true;
      return commands::dispatch_command(app, std::move(r));
    });
    // Opens the program's first configured window at the requested size and theme. The eval result
    // is dropped because the walk is asynchronous: its outcome arrives later as a command, and
    // reported() tells run_walk about it.
    code = vtest::probe::run_walk(
        sh, app_context::initial_window_configs(context).front(), at, [&] { return walk_report.reported(); },
        [&](shell::Window& window) { (void)window.eval(walk); });
    // As the application's end: its tasks stop while the objects they reach still stand.
    app.tasks.shutdown();
    app.state.clear();
  }
  // Runs after the block has destroyed the App, so the bridge is not taken away from a service
  // still using it.
  external_recorder::transport::install_bridge_wire(nullptr);
  return code;
}
