// The summary engine's readers of model output on any text: the output recovery (strict and
// lenient, finished and cut off), the item salvage and the completion-stream reader. Nothing may
// crash or hang; a recovered document is an object; the stream reads the same whether the bytes
// arrive at once or in two pieces.
#include <string>

#include "harness.h"
#include "summary_generation/item_salvage.h"
#include "summary_generation/output_recovery.h"
#include "summary_generation/sse_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input = fuzz::text(data, size);
  for (bool lenient : {false, true}) {
    for (const char* finish : {"stop", "length"}) {
      auto doc = summary_generation::parse_structured_answer(input, std::string(finish), lenient);
      FUZZ_CHECK(!doc || doc->is_object());
      if (!doc) {
        FUZZ_CHECK(doc.error().message == summary_generation::kNoUsableContent);
      }
    }
  }
  if (auto salvaged = summary_generation::salvage_complete_items(input)) {
    FUZZ_CHECK(salvaged->is_object());
    FUZZ_CHECK((*salvaged)["_recovery_kind"] == "document_items_recovered");
  }
  summary_generation::SseStream whole(false), pieces(false);
  whole.feed(input);
  whole.finish();
  const size_t cut = size / 2;
  pieces.feed(input.substr(0, cut));
  pieces.feed(input.substr(cut));
  pieces.finish();
  FUZZ_CHECK(whole.answer() == pieces.answer());
  FUZZ_CHECK(whole.finish_slot() == pieces.finish_slot());
  return 0;
}
