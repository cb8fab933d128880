/*
 * Sorts cloud paths by owner, decodes their queries and runs the two audio requests. An audio
 * request first goes through prepare_audio, which either fixes a refusal in `ready` or fills in
 * what the task needs; run_audio_preview or run_audio_verification then takes that work. A preview
 * also carries a permit from the shared gate, taken during preparation and passed on to the port.
 * The preview runs on the pool under a deadline and a cancel flag, while the verification runs
 * directly on the calling thread.
 */
#include "workspace/router/cloud_routes.h"

#include <exception>
#include <utility>

#include "core/error.h"
#include "core/unicode.h"

namespace workspace::cloud_routes {

namespace {

using core::json::Value;
using R = core::Result<Value>;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size test must come first: with a shorter `s` the unsigned subtraction would wrap and substr
// would throw.
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, a well-formed escape its byte, anything else stays as it is.
std::string form_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '+') {
      // Both digits must lie inside the text, so "%4" at the end stays as written, while "%41"
      // gives 4 * 16 + 1 = 65, the letter A.
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  // Decoded bytes that are not UTF-8 are read as the replacement character, as the parser does.
  return core::unicode::sanitize_utf8(out);
}

// A key given without a value yields an empty string, not nothing, so a default applied to the
// result covers only an absent key.
std::optional<std::string> text_or_none(const std::map<std::string, std::string>& pairs, const char* key) {
  auto it = pairs.find(key);
  if (it == pairs.end()) return std::nullopt;
  return it->second;
}

}  // namespace

// The order decides overlaps: a path under cloud/indexes/ that ends in /verify-audio is still an
// index request. The method is not looked at here; prepare_audio refuses a wrong one.
Kind sort_path(std::string_view part) {
  if (part == "cloud/indexes" || part == "cloud/index-preview" || starts_with(part, "cloud/indexes/"))
    return Kind::Index;
  if (part == "cloud/audio-preview" || ends_with(part, "/verify-audio")) return Kind::Audio;
  return Kind::Command;
}

std::optional<std::map<std::string, std::string>> parse_query(std::string_view query) {
  // The text is read as the query of "http://localhost/?<query>" the way a web address parser reads it:
  // trailing controls and spaces are trimmed, tabs and line breaks dropped, and the query ends at "#".
  // Any other character is escaped by the parser and decoded again below, so it stands as it is.
  if (!core::unicode::is_valid_utf8(query)) return std::nullopt;
  // The cast in the trim loop matters where char is signed: bytes of 0x80 and above would compare
  // as negative and be trimmed as if they were spaces.
  size_t len = query.size();
  while (len > 0 && static_cast<unsigned char>(query[len - 1]) <= 0x20) --len;
  std::string text;
  text.reserve(len);
  for (char c : query.substr(0, len))
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  // Cut before decoding, so a literal "#" ends the query while "%23" survives as data.
  if (const size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
  const std::string_view rest(text);
  std::map<std::string, std::string> pairs;
  size_t start = 0;
  // `start` may equal the size: "a=1&" leaves an empty last piece at 4, which is skipped, and the
  // next start of 5 ends the loop.
  while (start <= rest.size()) {
    size_t end = rest.find('&', start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view piece = rest.substr(start, end - start);
    if (!piece.empty()) {
      // Split at the first "=" and before decoding: "k=a=b" gives k the value "a=b", a bare "k"
      // gives it an empty value, and an escaped "&" or "=" stays inside its piece.
      const size_t eq = piece.find('=');
      const std::string name = form_decode(piece.substr(0, eq));
      const std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
      pairs[name] = value;
    }
    start = end + 1;
  }
  return pairs;
}

AudioPermits& audio_preparation_limit() { return shared_objects::cloud_transcription_gate(); }

// The permit itself cannot be copied; sharing it lets AudioWork be copied, as the refusals in
// prepare_audio do.
std::optional<std::shared_ptr<AudioPermit>> AudioPermit::try_take(AudioPermits& limit) {
  auto permit = limit.try_acquire();
  if (!permit) return std::nullopt;
  return std::make_shared<AudioPermit>(std::move(*permit));
}

AudioWork prepare_audio(std::string_view method, std::string_view part, std::string_view query) {
  AudioWork work;
  auto refuse = [&](std::string_view text) {
    work.ready = core::fail(std::string(text));
    return work;
  };
  auto pairs = parse_query(query);
  if (!pairs) return refuse(kInvalidAudioRequest);
  if (method == "GET" && part == "cloud/audio-preview") {
    work.preview = true;
    work.role = text_or_none(*pairs, "role").value_or("transcription_file");
    work.memo_id = text_or_none(*pairs, "memo_id");
    work.model_id = text_or_none(*pairs, "model_id");
    // Taken last, so a query that cannot be read never uses up a permit.
    auto permit = AudioPermit::try_take();
    if (!permit) return refuse(kAudioBusy);
    work.permit = std::move(*permit);
    return work;
  }
  if (method == "POST" && ends_with(part, "/verify-audio")) {
    // cloud/models/M/verify-audio: the model is the third piece.
    std::vector<std::string_view> pieces;
    size_t start = 0;
    // "cloud/models/M/verify-audio" splits into four pieces with M at index 2;
    // "cloud/verify-audio" gives only two and is refused.
    while (true) {
      const size_t slash = part.find('/', start);
      pieces.push_back(part.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    if (pieces.size() < 3) return refuse(kModelIdentityMissing);
    work.model_identity = std::string(pieces[2]);
    return work;
  }
  return refuse(kUnsupportedAudio);
}

// Waits for the job but may return before it ends. The flag is therefore shared and the work is
// moved into the job, so nothing the job uses lives on this stack frame.
R run_audio_preview(std::shared_ptr<AudioPreviewPort> port, core::BlockingPool& pool, const core::Clock& clock,
                    AudioWork work) {
  auto cancel = std::make_shared<core::CancelFlag>();
  // Fixed before the job is submitted, so time spent queued in the pool counts against it.
  const auto deadline = clock.mono_now() + kAudioWait;
  auto job = pool.submit([port = std::move(port), work = std::move(work), cancel, deadline]() mutable -> R {
    try {
      if (!port) return core::fail(std::string(kAudioStopped), "task_failed");
      return port->prepare_and_send_file(work.role, work.memo_id, work.model_id, std::move(work.permit), cancel,
                                         deadline);
    } catch (...) {
      return core::fail(std::string(kAudioStopped), "task_failed");
    }
  });
  R answer = job.wait(kAudioWait, clock);
  // After a timeout the job may still be running, and this tells it to stop. Its permit stays
  // taken until the job's side lets go of it.
  cancel->cancel();
  if (answer) return answer;
  // Only these three reasons are turned into fixed texts; any other error from the port reaches
  // the caller unchanged.
  const std::string& reason = answer.error().reason_code;
  if (reason == "timeout") return core::fail(std::string(kAudioTimedOut));
  if (reason == "task_failed" || reason == "reply_channel_closed") return core::fail(std::string(kAudioStopped));
  return answer;
}

// An empty `verify` throws std::bad_function_call when called, so it too ends up as
// kVerificationStopped.
R run_audio_verification(const VerifyAudio& verify, const AudioWork& work, const Value& body) {
  try {
    return verify(Value{{"model_id", work.model_identity}, {"body", body}});
  } catch (...) {
    return core::fail(std::string(kVerificationStopped));
  }
}

}  // namespace workspace::cloud_routes
