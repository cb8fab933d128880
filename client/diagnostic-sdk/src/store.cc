#include "diagnostic_sdk/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "core/digest.h"
#include "core/unicode.h"
#include "core/uuid.h"

namespace diagnostic_sdk::store {
namespace {

core::Error store_error(std::string code) { return core::Error(code, code); }
core::Error store_error(const std::string& code, int err) {
  return core::Error(code + ": " + core::os_error_text(err), code);
}
core::Error store_error(const std::string& code, const std::error_code& ec) {
  return core::Error(code + ": " + ec.message(), code);
}

}  // namespace

core::Status reject_symlink_components(const stdfs::path& path) {
  stdfs::path prefix;
  bool first = true;
  for (const auto& part : path) {
    const std::string name = part.native();
    if (name == "..") return std::unexpected(store_error("path_traversal"));
    if (name.empty() || (name == "." && !first)) continue;
    prefix /= part;
    first = false;
    struct stat st {};
    if (::lstat(prefix.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) return std::unexpected(store_error("symlink_rejected"));
  }
  return {};
}

core::Status private_dir(const stdfs::path& path) {
  TRY(reject_symlink_components(path));
  std::error_code ec;
  stdfs::create_directories(path, ec);
  if (ec) return std::unexpected(store_error("create_dir_failed", ec));
  ::chmod(path.c_str(), 0700);
  return {};
}

std::optional<Json> read_json(const stdfs::path& path, bool refuse_repeated_keys) {
  if (!reject_symlink_components(path)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kJsonFileLimit)
    return std::nullopt;
  auto bytes = core::fs::read_file(path, kJsonFileLimit, /*follow_symlinks=*/false);
  if (!bytes) return std::nullopt;
  core::json::ParseOptions options;
  options.refuse_duplicates = refuse_repeated_keys;
  auto value = core::json::parse(*bytes, options);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::string json_file_text(const Json& value) { return core::json::write_pretty(value); }

core::Status write_json_atomic(const stdfs::path& path, const Json& value) {
  const stdfs::path parent = path.parent_path();
  if (parent.empty() || !path.has_filename()) return std::unexpected(store_error("json_parent_missing"));
  TRY(private_dir(parent));
  const std::string file_name = path.filename().native();
  const std::string stem = core::unicode::is_valid_utf8(file_name) ? file_name : "state";
  const stdfs::path temp = parent / fmt::format(".{}.{}.{}.tmp", stem, ::getpid(), core::new_uuid_v4());
  std::string text;
  text.reserve(128);
  try {
    text = json_file_text(value);
  } catch (const std::exception& e) {
    return core::fail(e.what(), "json_write_failed");
  }
  core::fs::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(store_error("write_failed", errno));
  auto give_up = [&](core::Error e) -> core::Status {
    fd.reset();
    ::unlink(temp.c_str());
    return std::unexpected(std::move(e));
  };
  if (auto w = core::fs::write_all(fd.get(), text); !w) return give_up(w.error());
  if (::fdatasync(fd.get()) != 0) return give_up(core::os_error(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(store_error("atomic_replace_failed"));
  core::fs::UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir || ::fsync(dir.get()) != 0) return std::unexpected(store_error("directory_sync_failed"));
  return {};
}

bool regular_file(const stdfs::path& path, uint64_t max_bytes) {
  if (!reject_symlink_components(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= max_bytes;
}

uint64_t directory_bytes(const stdfs::path& dir, int depth) {
  if (depth > 4) return 0;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) return 0;
  uint64_t total = 0;
  auto add = [&](uint64_t n) { total = n > UINT64_MAX - total ? UINT64_MAX : total + n; };
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode))
      add(directory_bytes(it->path(), depth + 1));
    else if (!S_ISLNK(st.st_mode))
      add(static_cast<uint64_t>(st.st_size));
  }
  return total;
}

std::optional<std::string> sha256_file(const stdfs::path& path) {
  auto digest = core::sha256_file_hex(path);
  if (!digest) return std::nullopt;
  return std::move(*digest);
}

bool valid_report_id(std::string_view text) {
  const auto canonical = core::canonical_uuid(text);
  return canonical && *canonical == text;
}

bool valid_session_id(std::string_view text) {
  if (text.size() != 25) return false;
  for (char c : text)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return model::clean_id(text).has_value();
}

bool valid_extension(std::string_view text) {
  static constexpr std::string_view kExtensions[] = {"mp3", "wav", "m4a", "aac",  "ogg",  "wma",  "mp4",
                                                     "mov", "mkv", "bin", "flac", "opus", "aiff", "webm"};
  return std::find(std::begin(kExtensions), std::end(kExtensions), text) != std::end(kExtensions);
}

bool valid_local_filename(std::string_view report_id, std::string_view name) {
  if (!valid_report_id(report_id) || name.size() > 240 || name.find("..") != std::string_view::npos) return false;
  if (!name.ends_with(fmt::format("_{}.zip", report_id))) return false;
  for (char32_t c : core::unicode::decode_utf8(name))
    if (!core::unicode::is_alphanumeric(c) && c != U'.' && c != U'_' && c != U'-') return false;
  return core::unicode::is_valid_utf8(name);
}

std::string content_key(std::string_view sha256, std::string_view extension) {
  return fmt::format("diagnostics/v1/content/audio/{}/{}/audio.{}", sha256.substr(0, 2), sha256, extension);
}

// ---- queue ----

QueueEntry QueueEntry::pending(std::string report_id, std::string session_id, std::string trigger) {
  QueueEntry e;
  e.report_id = std::move(report_id);
  e.session_id = std::move(session_id);
  e.trigger = std::move(trigger);
  e.created_at = model::now_rfc3339();
  return e;
}

namespace {
Json opt_text(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

constexpr const char* kEntryKeys[] = {
    "report_id", "session_id", "trigger",    "created_at",  "covered_start", "covered_end",
    "first_seq", "last_seq",   "chain_complete", "previous_report_id", "attempts", "next_retry_at",
    "local_state", "local_file", "cos_state", "cos_prefix", "uploaded_at", "last_error"};

core::Error unreadable(const std::string& what) { return core::Error("queue entry unreadable: " + what, "queue_unreadable"); }
}  // namespace

Json QueueEntry::to_json() const {
  Json v = Json::object();
  v["report_id"] = report_id;
  v["session_id"] = session_id;
  v["trigger"] = trigger;
  v["created_at"] = created_at;
  v["covered_start"] = opt_text(covered_start);
  v["covered_end"] = opt_text(covered_end);
  v["first_seq"] = first_seq;
  v["last_seq"] = last_seq;
  v["chain_complete"] = chain_complete;
  v["previous_report_id"] = opt_text(previous_report_id);
  v["attempts"] = attempts;
  v["next_retry_at"] = next_retry_at;
  v["local_state"] = local_state;
  v["local_file"] = opt_text(local_file);
  v["cos_state"] = cos_state;
  v["cos_prefix"] = opt_text(cos_prefix);
  v["uploaded_at"] = opt_text(uploaded_at);
  v["last_error"] = opt_text(last_error);
  return v;
}

core::Result<QueueEntry> QueueEntry::from_json(const Json& in) {
  // The array form lists the 18 values in declared order.
  Json v = Json::object();
  if (in.is_array()) {
    if (in.size() != 18) return std::unexpected(unreadable("array length"));
    for (size_t i = 0; i < 18; ++i) v[kEntryKeys[i]] = in[i];
  } else if (in.is_object()) {
    v = in;
  } else {
    return std::unexpected(unreadable("not an object"));
  }
  auto text = [&](const char* key) -> core::Result<std::string> {
    const auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return std::unexpected(unreadable(key));
    return it->get<std::string>();
  };
  auto opt = [&](const char* key) -> core::Result<std::optional<std::string>> {
    const auto it = v.find(key);
    if (it == v.end() || it->is_null()) return std::optional<std::string>();
    if (!it->is_string()) return std::unexpected(unreadable(key));
    return std::optional<std::string>(it->get<std::string>());
  };
  auto unsigned_or_zero = [&](const char* key) -> core::Result<uint64_t> {
    const auto it = v.find(key);
    if (it == v.end()) return uint64_t{0};
    const auto n = core::json::as_unsigned(*it);
    if (!n) return std::unexpected(unreadable(key));
    return *n;
  };
  QueueEntry e;
  e.report_id = TRY(text("report_id"));
  e.session_id = TRY(text("session_id"));
  e.trigger = TRY(text("trigger"));
  e.created_at = TRY(text("created_at"));
  e.covered_start = TRY(opt("covered_start"));
  e.covered_end = TRY(opt("covered_end"));
  e.first_seq = TRY(unsigned_or_zero("first_seq"));
  e.last_seq = TRY(unsigned_or_zero("last_seq"));
  if (const auto it = v.find("chain_complete"); it != v.end()) {
    if (!it->is_boolean()) return std::unexpected(unreadable("chain_complete"));
    e.chain_complete = it->get<bool>();
  }
  e.previous_report_id = TRY(opt("previous_report_id"));
  {
    const auto it = v.find("attempts");
    if (it == v.end()) return std::unexpected(unreadable("attempts"));
    const auto n = core::json::as_unsigned(*it);
    if (!n || *n > UINT32_MAX) return std::unexpected(unreadable("attempts"));
    e.attempts = static_cast<uint32_t>(*n);
  }
  {
    const auto it = v.find("next_retry_at");
    if (it == v.end() || !it->is_number_integer()) return std::unexpected(unreadable("next_retry_at"));
    if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected(unreadable("next_retry_at"));
    e.next_retry_at = it->get<int64_t>();
  }
  e.local_state = TRY(text("local_state"));
  e.local_file = TRY(opt("local_file"));
  e.cos_state = TRY(text("cos_state"));
  e.cos_prefix = TRY(opt("cos_prefix"));
  e.uploaded_at = TRY(opt("uploaded_at"));
  e.last_error = TRY(opt("last_error"));
  return e;
}

bool QueueEntry::valid() const {
  static constexpr std::string_view kLocal[] = {"pending", "confirmed", "failed"};
  static constexpr std::string_view kCos[] = {"pending", "retry_pending", "blocked", "disabled", "confirmed", "failed"};
  return valid_report_id(report_id) && valid_session_id(session_id) && trigger_from_name(trigger).has_value() &&
         std::find(std::begin(kLocal), std::end(kLocal), local_state) != std::end(kLocal) &&
         std::find(std::begin(kCos), std::end(kCos), cos_state) != std::end(kCos);
}

bool QueueEntry::settled() const {
  return local_state == "confirmed" && (cos_state == "confirmed" || cos_state == "disabled");
}

Json Queue::to_json() const {
  Json list = Json::array();
  for (const auto& e : reports) list.push_back(e.to_json());
  return Json{{"version", version}, {"reports", std::move(list)}};
}

namespace {
core::Result<Queue> queue_from_json(const Json& v) {
  Queue q;
  // Only an absent member takes its default; an explicit null is a value of the wrong type.
  std::optional<Json> version, reports;
  if (v.is_array()) {
    if (v.size() != 2) return core::fail("queue unreadable", "queue_unreadable");
    version = v[0];
    reports = v[1];
  } else if (v.is_object()) {
    if (auto it = v.find("version"); it != v.end()) version = *it;
    if (auto it = v.find("reports"); it != v.end()) reports = *it;
  } else {
    return core::fail("queue unreadable", "queue_unreadable");
  }
  if (version) {
    const auto n = core::json::as_unsigned(*version);
    if (!n) return core::fail("queue version unreadable", "queue_unreadable");
    q.version = *n;
  }
  if (reports) {
    if (!reports->is_array()) return core::fail("queue reports unreadable", "queue_unreadable");
    for (const auto& e : *reports) q.reports.push_back(TRY(QueueEntry::from_json(e)));
  }
  return q;
}
}  // namespace

std::pair<Queue, bool> Queue::load(const stdfs::path& root) {
  const stdfs::path file = root / "queue.json";
  // A key given twice makes the file unreadable like any other malformed queue.
  if (auto value = read_json(file, true)) {
    if (auto q = queue_from_json(*value)) {
      bool repaired = false;
      std::vector<QueueEntry> kept;
      std::set<std::string> seen;
      for (auto& e : q->reports) {
        if (e.valid() && seen.insert(e.report_id).second)
          kept.push_back(std::move(e));
        else
          repaired = true;
      }
      if (kept.size() > kQueueLimit) {
        kept.resize(kQueueLimit);
        repaired = true;
      }
      if (!repaired) repaired = q->version != 1;
      q->reports = std::move(kept);
      return {std::move(*q), repaired};
    }
  }
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    ::rename(file.c_str(), (root / "queue.corrupt.json").c_str());
    return {Queue{}, true};
  }
  return {Queue{}, false};
}

core::Status Queue::save(const stdfs::path& root) const { return write_json_atomic(root / "queue.json", to_json()); }

QueueEntry* Queue::find_mut(std::string_view report_id) {
  for (auto& e : reports)
    if (e.report_id == report_id) return &e;
  return nullptr;
}

void prune_reports(const stdfs::path& root, Queue& queue) {
  for (;;) {
    const size_t n = queue.reports.size();
    if (n < kQueueLimit && (n == 0 || directory_bytes(root) <= kStoreByteLimit)) break;
    const auto it = std::find_if(queue.reports.begin(), queue.reports.end(), [](const QueueEntry& e) { return e.settled(); });
    if (it == queue.reports.end()) break;
    const QueueEntry entry = *it;
    queue.reports.erase(it);
    if (!valid_report_id(entry.report_id)) continue;
    std::error_code ec;
    const stdfs::path dir = root / "reports" / entry.report_id;
    if (reject_symlink_components(dir)) stdfs::remove_all(dir, ec);
    ::unlink((root / "outbox" / (entry.report_id + ".zip")).c_str());
    if (entry.local_file && entry.local_file->starts_with("outbox/")) {
      const std::string rest = entry.local_file->substr(7);
      if (valid_local_filename(entry.report_id, rest)) ::unlink((root / "outbox" / rest).c_str());
    }
  }
  (void)queue.save(root);
  std::set<std::string> named;
  for (const auto& e : queue.reports) named.insert(e.session_id);
  const auto dirs = session_dirs(root);
  const size_t budget = dirs.size() > kKeptSessions ? dirs.size() - kKeptSessions : 0;
  size_t removed = 0;
  for (const auto& dir : dirs) {
    if (removed >= budget) break;
    std::error_code ec;
    const bool active = stdfs::is_regular_file(dir / "active", ec);
    const bool supplemented = stdfs::exists(dir / "supplement_queued.json", ec);
    if (active && !supplemented) continue;
    if (named.contains(dir.filename().native())) continue;
    stdfs::remove_all(dir, ec);
    ++removed;
  }
}

// ---- confirmed content ----

ContentMap load_content(const stdfs::path& root) {
  ContentMap map;
  const auto value = read_json(root / "confirmed_content.json");
  if (!value || !value->is_object()) return map;
  for (const auto& [k, v] : value->items())
    if (!v.is_string()) return {};
  for (const auto& [k, v] : value->items()) {
    const auto& key_text = v.get_ref<const std::string&>();
    bool hex = k.size() == 64;
    for (char c : k) hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
    if (!hex) continue;
    const std::string prefix = fmt::format("diagnostics/v1/content/audio/{}/{}/audio.", k.substr(0, 2), k);
    if (!key_text.starts_with(prefix)) continue;
    const auto dot = key_text.rfind('.');
    if (!valid_extension(std::string_view(key_text).substr(dot + 1))) continue;
    map.emplace(k, key_text);
  }
  while (map.size() > 4096) map.erase(map.begin());
  return map;
}

core::Status save_content(const stdfs::path& root, const ContentMap& map) {
  Json v = Json::object();
  for (const auto& [k, key] : map) v[k] = key;
  return write_json_atomic(root / "confirmed_content.json", v);
}

}  // namespace diagnostic_sdk::store
