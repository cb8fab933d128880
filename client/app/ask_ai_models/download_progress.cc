/*
 * Builds a JSON progress report for one model, keeps the newest report per id in a process-wide
 * map and hands it to an emitter. An emitted report goes through record_download_progress first,
 * so a listener that asks last_download_progress on receiving the event finds that report or a
 * newer one. Weight progress is kept apart from the raw byte counts, which may belong to a runtime
 * or projector download.
 */
#include "ask_ai_models/download_progress.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "ask_ai_models/installed_models.h"
#include "asset_download/operation.h"

namespace ask_ai_models {

namespace {

struct Store {
  std::mutex mu;
  // The transparent std::less<> lets find() take a string_view without building a string.
  std::map<std::string, nlohmann::json, std::less<>> last;  // guarded by mu
};
Store& store() {
  static Store s;
  return s;
}

}  // namespace

std::string_view progress_phase(std::string_view message) {
  std::string lower(message);
  // Bytes from 0x80 up stay as they are, so UTF-8 text is not altered by the locale, and tolower
  // gets no negative value.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c); });
  // The order decides ties: a message naming both runtime and projector is "runtime".
  if (lower.find("runtime") != std::string::npos) return "runtime";
  if (lower.find("projector") != std::string::npos) return "projector";
  return "weights";
}

nlohmann::json record_download_progress(std::string_view model_id, uint64_t received, uint64_t total,
                                        std::string_view message, bool running, std::optional<std::string> error) {
  const std::string_view phase = progress_phase(message);
  auto entry = catalog_entry(model_id);
  const uint64_t weight_total = entry ? entry->size_bytes : total;
  uint64_t weight_received = 0;
  if (phase == "weights") {
    weight_received = received;
  } else if (entry) {
    // Here the received bytes count another file, so weight progress is read from disk. With 100
    // catalogued bytes and a partial file of 30, it reports 30 of 100.
    auto verified = check_installed_files(*entry);
    weight_received = verified && *verified ? entry->size_bytes
                                            : std::min(entry->size_bytes, partial_download_bytes(*entry));
  }
  const auto operation = asset_download::snapshot_asset_operation();
  nlohmann::json payload{{"model", std::string(model_id)},
                         {"running", running},
                         {"received_bytes", received},
                         {"total_bytes", total},
                         {"message", std::string(message)},
                         {"error", error ? nlohmann::json(*error) : nlohmann::json()},
                         {"phase", std::string(phase)},
                         {"weight_received_bytes", weight_received},
                         {"weight_total_bytes", weight_total},
                         {"source", operation ? asset_download::download_attempt_json(*operation) : nlohmann::json()}};
  // Taken after the file checks, so readers of the map do not wait for disk access.
  std::lock_guard lock(store().mu);
  store().last.insert_or_assign(std::string(model_id), payload);
  return payload;
}

void emit_download_progress(const asset_download::EventEmitter& emit, std::string_view model_id, uint64_t received,
                            uint64_t total, std::string_view message, bool running, std::optional<std::string> error) {
  const auto payload = record_download_progress(model_id, received, total, message, running, std::move(error));
  if (emit) emit(std::string(kDownloadProgressEvent), payload);
}

std::optional<nlohmann::json> last_download_progress(std::string_view model_id) {
  std::lock_guard lock(store().mu);
  auto it = store().last.find(model_id);
  if (it == store().last.end()) return std::nullopt;
  return it->second;
}

}  // namespace ask_ai_models
