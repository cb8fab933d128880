#include "asset_download/prepare/whisper_status.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "core/unicode.h"
#include "model_catalog/speech_entry.h"

namespace asset_download {

namespace {

struct StatusState {
  std::mutex mu;
  ModelDownloadTaskStatus status;
};
StatusState& state() {
  static StatusState* s = new StatusState();
  return *s;
}

std::mutex root_mu;
std::optional<std::filesystem::path> storage_root;  // guarded by root_mu

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

double fraction(uint64_t received, uint64_t total) {
  return std::min(static_cast<double>(received) / static_cast<double>(std::max<uint64_t>(total, 1)), 1.0);
}

}  // namespace

nlohmann::json ModelDownloadTaskStatus::to_json() const {
  nlohmann::json o = nlohmann::json::object();
  o["running"] = running;
  o["model"] = model ? nlohmann::json(*model) : nlohmann::json(nullptr);
  o["receivedBytes"] = received_bytes;
  o["totalBytes"] = total_bytes;
  o["progress"] = progress;
  o["message"] = message;
  o["source"] = source ? download_attempt_json(*source) : nlohmann::json(nullptr);
  o["phase"] = phase;
  o["error"] = error ? nlohmann::json(*error) : nlohmann::json(nullptr);
  return o;
}

namespace prepare {

core::Result<WhisperModelAsset> resolve_whisper_model_asset(std::string_view model_id) {
  const std::string id(core::unicode::trim(model_id));
  if (id.empty()) return core::fail("A transcription model is required");
  auto entry = TRY(model_catalog::speech_model_entry(id));
  auto runtime = entry.find("runtime");
  if (runtime == entry.end() || !runtime->is_string() || runtime->get_ref<const std::string&>() != "whisper")
    return core::fail("This is not a Whisper model");
  auto assets = entry.find("assets");
  if (assets == entry.end() || !assets->is_array() || assets->empty()) return core::fail("Invalid asset inventory");
  const auto& a = assets->front();
  auto text = [&](const char* k) -> std::optional<std::string> {
    if (!a.is_object()) return std::nullopt;
    auto it = a.find(k);
    if (it == a.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto file = text("file");
  if (!file) return core::fail("Missing asset filename");
  auto url = text("url");
  if (!url) return core::fail("Missing asset URL");
  auto sha = text("sha256");
  if (!sha) return core::fail("Missing asset checksum");
  auto bytes = a.find("bytes");
  if (bytes == a.end() || !bytes->is_number_unsigned()) return core::fail("Missing asset size");
  return WhisperModelAsset{id, *file, *url, *sha, bytes->get<uint64_t>()};
}

void set_model_storage_root(std::optional<std::filesystem::path> root) {
  std::lock_guard lock(root_mu);
  storage_root = std::move(root);
}

core::Result<std::filesystem::path> model_storage_root() {
  std::lock_guard lock(root_mu);
  if (!storage_root) return core::fail("Local model storage is not initialized");
  return *storage_root;
}

core::Result<std::filesystem::path> whisper_models_dir() { return TRY(model_storage_root()) / "models" / "whisper"; }
core::Result<std::filesystem::path> gemma_model_dir() { return TRY(model_storage_root()) / "models" / "gemma-4-e4b"; }

std::string local_ai_model_base_url(std::string_view relative_path) {
  std::string base;
  if (const char* env = std::getenv("VESPERLYN_LOCAL_AI_MODEL_BASE_URL"); env && core::unicode::is_valid_utf8(env)) {
    base = std::string(core::unicode::trim(env));
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  if (base.empty()) base = std::string(kBuiltInModelMirror);
  while (!relative_path.empty() && relative_path.front() == '/') relative_path.remove_prefix(1);
  return base + "/" + std::string(relative_path);
}

core::Status begin_whisper_download(std::string_view model_id, uint64_t received, uint64_t total) {
  std::lock_guard lock(state().mu);
  auto& s = state().status;
  if (s.running) return core::fail("This model is already downloading in the background");
  s.source.reset();
  s.message = received == 0 ? "Starting model download" : "Resuming model download";
  s.phase = "weights";
  s.model = std::string(model_id);
  s.error.reset();
  s.received_bytes = received;
  s.total_bytes = total;
  s.progress = fraction(received, total);
  s.running = true;
  return {};
}

}  // namespace prepare

void publish_whisper_download_progress(const EventEmitter& emit, std::string_view model_id, uint64_t received,
                                       uint64_t total, std::string_view message) {
  const double progress = fraction(received, total);
  auto snapshot = snapshot_asset_operation();
  const std::string lowered = lower_ascii(message);
  {
    std::lock_guard lock(state().mu);
    auto& s = state().status;
    s.model = std::string(model_id);
    s.received_bytes = received;
    s.total_bytes = total;
    s.progress = progress;
    s.message = std::string(message);
    s.source = snapshot;
    s.phase = lowered.find("runtime") != std::string::npos ? "runtime" : "weights";
    s.error.reset();
    s.running = lowered.find("ready") == std::string::npos;
  }
  if (!emit) return;
  nlohmann::json payload = nlohmann::json::object();
  payload["model"] = std::string(model_id);
  payload["receivedBytes"] = received;
  payload["totalBytes"] = total;
  payload["progress"] = progress;
  payload["message"] = std::string(message);
  payload["source"] = snapshot ? download_attempt_json(*snapshot) : nlohmann::json(nullptr);
  emit(std::string(kWhisperProgressEvent), payload);
}

ModelDownloadTaskStatus whisper_download_status() {
  std::lock_guard lock(state().mu);
  return state().status;
}

void end_whisper_download(std::optional<std::string> error) {
  std::lock_guard lock(state().mu);
  state().status.running = false;
  state().status.error = std::move(error);
}

void update_whisper_download(const std::function<void(ModelDownloadTaskStatus&)>& change) {
  std::lock_guard lock(state().mu);
  change(state().status);
}

}  // namespace asset_download
