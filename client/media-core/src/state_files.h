#pragma once
// Resumable state files: one small JSON file per upload or transcode, named by a key derived from
// the job's identifying inputs, so a repeated call with the same inputs finds its own file.
#include <cstdint>
#include <string>

namespace maltorin {

struct UploadState {
  std::string upload_id;
  int64_t received_bytes = 0;
  int64_t total_size = 0;
  bool complete = false;
};

struct TranscodeState {
  std::string input_path;
  std::string output_path;
  int64_t source_size = 0;
  double fps = 1.0;
  int32_t short_side = 480;
  double duration_sec = 0;
  double next_time_sec = 0;
  int64_t output_index = 0;
  bool audio_copied = false;
  bool completed = false;
};

std::string make_upload_state_key(const std::string& file_path, const std::string& upload_identity,
                                  int64_t file_size);
std::string make_transcode_state_key(const std::string& input_path, const std::string& output_path, double fps,
                                     int32_t short_side, int64_t source_size);
std::string upload_state_path(const std::string& folder, const std::string& key);
std::string transcode_state_path(const std::string& folder, const std::string& key);

// True when the file was read. On a JSON error the fields read before it keep their new values.
bool read_upload_state(const std::string& path, UploadState& state);
bool read_transcode_state(const std::string& path, TranscodeState& state);
// Writes path + ".tmp" and renames it over path. Text that is not UTF-8 throws (the frame's -100).
bool write_upload_state_atomic(const std::string& path, const UploadState& state);
bool write_transcode_state_atomic(const std::string& path, const TranscodeState& state);
bool remove_transcode_state(const std::string& path);

}  // namespace maltorin
