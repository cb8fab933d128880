#include "asset_download/sources.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>

#include <curl/curl.h>
#include <fmt/format.h>

#include "asset_download/guard.h"
#include "asset_download/prepare/whisper_status.h"
#include "ask_ai_models/catalog.h"
#include "core/uuid.h"
#include "model_documents/model_documents.h"
#include "record_orderings/service_orderings.h"
#include "speaker_models/model_files.h"

namespace asset_download {

namespace {

constexpr std::string_view kHubPrefix = "https://huggingface.co/";

// The sources of one file in their fixed order: the program's own mirror where it has one, then
// (where the file's hub location is known) the two hubs and the hub's mirror, which share the
// hub's path ("owner/repo/resolve/rev/file"). The mirror's address is the built-in one, never the
// environment's base: a file from a changed base is then no registry entry and comes from that
// base alone.
nlohmann::json sources_of(std::optional<std::string> mirror_path, std::optional<std::string> hub_path) {
  nlohmann::json out = nlohmann::json::array();
  if (mirror_path) {
    std::string_view path = *mirror_path;
    while (path.starts_with('/')) path.remove_prefix(1);
    out.push_back({{"id", "maltorin"},
                   {"url", std::string(kBuiltInModelMirror) + "/" + std::string(path)},
                   {"group", "maltorin"}});
  }
  if (!hub_path) return out;
  out.push_back({{"id", "modelscope"}, {"url", "https://modelscope.cn/models/" + *hub_path}, {"group", "modelscope"}});
  out.push_back({{"id", "hf-mirror"}, {"url", "https://hf-mirror.com/" + *hub_path}, {"group", "huggingface"}});
  out.push_back({{"id", "huggingface"}, {"url", std::string(kHubPrefix) + *hub_path}, {"group", "huggingface"}});
  return out;
}

nlohmann::json registry_asset(uint64_t size, std::string_view sha256, std::string_view revision,
                              std::string_view format, nlohmann::json sources) {
  return {{"size_bytes", size},
          {"sha256", std::string(sha256)},
          {"revision", std::string(revision)},
          {"format", std::string(format)},
          {"sources", std::move(sources)}};
}

// The published location of a catalogue model's repository; the managed Gemma model is kept on the
// program's own mirror and published by the same owner as the smaller one.
std::string repository_of(const ask_ai_models::LocalModelEntry& e) {
  if (!e.repository.empty()) return std::string(e.repository);
  if (e.id == ask_ai_models::kManagedGemmaModel) return "ggml-org/gemma-4-E4B-it-GGUF";
  return {};
}

}  // namespace

std::string registry_text_for(const speaker_models::ModelSet& speakers) {
  const auto& catalog = ask_ai_models::catalog_entries();
  const auto model = [&](std::string_view id) -> const ask_ai_models::LocalModelEntry* {
    for (const auto& e : catalog)
      if (e.id == id) return &e;
    return nullptr;
  };
  nlohmann::json assets = nlohmann::json::array();
  // A catalogue model's weights, or with `projector` its multimodal projector; `mirror` gives the
  // own mirror's folder where the file is kept there.
  const auto language_model = [&](std::string_view id, bool projector, bool mirrored) {
    const auto* e = model(id);
    if (!e) return;
    const std::string repository = repository_of(*e);
    if (repository.empty()) return;
    std::string_view file = e->file, sha256 = e->sha256;
    uint64_t size = e->size_bytes;
    if (projector) {
      auto p = ask_ai_models::projector_spec(id);
      if (!p) return;
      file = p->file, sha256 = p->sha256, size = p->size_bytes;
    }
    const std::string revision(e->revision);
    std::optional<std::string> mirror;
    if (mirrored) mirror = std::string(id) + "/" + revision + "/" + std::string(file);
    assets.push_back(registry_asset(size, sha256, revision, "gguf",
                                    sources_of(mirror, repository + "/resolve/" + revision + "/" + std::string(file))));
  };
  // A speech model of the built-in inventory, by its file name.
  const auto speech_model = [&](std::string_view file, bool mirrored) {
    const auto& speech = model_documents::built_in_speech_models();
    if (!speech.is_array()) return;
    for (const auto& m : speech) {
      auto list = m.find("assets");
      if (list == m.end() || !list->is_array()) continue;
      for (const auto& a : *list) {
        if (!a.is_object() || !a.contains("url") || !a["url"].is_string() || !a.contains("sha256") ||
            !a.contains("bytes") || !a["bytes"].is_number_unsigned())
          continue;
        const std::string url = a["url"].get<std::string>();
        if (!url.starts_with(kHubPrefix) || !url.ends_with("/" + std::string(file))) continue;
        const std::string revision = m.value("revision", std::string());
        std::optional<std::string> mirror;
        if (mirrored) mirror = "whisper/" + revision + "/" + std::string(file);
        assets.push_back(registry_asset(a["bytes"].get<uint64_t>(), a["sha256"].get<std::string>(), revision, "bin",
                                        sources_of(mirror, url.substr(kHubPrefix.size()))));
        return;
      }
    }
  };
  language_model("gemma-4-e2b", false, false);
  language_model("gemma-4-e2b", true, false);
  language_model("qwen3.5-2b", false, false);
  speech_model("ggml-large-v3-q5_0.bin", true);
  speech_model("ggml-large-v3-turbo-q5_0.bin", false);
  speech_model("ggml-small-q5_1.bin", false);
  language_model("qwen3.5-4b", false, false);
  language_model(ask_ai_models::kRetrievalEmbeddingModel, false, true);
  language_model(ask_ai_models::kManagedGemmaModel, false, true);
  language_model(ask_ai_models::kManagedGemmaModel, true, true);
  // A speaker model is listed once its published digest is known (a build setting), from the own
  // mirror's copy "speaker-diarization/<revision>/<file>" and, where the build gives the file's hub
  // location, from the hubs too, pinned to that location's revision.
  const auto speaker_model = [&](const speaker_models::ModelFile& f) {
    if (f.sha256.size() != 64) return;
    const std::string& path = f.download_path;
    std::optional<std::string> hub_path;
    std::string revision;
    if (f.has_hub_location()) {
      hub_path = f.hub_repository + "/resolve/" + f.hub_revision + "/" + f.hub_file;
      revision = f.hub_revision;
    } else if (const auto a = path.find('/'); a != std::string::npos) {
      if (const auto b = path.find('/', a + 1); b != std::string::npos) revision = path.substr(a + 1, b - a - 1);
    }
    assets.push_back(registry_asset(f.bytes, f.sha256, revision, "onnx", sources_of(path, std::move(hub_path))));
  };
  speaker_model(speakers.segmentation);
  speaker_model(speakers.embedding);
  return nlohmann::json{{"schema_version", 1}, {"assets", assets}}.dump();
}

namespace {

struct SpeedCache {
  std::mutex mu;
  std::unordered_map<std::string, std::pair<MonoTime, double>> entries;
};
SpeedCache& speed_cache() {
  static SpeedCache* c = new SpeedCache();
  return *c;
}

bool fresh(MonoTime at, MonoTime now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - at).count() <= 899;
}

}  // namespace

