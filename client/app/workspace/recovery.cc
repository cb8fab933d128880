#include "workspace/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "core/digest.h"
#include "core/fs.h"
#include "core/journal.h"
#include "core/owned_file.h"
#include "processing_status/busy_status.h"
#include "workspace_database/auto_processing_state.h"
#include "workspace_database/memo_list_views.h"
#include "workspace_database/record_store.h"

namespace workspace {

namespace {

using core::json::member;
using core::json::Value;

using core::json::is_true;

using core::json::text_is;

bool text_among(const Value& v, std::initializer_list<std::string_view> texts) {
  for (auto t : texts) {
    if (text_is(v, t)) return true;
  }
  return false;
}

}  // namespace

bool may_need_recovery(const Value& status) {
  return text_is(status, "cancelled") || (status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>()));
}

std::optional<RecoveryPlan> plan_recovery(const Value& meta) {
  const Value& status = member(meta, "status");
  const bool busy = status.is_string() && pipeline::is_busy_status(status.get_ref<const std::string&>());
  const Value& diarization = member(meta, "speaker_diarization");
  const bool stopped = is_true(member(meta, "processing_stopped"));
  const bool live = member(meta, "deleted_at").is_null();

  const bool reopen = text_is(status, "cancelled") && stopped && live && auto_processing_state_text(meta);
  const bool resume_when_ready = busy && is_true(member(meta, "asr_complete")) && !stopped && live &&
                                 is_true(member(diarization, "resume_when_ready")) &&
                                 text_among(member(diarization, "state"), {"pending", "running", "waiting-model"});
  const bool merged_speakers_pending = !resume_when_ready && busy && is_true(member(meta, "merged")) &&
                                       is_true(member(member(meta, "recorder_reconstruction_intent"), "enabled")) &&
                                       !text_is(member(diarization, "state"), "complete");
  const bool restart_interrupted = !resume_when_ready && !merged_speakers_pending && (busy || reopen);
  if (!resume_when_ready && !merged_speakers_pending && !restart_interrupted) return std::nullopt;

  RecoveryPlan plan;
  plan.busy = busy;
  plan.decision.was_active = busy;
  plan.decision.interrupted_generation_id = member(member(meta, "generation"), "id");
  plan.decision.resume_when_ready = resume_when_ready;
  plan.decision.merged_speakers_pending = merged_speakers_pending;
  plan.decision.restart_interrupted = restart_interrupted;
  return plan;
}

