// Stored records on any text (the first byte picks the record): whatever one reads, its text, its
// indented text and its tree all read back to a record with the same text, unless the checked
// writer refuses it as too deep for the reader.
#include <string>

#include "asset_download/source_registry.h"
#include "core/record.h"
#include "external_recorder/files/receive_manifest.h"
#include "firmware_upgrade/recovery_record.h"
#include "harness.h"
#include "live_transcription/transcript.h"
#include "local_ai_runtime/installed_runtime.h"
#include "local_ai_runtime/runtime_manifest.h"
#include "recording/integrity_fallback.h"
#include "recording/integrity_receipt.h"
#include "recording/preferences_record.h"
#include "recording/session_record.h"
#include "speaker_process/request_record.h"
#include "updates/transaction_record.h"
#include "updates/update_records.h"
#include "workspace_location/location_records.h"

namespace cj = core::json;

namespace {

// Equality is judged on written text, so T needs no comparison operator of its own. Text that T
// refuses ends the run quietly, because refusing is a valid outcome.
template <class T>
void reads_back_the_same(std::string_view input) {
  auto read = cj::from_text<T>(input);
  if (!read) return;
  auto written = cj::to_checked_text(*read);
  // The input may nest deeper than the reader will take back, so this one refusal is accepted; a
  // refusal with any other message is a failure.
  if (!written) {
    FUZZ_CHECK(written.error().message == "recursion limit exceeded", written.error().message);
    return;
  }
  // Writing directly and writing through the ordered tree must give the same bytes, member order
  // included.
  FUZZ_CHECK(cj::write_compact(cj::to_ordered_value(*read)) == *written, *written);
  auto again = cj::from_text<T>(*written);
  FUZZ_CHECK(again, *written + "\n  " + (again ? "" : again.error().message));
  // The comparison is with the first written text, not with the input, whose spacing may differ.
  FUZZ_CHECK(cj::to_text(*again) == *written, *written);
  // Once the compact text was written, the indented one has no excuse to fail, not even depth.
  auto pretty = cj::to_checked_pretty_text(*read);
  FUZZ_CHECK(pretty);
  auto from_pretty = cj::from_text<T>(*pretty);
  FUZZ_CHECK(from_pretty && cj::to_text(*from_pretty) == *written, *pretty);
}

using Reader = void (*)(std::string_view);
// The position in this table is what the first input byte selects, so inserting or reordering
// entries sends saved inputs to other records. With 14 entries, byte 123 gives 123 % 14 = 11, the
// updates::State entry.
constexpr Reader kRecords[] = {
    reads_back_the_same<recording::Session>,
    reads_back_the_same<live_transcription::Transcript>,
    reads_back_the_same<recording::RecordingPreferences>,
    reads_back_the_same<recording::integrity::Fallback>,
    reads_back_the_same<recording::Receipt>,
    reads_back_the_same<external_recorder::files::Manifest>,
    reads_back_the_same<workspace_location::Location>,
    reads_back_the_same<asset_download::Registry>,
    reads_back_the_same<local_ai_runtime::InstalledRuntime>,
    reads_back_the_same<local_ai_runtime::RuntimeManifest>,
    reads_back_the_same<updates::Transaction>,
    reads_back_the_same<updates::State>,
    reads_back_the_same<firmware_upgrade::RecoveryRecord>,
    reads_back_the_same<speaker_process::Request>,
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Without a first byte there is no selector, and size - 1 below would wrap around.
  if (size == 0) return 0;
  kRecords[data[0] % std::size(kRecords)](fuzz::text(data + 1, size - 1));
  return 0;
}