const std::string& builtin_registry_text() {
  static const std::string text = registry_text_for(speaker_models::builtin_model_set());
  return text;
}

const Registry& builtin_registry() {
  static const Registry registry = [] {
    auto r = Registry::from_json(builtin_registry_text());
    if (!r) {
      std::fputs("checked source registry\n", stderr);
      std::abort();
    }
    return std::move(*r);
  }();
  return registry;
}

std::vector<Source> source_registry_for(const Registry& registry, std::string_view configured_url,
                                        uint64_t expected_size, std::string_view expected_sha256) {
  for (const auto& a : registry.assets) {
    if (a.size_bytes != expected_size || a.sha256 != expected_sha256 || a.sources.empty()) continue;
    const bool listed =
        std::any_of(a.sources.begin(), a.sources.end(), [&](const Source& s) { return s.url == configured_url; });
    if (listed) return a.sources;
  }
  return {Source{"configured", std::string(configured_url), std::nullopt}};
}

std::vector<Source> source_registry_for(std::string_view configured_url, uint64_t expected_size,
                                        std::string_view expected_sha256) {
  return source_registry_for(builtin_registry(), configured_url, expected_size, expected_sha256);
}

std::string speed_key(std::string_view proxy_mode, std::string_view id, std::string_view url) {
  return fmt::format("{}|{}|{}", proxy_mode, id, url);
}

