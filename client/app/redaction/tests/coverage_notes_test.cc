/*
 * Checks the explanatory notes shown beside a redaction review and before a cloud send, which come
 * from coverage_notes and presend_notes. Each table row feeds one model status, the detected
 * languages and the undetermined flag to both functions and compares the complete lists, so a
 * missing, extra or reordered line fails. The order is rules, people, the send-only scope line,
 * languages, model, unverified script and closing line; the language, model and script lines
 * appear only when they apply.
 */
#include <gtest/gtest.h>

#include "redaction/presend.h"
#include "redaction/review.h"
#include "testing/json.h"

namespace redaction {
namespace {

using vtest::json;

// A string_view does not convert implicitly to std::string, which is why the rows below wrap this
// constant and kScript in std::string(...).
constexpr std::string_view kRules =
    "Format rules detect some email, phone, amount, account, ID, credential, private-link, address and organization "
    "patterns. They do not establish complete coverage of any category or language.";
constexpr std::string_view kScript =
    "Some text uses a script the automatic checkers have not been verified for; it may not be fully checked.";

// The two roads share one wording except for the lines below; each case pins both lists whole.
TEST(CoverageNotes, ReviewAndSendDifferOnlyInTheirOwnLines) {
  // One input with its two expected outputs. The model field is the JSON status record as text,
  // parsed separately for each call, and it also names the row when a check fails.
  struct Case {
    const char* model;
    bool undetermined;
    std::vector<std::string> languages;
    std::vector<std::string> review;
    std::vector<std::string> send;
  };
  // The person line differs by road: the review speaks of terms you added, the send of shared
  // terms.
  const std::string review_person = "Person candidates come from this recording's saved speaker labels, and any custom terms you added.";
  const std::string send_person = "Person candidates come from this recording's saved speaker labels, and any shared custom terms.";
  // Has no counterpart in the review list. In a send it always sits third, ahead of the language
  // line.
  const std::string send_scope = "Export-only keep, custom replacement and manual occurrence decisions are not applied to cloud sends.";
  const std::string review_end = "Automatic coverage is never presented as a guarantee; review the preview and add anything missing.";
  const std::string send_end = "Pre-send coverage is never presented as a guarantee. Partial results are sent only when text "
                               "redaction is enabled.";
  const std::string ran = "A local privacy model also proposed candidates; every proposal was matched to exact source text. "
                          "Model language coverage is not verified.";
  // The shared part of the "not-configured" line. The review appends advice on adding spans or
  // choosing a model; the send uses it bare.
  const std::string absent = "No local privacy model is selected, so model-only categories (for example names absent from your "
                             "speaker list) are not automatically checked.";
  // Rows cover each branch of the model line. A failed run names its reason, or "unknown error"
  // without one; a skipped run shows its reason as the whole line, or a stock sentence without
  // one; an unknown status such as "other" adds no line. An empty language list drops the language
  // line, as in the timeout row, where the undetermined flag still adds the script line after the
  // model's.
  const std::vector<Case> cases{
      {R"({"status":"ran"})", false, {"en", "zh"},
       {std::string(kRules), review_person, "Detected text language(s): en, zh.", ran, review_end},
       {std::string(kRules), send_person, send_scope, "Detected text language(s): en, zh.", ran, send_end}},
      {R"({"status":"failed","reason":"timeout"})", true, {},
       {std::string(kRules), review_person,
        "The local privacy model did not complete (timeout). Results are not complete; add spans manually.",
        std::string(kScript), review_end},
       {std::string(kRules), send_person, send_scope, "The local privacy model did not complete (timeout). Results are not complete.",
        std::string(kScript), send_end}},
      {R"({"status":"failed"})", false, {"en"},
       {std::string(kRules), review_person, "Detected text language(s): en.",
        "The local privacy model did not complete (unknown error). Results are not complete; add spans manually.", review_end},
       {std::string(kRules), send_person, send_scope, "Detected text language(s): en.",
        "The local privacy model did not complete (unknown error). Results are not complete.", send_end}},
      {R"({"status":"skipped"})", false, {},
       {std::string(kRules), review_person, "The local privacy model was skipped.", review_end},
       {std::string(kRules), send_person, send_scope, "The local privacy model was skipped.", send_end}},
      {R"({"status":"skipped","reason":"Too long."})", false, {},
       {std::string(kRules), review_person, "Too long.", review_end},
       {std::string(kRules), send_person, send_scope, "Too long.", send_end}},
      {R"({"status":"not-configured"})", false, {},
       {std::string(kRules), review_person, absent + " Add spans manually or choose a model.", review_end},
       {std::string(kRules), send_person, send_scope, absent, send_end}},
      {R"({"status":"other"})", false, {}, {std::string(kRules), review_person, review_end},
       {std::string(kRules), send_person, send_scope, send_end}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    // The two functions take the same facts in a different order, and presend_notes wants
    // languages and flag bundled in TextLanguages, languages first.
    EXPECT_EQ(coverage_notes(json(c.model), c.undetermined, c.languages), c.review);
    EXPECT_EQ(presend_notes(TextLanguages{c.languages, c.undetermined}, json(c.model)), c.send);
  }
}

}  // namespace
}  // namespace redaction
