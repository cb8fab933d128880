/*
 * Checks how values are found in a copy, and when two spellings count as one value.
 * scan_export_copy merges finds from format rules, plan terms, speaker names and hand selections.
 * value_forms returns the character spans where a known value stands in a text, same_found_value
 * compares two spellings, and unkept_found_values reports what a finished copy still shows despite
 * the plan. Memo, plan and draft are JSON built inside each test, and results are flattened to
 * strings so that one comparison covers both content and order.
 */
#include "redaction_editor/copy_scan.h"

#include <gtest/gtest.h>

#include "redaction/candidates.h"
#include "testing/json.h"

namespace redaction_editor {
namespace {

using core::json::Value;
using vtest::json;

// "surface|category|text|provider" per candidate, in result order.
std::vector<std::string> scan_summary(const Value& memo, const Value& surfaces, const Value& plan, const Value& draft) {
  const auto list = surfaces.get<std::vector<Value>>();
  auto found = scan_export_copy(memo, list, plan, draft);
  // A failed scan is recorded here and then returns an empty list, so a test that expects no
  // candidates still fails when the scan itself did.
  EXPECT_TRUE(found) << (found ? "" : found.error().message);
  std::vector<std::string> out;
  if (!found) return out;
  // A candidate with an empty category shows up as two adjacent bars, as in the "agreed" row of
  // the first test.
  for (const auto& c : *found)
    out.push_back(core::json::member_text(c, "surface") + "|" + core::json::member_text(c, "category") + "|" +
                  core::json::member_text(c, "text") + "|" + core::json::member_text(c, "provider"));
  return out;
}

TEST(ScanExportCopy, FindsRulesPlanValuesSpeakersAndHandSelections) {
  // "Speaker 2" also stands in the body below but yields no candidate, while the real name is
  // found in the title as a person.
  const Value memo = json(R"({"speaker_names":{"SPEAKER_00":"Speaker 2","SPEAKER_01":"Dana Reyes"}})");
  const Value surfaces = json(R"([
    {"key":"summary:s:title","kind":"title","text":"Call with Dana Reyes"},
    {"key":"summary:s:body#md","kind":"body","text":"Falcon budget; mail ana@example.com; Speaker 2 agreed; Orion"}])");
  // The scan reports plan values whatever their action, so the "keep" value budget is listed too.
  // An entity without a category gets "custom", but one whose category is an empty string keeps it
  // empty.
  const Value plan = json(R"({"custom_terms":[{"category":"organization","value":"Falcon"}],
    "entities":[{"action":"keep","category":"project","values":["budget"]},
                {"action":"hide","values":["Orion"]},
                {"action":"hide","category":"","values":["agreed"]}]})");
  // Selections carry only a half-open character range, and their text is read from the surface: 0
  // to 4 of the title is "Call". The range 500 to 504 lies past the end of the body and is dropped
  // without failing the scan.
  const Value draft = json(R"({"manual_candidates":[
    {"surface":"summary:s:body#md","category":"person","start":0,"end":6,"provider":"manual"},
    {"surface":"summary:s:title","category":"other","start":0,"end":4,"provider":"manual"},
    {"surface":"summary:s:body#md","category":"other","start":500,"end":504,"provider":"manual"}]})");
  // Results follow the order of the surfaces, then the start position within each. Falcon appears
  // twice for the same span because its two categories differ.
  EXPECT_EQ(scan_summary(memo, surfaces, plan, draft),
            (std::vector<std::string>{"summary:s:title|other|Call|manual", "summary:s:title|person|Dana Reyes|speaker_directory",
                                      "summary:s:body#md|organization|Falcon|custom", "summary:s:body#md|person|Falcon|manual",
                                      "summary:s:body#md|project|budget|custom", "summary:s:body#md|contact.email|ana@example.com|rules",
                                      "summary:s:body#md||agreed|custom", "summary:s:body#md|custom|Orion|custom"}));
}