std::optional<std::string_view> speed_field(std::string_view id) {
  if (id == "huggingface") return "huggingface_bps";
  if (id == "hf-mirror") return "hf_mirror_bps";
  if (id == "modelscope") return "modelscope_bps";
  if (id == "maltorin") return "maltorin_bps";
  return std::nullopt;
}

std::optional<double> cached_source_speed(const std::string& key) {
  auto& c = speed_cache();
  std::lock_guard lock(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end() || !fresh(it->second.first, download_clock().mono_now())) return std::nullopt;
  return it->second.second;
}

void remember_source_speed(const std::string& key, double bps) {
  auto& c = speed_cache();
  const auto now = download_clock().mono_now();
  std::lock_guard lock(c.mu);
  if (c.entries.size() > 127) {
    std::erase_if(c.entries, [&](const auto& e) { return !fresh(e.second.first, now); });
    if (c.entries.size() > 127) c.entries.clear();
  }
  c.entries[key] = {now, bps};
}

void clear_source_speed_cache() {
  std::lock_guard lock(speed_cache().mu);
  speed_cache().entries.clear();
}

size_t source_speed_cache_size() {
  std::lock_guard lock(speed_cache().mu);
  return speed_cache().entries.size();
}

std::pair<std::vector<Source>, SpeedMap> select_sources(const std::vector<Source>& sources,
                                                        std::string_view proxy_mode, bool use_cache) {
  SpeedMap speeds;
  if (use_cache) {
    for (const auto& s : sources)
      if (auto v = cached_source_speed(speed_key(proxy_mode, s.id, s.url))) speeds[s.id] = *v;
  }
  auto speed_of = [&](const Source& s) -> std::optional<double> {
    auto it = speeds.find(s.id);
    if (it == speeds.end()) return std::nullopt;
    return it->second;
  };
  std::vector<Source> sorted = sources;
  record_orderings::sort_download_sources(sorted, speeds, [](const Source& s) -> const std::string& { return s.id; });
  std::vector<Source> front, back;
  std::set<std::string> groups;
  for (auto& s : sorted) {
    const std::string group = s.group ? "g:" + *s.group : "u:" + s.url;
    if (groups.insert(group).second) front.push_back(std::move(s));
    else back.push_back(std::move(s));
  }
  front.insert(front.end(), std::make_move_iterator(back.begin()), std::make_move_iterator(back.end()));
  if (use_cache) {
    for (const auto& s : sources) {
      auto v = speed_of(s);
      set_operation_source_speed(s.id, v ? "cached" : "skipped", v);
    }
  }
  if (!front.empty()) {
    const auto& first = front.front();
    set_operation_selection(first.id, speed_of(first) ? "cached" : "listed");
    nlohmann::json fields = nlohmann::json::object();
    fields["phase"] = "downloading";
    fields["source"] = first.id;
    fields["count"] = speeds.size();
    fields["reason_code"] = !sources.empty() && sources.front() == first ? "listed-source-kept" : "source-faster";
    for (const auto& [id, v] : speeds)
      if (auto f = speed_field(id)) fields[std::string(*f)] = round_rate(v);
    annotate_event_with_operation(fields, "asset_source_selected");
    emit_log_event("info", "asset-download", "asset_source_selected", std::move(fields));
  }
  return {std::move(front), std::move(speeds)};
}

TransferStats new_transfer_stats(MonoTime operation_start, bool large) {
  TransferStats s;
  s.attempt_id = core::new_uuid_v4();
  s.attempt_started = s.last_emitted = download_clock().mono_now();
  s.operation_started = operation_start;
  auto snap = snapshot_asset_operation();
  s.start_network_bytes = snap ? snap->network_bytes.value_or(0) : 0;
  s.large = large;
  return s;
}