namespace {

// The file holds one header line, "held-states 1 <length> <sha256>", the JSON list it describes and
// zeros up to its reserved size. It is written in place, never replaced, because a replacement
// needs new space on the disk that is full; the digest tells a write cut short from a whole one.
constexpr std::string_view kHeldStatesMagic = "held-states 1 ";

std::filesystem::path held_states_path(const std::filesystem::path& dir) { return dir / kHeldStatesFileName; }

// The name the journal gives the file when it is set aside.
constexpr std::string_view kHeldStatesRole = "held-states";

// Only into the file the program reserved: never through a link or into another name of a file.
core::Status write_in_place(const std::filesystem::path& path, std::string_view bytes) {
  core::fs::UniqueFd fd = TRY(core::fs::open_owned_file(path, O_WRONLY));
  std::string block(bytes);
  block.resize(kHeldStatesBytes, '\0');
  size_t done = 0;
  while (done < block.size()) {
    const ssize_t n = ::pwrite(fd.get(), block.data() + done, block.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return core::fail(core::os_error_text(n < 0 ? errno : EIO));
    done += static_cast<size_t>(n);
  }
  if (::fdatasync(fd.get()) != 0) return core::fail(core::os_error_text(errno));
  return {};
}

// The top-level members the held state sets to another value than the stored memo has.
Value changed_members(const Value& stored, const Value& held) {
  Value members = Value::object();
  if (!held.is_object()) return members;
  for (auto it = held.begin(); it != held.end(); ++it)
    if (it.key() != "updated_at" && member(stored, it.key()) != it.value()) members[it.key()] = it.value();
  return members;
}

std::optional<Value> read_held_states(const std::filesystem::path& dir) {
  // A file that is not the one reserved is set aside, and the reservation makes a fresh one.
  auto bytes = core::fs::read_owned_file_or_set_aside(held_states_path(dir), kHeldStatesRole, kHeldStatesBytes);
  if (!bytes || !std::string_view(*bytes).starts_with(kHeldStatesMagic)) return std::nullopt;
  const std::string_view text(*bytes);
  const size_t end = text.find('\n');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view header = text.substr(kHeldStatesMagic.size(), end - kHeldStatesMagic.size());
  const size_t space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  size_t length = 0;
  for (char c : header.substr(0, space)) {
    if (c < '0' || c > '9' || length > kHeldStatesBytes) return std::nullopt;
    length = length * 10 + static_cast<size_t>(c - '0');
  }
  if (length > text.size() - end - 1) return std::nullopt;
  const std::string_view body = text.substr(end + 1, length);
  if (core::sha256_hex(body) != header.substr(space + 1)) return std::nullopt;
  auto parsed = core::json::parse(body);
  if (!parsed || !parsed->is_array()) return std::nullopt;
  return std::move(*parsed);
}

}  // namespace

void reserve_held_states(const std::filesystem::path& dir) {
  const auto path = held_states_path(dir);
  if (auto fd = core::fs::open_owned_file(path, O_RDONLY)) {
    struct stat st {};
    if (::fstat(fd->get(), &st) == 0 && static_cast<uint64_t>(st.st_size) == kHeldStatesBytes) return;
  } else if (core::fs::is_owned_file_refusal(fd.error())) {
    (void)core::fs::set_aside(path, fd.error().reason_code, kHeldStatesRole);
  }
  (void)core::fs::atomic_replace(path, std::string(kHeldStatesBytes, '\0'));
}

core::Status record_held_states(const std::filesystem::path& dir, const std::vector<HeldState>& states) {
  Value list = Value::array();
  std::string body = "[]";
  for (const HeldState& state : states) {
    list.push_back(Value{{"memo_id", state.memo_id},
                         {"base_updated_at", state.base_updated_at},
                         {"members", changed_members(state.stored, state.held)}});
    std::string longer = core::json::write_compact(list);
    // Room for the header line beside the list; a state that does not fit is left out.
    if (longer.size() + 128 > kHeldStatesBytes) {
      list.erase(list.size() - 1);
      continue;
    }
    body = std::move(longer);
  }
  std::string bytes(kHeldStatesMagic);
  bytes += std::to_string(body.size()) + " " + core::sha256_hex(body) + "\n" + body;
  return write_in_place(held_states_path(dir), bytes);
}

core::Status apply_held_states(storage::Connection& writer, const std::filesystem::path& dir) {
  if (const auto states = read_held_states(dir)) {
    for (const Value& state : *states) {
      const auto id = core::json::as_string(member(state, "memo_id"));
      const Value& members = member(state, "members");
      if (!id || !members.is_object() || members.empty()) continue;
      auto memo = workspace_database::load_record(writer, "memo", *id);
      if (!memo) continue;  // gone since
      // Only on the memo the state was made from: a write made since by anyone else stands.
      const Value& base = member(state, "base_updated_at");
      const Value& stored = member(*memo, "updated_at");
      if (!(stored == base || (base == Value("") && !stored.is_string()))) continue;
      for (auto it = members.begin(); it != members.end(); ++it) (*memo)[it.key()] = it.value();
      TRY(workspace_database::save_record(writer, "memo", *memo));
    }
    // Applied once; a list that cannot be emptied now finds its memos changed at the next open.
    (void)write_in_place(held_states_path(dir), "");
  }
  reserve_held_states(dir);
  return {};
}

core::Status recover_interrupted_processing(storage::Connection& writer, const core::Clock& clock) {
  // Only a busy or a cancelled memo can need a decision, and most memos are neither.
  auto rows = TRY(storage::list_memo_rows_where(writer, "status", may_need_recovery));
  for (const auto& row : rows) {
    auto plan = plan_recovery(row.meta);
    if (!plan) continue;
    const std::string memo_id = workspace_database::record_id_of(row);
    auto written = TRY(storage::recover_interrupted_memo(writer, memo_id, plan->decision, clock));
    if (!written) continue;  // gone or purging meanwhile
    const auto& action = plan->decision.action;
    if (!plan->busy && !action) continue;
    nlohmann::json fields = {
        {"memo_id", memo_id},
        {"task_id", plan->decision.interrupted_generation_id},
        {"stage", "recovery"},
        {"outcome", "applied"},
        {"reason_code", plan->busy ? "restart_interrupted" : "previous_stop_reopened"},
        {"revision", member(*written, "revision")},
        {"committed", true},
    };
    if (action) {
      fields["action"] = *action;
      fields["status"] = member(*written, "status");
    }
    runtime_journal::record("chain", "recovery_applied", std::move(fields));
  }
  return {};
}

}  // namespace workspace