TEST(ScanExportCopy, AnEmptyPlanLeavesRulesAndSelectionsAndKeylessSurfacesMatchKeylessSelections) {
  // The address fills characters 6 to 21 and " or " the next four, which puts Dana at 25 to 29.
  // With no key on the surface, the selection that names no surface applies to it, and the one for
  // "other" does not.
  const Value surfaces = json(R"([{"text":"reach ana@example.com or Dana"}])");
  const Value draft = json(R"({"manual_candidates":[{"category":"person","start":25,"end":29,"provider":"manual"},
                                                    {"surface":"other","category":"person","start":0,"end":5}]})");
  EXPECT_EQ(scan_summary(json("{}"), surfaces, json("{}"), draft),
            (std::vector<std::string>{"|contact.email|ana@example.com|rules", "|person|Dana|manual"}));
  // A text that is a number and a manual_candidates that is an object both count as nothing to
  // scan; the scan must still succeed.
  EXPECT_TRUE(scan_summary(json("{}"), json(R"([{"key":"k","text":7}])"), json("{}"), json(R"({"manual_candidates":{}})")).empty());
}

TEST(ScanExportCopy, APlanTermAndAHandSelectionOfOneSpanKeepTheFirst) {
  const Value surfaces = json(R"([{"key":"k","text":"Orion"}])");
  const Value plan = json(R"({"entities":[{"action":"hide","category":"project","values":["Orion"]}]})");
  // Span and category both equal those of the plan term, so one candidate remains and it carries
  // the plan's provider. A differing category would keep both, as with Falcon above.
  const Value draft = json(R"({"manual_candidates":[{"surface":"k","category":"project","start":0,"end":5,"provider":"manual"}]})");
  EXPECT_EQ(scan_summary(json("{}"), surfaces, plan, draft), (std::vector<std::string>{"k|project|Orion|custom"}));
}

