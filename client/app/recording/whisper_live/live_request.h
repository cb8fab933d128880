#pragma once
// What the live recogniser sends to the local speech server for one window: the window's audio as
// a 16 kHz mono 16-bit WAV in memory, the context prompt from the last published texts, and the
// multipart transcription request itself.
#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.h"

namespace recording::whisper_live {

inline constexpr std::string_view kCannotEncodeAudio = "Cannot encode live audio";
inline constexpr std::string_view kCannotEncodeRequest = "Cannot encode live request";
inline constexpr std::string_view kCannotCreateClient = "Cannot create local Whisper client";
inline constexpr std::string_view kRequestFailed = "Local Whisper request failed";
inline constexpr std::string_view kRequestTimedOut = "Local Whisper request timed out";
inline constexpr std::string_view kInvalidResponse = "Invalid local Whisper response";

// Each sample limited to -1..1 (not a number: 0), times 32767, truncated toward zero.
int16_t to_pcm16(float sample);
// RIFF/WAVE, PCM, 1 channel, 16000 Hz, 16 bits, the pieces back to back.
core::Result<std::string> encode_wav(std::span<const std::span<const float>> pieces);

// The texts joined with one space, cut to their last 200 characters.
std::string context_prompt(std::span<const std::string> texts);

// One HTTP client per live worker: no proxy, no redirects, a time-out per request. Not thread-safe.
class LiveWhisperClient {
 public:
  static core::Result<LiveWhisperClient> create(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // POSTs file (the WAV as "audio.wav", "audio/wav"), model "whisper-1", response_format
  // "verbose_json", language and prompt (sent also when empty) to `endpoint` +
  // "/audio/transcriptions" and returns the JSON reply. No error text holds the address.
  core::Result<nlohmann::json> transcribe(std::string_view endpoint, const std::string& wav, std::string_view language,
                                          std::string_view prompt);

 private:
  struct Handle;
  explicit LiveWhisperClient(std::shared_ptr<Handle> handle, std::chrono::milliseconds timeout)
      : handle_(std::move(handle)), timeout_(timeout) {}
  std::shared_ptr<Handle> handle_;
  std::chrono::milliseconds timeout_;
};

}  // namespace recording::whisper_live
