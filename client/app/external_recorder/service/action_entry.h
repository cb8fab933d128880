#pragma once
// Where every front-end recorder action enters: the firmware fence, the table of action words
// (whole word, case-sensitive, no trimming), and the answer rule: the handler's error text
// unchanged, or after a success a fresh state snapshot taken once all of the handler's work is
// done. Also the small request readers every handler shares.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/error.h"
#include "core/json.h"

namespace external_recorder {
class RecorderService;
}

namespace external_recorder::service {

inline constexpr const char* kUnknownRecorderActionText = "Unknown recorder action";
inline constexpr const char* kSelectFirstText = "Select recordings first";
inline constexpr const char* kSelectionCountText = "Select between 1 and 10,000 recordings";
inline constexpr const char* kInvalidSelectionText = "Invalid recording selection";
inline constexpr const char* kDuplicateSelectionText = "Duplicate recording selection";
inline constexpr size_t kMaxSelectedFiles = 10'000;

// The handlers; several words share one, told apart by the word's variant flag.
enum class RecorderHandler : uint8_t {
  ScanStart,
  ScanStop,
  Connect,  // "connect", "connect/trusted", "authenticate", "files/refresh"
  Disconnect,  // "disconnect", "forget"
  DeviceInfoRefresh,
  BatchStart,
  BatchContinue,  // "batch/retry" (retry on), "batch/resume"
  BatchCancel,
  QueueCleanup,
  SyncExclude,
  SyncAllow,
  DeletionPrepare,
  DeletionConfirm,
  DeletionClose,
  MemoOriginalDelete,
  DownloadStart,
  DownloadCancel,
  DestinationSelect,
  DestinationReveal,
  ResultOpen,  // "result/open", "result/reveal"
  PreferencesSet,
  DiagnosticsShow,
  ReconstructionRun,  // "reconstruction/run", "reconstruction/retry"
  ReconstructionManual,
  ReconstructionCancel,
  ReconstructionUndo,
  ReconstructionRestoreFiltered,
};

struct RecorderActionWord {
  std::string_view word;
  RecorderHandler handler;
};

// The 34 words in their table order.
const std::vector<RecorderActionWord>& recorder_action_words();
std::optional<RecorderActionWord> find_recorder_action(std::string_view word);

// Runs the handler the word selected; its error text is answered unchanged.
using RecorderHandlerRunner = std::function<core::Status(const RecorderActionWord& action, const core::json::Value& body)>;

// Fence, table, handler, answer.
core::Result<core::json::Value> dispatch_recorder_action(RecorderService& service, std::string_view word,
                                                         const core::json::Value& body,
                                                         const RecorderHandlerRunner& run);

// The member's text when it is a non-empty string, else "Missing <member>".
core::Result<std::string> required_json_str(const core::json::Value& body, std::string_view member);
// The body's `file_ids` in their order: 1 to 10,000 distinct non-empty texts.
core::Result<std::vector<std::string>> parse_selected_file_ids(const core::json::Value& body);
// UTC milliseconds since the Unix epoch, rounded down.
int64_t now_millis(const core::Clock& clock = core::real_clock());

}  // namespace external_recorder::service