// One found value in two spellings, as the format rules find it either way.
TEST(SameFoundValue, OtherCaseSeparatorsOrCountryCodeAreTheSameValue) {
  struct Case {
    const char* category;
    const char* a;
    const char* b;
    bool same;
  };
  // The category decides how strict the comparison is. Phone numbers compare by digits with the
  // country code optional, so 14155550132 equals 4155550132, but a shared ending is not enough:
  // 555 0132 is not 0132. Names ignore case, in Cyrillic too, and the width of the gap between
  // words. Secrets must match in case. A single space is not the same value as empty text.
  const Case cases[] = {
      {"contact.email", "maria.lopez@example.com", "MARIA.LOPEZ@EXAMPLE.COM", true},
      {"contact.email", "maria.lopez@example.com", "maria.lopes@example.com", false},
      {"contact.phone", "+1 415 555 0132", "(415) 555-0132", true},
      {"contact.phone", "+1 415 555 0132", "415.555.0132", true},
      {"contact.phone", "+1 415 555 0132", "+1 415 555 0133", false},
      {"contact.phone", "555 0132", "0132", false},
      {"identifier.financial", "DE89 3704 0044 0532 0130 00", "de89370400440532013000", true},
      {"person", "Maria Lopez", "maria  lopez", true},
      {"person", "Мария", "МАРИЯ", true},
      {"credential.secret", "Hunter2x", "hunter2x", false},
      {"custom", "", "", true},
      {"custom", " ", "", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_found_value(c.category, c.a, c.b), c.same) << c.category << ": " << c.a << " / " << c.b;
}

// Where a value stands in a form a person reads as the same value.
TEST(ValueForms, APhoneNumberByItsDigitsAndAnAddressByItsCaseAndSpaces) {
  struct Case {
    const char* category;
    const char* value;
    const char* text;
    std::vector<std::string> forms;
  };
  // A leading plus sign is not part of the form found. Words between the digit groups break a
  // number, and a longer run such as 84155550132 gives nothing, because the extra digit in front
  // is not the country code. An address may have spaces around its dots and at sign, but the dot
  // itself must be there. A person's name is matched here in its exact case, unlike in
  // same_found_value.
  const Case cases[] = {
      {"contact.phone", "+1 415 555 0132", "at 415.555.0132 or +1.415.555.0132.", {"415.555.0132", "1.415.555.0132"}},
      {"contact.phone", "+1 415 555 0132", "at +1 (415) 555-0132 today", {"1 (415) 555-0132"}},
      {"contact.phone", "+1 415 555 0132", "ring 14155550132", {"14155550132"}},
      {"contact.phone", "+1 415 555 0132", "room 415, 555 guests, 0132", {}},
      {"contact.phone", "+1 415 555 0132", "at 415 555 0133 or 555 0132", {}},
      {"contact.phone", "+1 415 555 0132", "id 84155550132", {}},
      {"contact.email", "maria.lopez@example.com", "write maria.lopez @ example.com now", {"maria.lopez @ example.com"}},
      {"contact.email", "maria.lopez@example.com", "MARIA . LOPEZ@EXAMPLE.COM", {"MARIA . LOPEZ@EXAMPLE.COM"}},
      {"contact.email", "maria.lopez@example.com", "maria lopez @ example.com", {}},
      {"person", "Maria", "Maria and maria", {"Maria"}},
  };
  for (const auto& c : cases) {
    // The spans index code points, so the text is widened first and each piece turned back into
    // UTF-8 for comparison. Slicing the UTF-8 bytes with these positions would go wrong on text
    // beyond ASCII.
    const std::u32string text = redaction::chars_of(c.text);
    std::vector<std::string> forms;
    for (const auto& [start, end] : value_forms(c.category, c.value, text))
      forms.push_back(redaction::utf8_of(text.substr(start, end - start)));
    EXPECT_EQ(forms, c.forms) << c.category << ": " << c.text;
  }
}

// Compatibility forms and the digits of other scripts are the value they read as; the form found is
// the text as written, whatever the folding made of its length.
TEST(ValueForms, FullWidthMathematicalAndOtherScriptDigitsAndFullWidthAddressesAreTheValue) {
  struct Case {
    const char* category;
    const char* text;
    std::vector<std::string> forms;
  };
  // The digits are full-width, mathematical bold and Arabic-Indic, and one row mixes full-width
  // with ASCII, using wide spaces and a wide hyphen. The phone row ending in 3 instead of 2 and
  // the address with "lopes" show that folding does not loosen the match itself.
  const Case cases[] = {
      {"contact.phone", "at \uFF14\uFF11\uFF15 \uFF15\uFF15\uFF15 \uFF10\uFF11\uFF13\uFF12 now",
       {"\uFF14\uFF11\uFF15 \uFF15\uFF15\uFF15 \uFF10\uFF11\uFF13\uFF12"}},
      {"contact.phone", "ring \U0001D7D2\U0001D7CF\U0001D7D3 \U0001D7D3\U0001D7D3\U0001D7D3 \U0001D7CE\U0001D7CF\U0001D7D1\U0001D7D0.",
       {"\U0001D7D2\U0001D7CF\U0001D7D3 \U0001D7D3\U0001D7D3\U0001D7D3 \U0001D7CE\U0001D7CF\U0001D7D1\U0001D7D0"}},
      {"contact.phone", "\u0664\u0661\u0665 \u0665\u0665\u0665 \u0660\u0661\u0663\u0662", {"\u0664\u0661\u0665 \u0665\u0665\u0665 \u0660\u0661\u0663\u0662"}},
      {"contact.phone", "+\uFF11\u3000(415)\u3000\uFF15\uFF15\uFF15\uFF0D0132", {"\uFF11\u3000(415)\u3000\uFF15\uFF15\uFF15\uFF0D0132"}},
      {"contact.phone", "\uFF14\uFF11\uFF15 \uFF15\uFF15\uFF15 \uFF10\uFF11\uFF13\uFF13", {}},
      {"contact.email", "write maria.lopez\uFF20example.com", {"maria.lopez\uFF20example.com"}},
      {"contact.email", "\uFF4D\uFF41\uFF52\uFF49\uFF41.\uFF4C\uFF4F\uFF50\uFF45\uFF5A@\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.com",
       {"\uFF4D\uFF41\uFF52\uFF49\uFF41.\uFF4C\uFF4F\uFF50\uFF45\uFF5A@\uFF25\uFF38\uFF21\uFF2D\uFF30\uFF2C\uFF25.com"}},
      {"contact.email", "maria\uFF0Elopez \uFF20 example\uFF0Ecom", {"maria\uFF0Elopez \uFF20 example\uFF0Ecom"}},
      {"contact.email", "maria.lopes\uFF20example.com", {}},
  };
  for (const auto& c : cases) {
    // The category is wrapped in a string_view because comparing two const char pointers with ==
    // would compare addresses, not text.
    const char* value = std::string_view(c.category) == "contact.phone" ? "+1 415 555 0132" : "maria.lopez@example.com";
    const std::u32string text = redaction::chars_of(c.text);
    std::vector<std::string> forms;
    for (const auto& [start, end] : value_forms(c.category, value, text))
      forms.push_back(redaction::utf8_of(text.substr(start, end - start)));
    EXPECT_EQ(forms, c.forms) << c.category << ": " << c.text;
    // Ties the two functions together: a form that value_forms locates must also be accepted by
    // same_found_value as the same value.
    for (const auto& form : c.forms) EXPECT_TRUE(same_found_value(c.category, value, form)) << form;
  }
  // A secret is its exact text: a full-width form is another text.
  EXPECT_FALSE(same_found_value("credential.secret", "Hunter2x", "\uFF28unter2x"));
}

// What a copy about to be written still shows: the finds of the copy scan that no choice keeps;
// a replacement the copy writes is no find, even where a format rule would take it for one.
TEST(UnkeptFoundValues, FindsWhatNoChoiceKeepsAndNotTheReplacements) {
  const Value hide_phone = json(R"({"id":"p","category":"contact.phone","action":"hide","scope":"values","values":["+1 415 555 0132"]})");
  // The kept address is spelled in another case than in the copy and the list of occurrences is
  // empty, yet the address in the text still counts as kept.
  const Value keep_mail = json(R"({"id":"k","category":"contact.email","action":"keep","scope":"occurrences","values":["Ann@Example.org"],"occurrence_ids":[]})");
  // The replacement is itself an email address, so the format rules would match it in the written
  // copy.
  const Value custom_mail = json(R"({"id":"c","category":"contact.email","action":"custom","scope":"values","values":["ann@example.org"],"replacement":"privacy@example.net"})");
  struct Case {
    const char* text;
    std::vector<Value> entities;
    std::vector<std::string> unkept;
  };
  // With only the phone hidden, no choice covers the address, so it is reported. In the last three
  // rows a value meant to be hidden or replaced is still in the text under another spelling, and
  // it is reported as written there, not as the plan spells it.
  const Case cases[] = {
      {"Call [redacted] or write to ann@example.org.", {hide_phone}, {"ann@example.org"}},
      {"Call [redacted] or write to ann@example.org.", {hide_phone, keep_mail}, {}},
      {"Call [redacted] or write to privacy@example.net.", {hide_phone, custom_mail}, {}},
      {"Call (415) 555-0132 or write to privacy@example.net.", {hide_phone, custom_mail}, {"(415) 555-0132"}},
      {"Call 415.555.0132 or write to privacy@example.net.", {hide_phone, custom_mail}, {"415.555.0132"}},
      {"Call [redacted] or write to ANN @ Example . org.", {hide_phone, custom_mail}, {"ANN @ Example . org"}},
  };
  for (const auto& c : cases) {
    // The surface has no text of its own; the written text is passed beside it, in the second
    // list.
    WrittenCopy copy{{json(R"({"key":"transcript:txt#reading","kind":"body","prefix":""})")}, {c.text}};
    Value plan{{"custom_terms", Value::array()}, {"entities", Value(c.entities)}};
    // The empty memo supplies no speaker names, so the finds come from the format rules and the
    // plan alone.
    auto found = unkept_found_values(Value::object(), copy, plan);
    ASSERT_TRUE(found) << found.error().message;
    std::vector<std::string> texts;
    for (const auto& f : *found) texts.push_back(core::json::member_text(f, "text"));
    EXPECT_EQ(texts, c.unkept) << c.text;
  }
}

}  // namespace
}  // namespace redaction_editor