void emit_transfer_stats(TransferStats& stats, const Source& source, std::string_view proxy_mode,
                         std::string_view final_host, std::string_view phase, bool forced) {
  const auto now = download_clock().mono_now();
  if (!forced && std::chrono::duration_cast<std::chrono::seconds>(now - stats.last_emitted).count() < 5) return;
  stats.last_emitted = now;
  auto snap = snapshot_asset_operation();
  const uint64_t n = snap ? snap->network_bytes.value_or(0) : 0;
  const uint64_t saved = snap ? snap->retained_bytes.value_or(0) : 0;
  const uint64_t delta = n > stats.start_network_bytes ? n - stats.start_network_bytes : 0;
  const auto duration = now - stats.attempt_started;
  nlohmann::json fields = nlohmann::json::object();
  fields["phase"] = std::string(phase);
  fields["source"] = source.id;
  fields["bytes"] = saved;
  fields["network_bytes"] = n;
  fields["elapsed_ms"] = core::elapsed_ms(stats.operation_started, now);
  fields["attempt_id"] = stats.attempt_id;
  fields["duration_ms"] = core::elapsed_ms(stats.attempt_started, now);
  fields["sample_count"] = stats.sample_count;
  fields["count"] = stats.count;
  if (!final_host.empty() && n > stats.start_network_bytes && stats.large) {
    const double secs = std::max(std::chrono::duration<double>(duration).count(), 0.001);
    const double speed = static_cast<double>(delta) / secs;
    remember_source_speed(speed_key(proxy_mode, source.id, source.url), speed);
    set_operation_source_speed(source.id, "observed", speed);
    if (auto f = speed_field(source.id)) fields[std::string(*f)] = round_rate(speed);
  }
  annotate_event_with_operation(fields, "asset_transfer_stats");
  emit_log_event("info", "asset-download", "asset_transfer_stats", std::move(fields));
}

void record_operation_phase(std::string_view stage, MonoTime operation_start, MonoTime attempt_start,
                            uint32_t attempt, uint32_t pass, uint64_t saved,
                            std::optional<std::chrono::nanoseconds> retry_after, std::optional<uint16_t> http_status) {
  if (http_status)
    if (const auto& b = download_analytics().with_download_state_b) b(*http_status);
  update_asset_operation(stage, operation_start, attempt_start, attempt, pass, saved, retry_after, http_status);
}

std::chrono::nanoseconds parse_retry_after(std::optional<std::string_view> value) {
  using namespace std::chrono;
  if (!value) return nanoseconds(0);
  for (char c : *value)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return nanoseconds(0);
  std::string_view v = *value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  std::string_view digits = v;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    uint64_t n = 0;
    bool fits = true;
    for (char c : digits) {
      if (n > (UINT64_MAX - 9) / 10) {
        fits = false;
        break;
      }
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    // Durations count nanoseconds in 64 bits; anything longer than that is as good as forever.
    if (fits) return n > 9'000'000'000ULL ? nanoseconds::max() : duration_cast<nanoseconds>(seconds(n));
  }
  const std::string text(v);
  const time_t at = curl_getdate(text.c_str(), nullptr);
  if (at == -1) return nanoseconds(0);
  // Compared in whole seconds first: a date past 2255 does not fit the clock's nanoseconds.
  const auto now = download_clock().wall_now();
  const int64_t now_s = duration_cast<seconds>(now.time_since_epoch()).count();
  const int64_t at_s = static_cast<int64_t>(at);
  if (at_s <= now_s - 1) return nanoseconds(0);
  if (at_s >= 9'000'000'000LL) return nanoseconds::max();
  const auto when = system_clock::time_point(duration_cast<system_clock::duration>(seconds(at_s)));
  if (when <= now) return nanoseconds(0);
  return duration_cast<nanoseconds>(when - now);
}

}  // namespace asset_download
