#pragma once
// The outcome and reason code of a failed stage, for journal records that carry no message text.
#include <string>
#include <string_view>
#include <utility>

namespace recording {

// (outcome, reason_code): a few exact messages first, then keyword rules on the ASCII-lower-cased
// text, first hit deciding; ("failed", "other") when nothing matches. Never fails.
std::pair<std::string, std::string> classify_failure_reason(std::string_view message);

}  // namespace recording
