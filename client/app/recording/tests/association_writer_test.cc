// The session's application associations in the three writer forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/record.h"
#include "recording/integrity_receipt.h"

namespace recording {
namespace {

namespace cj = core::json;

// Checks that text written straight from the associations puts the key before the instance,
// compact or pretty, while the same association turned into a Value is written with the instance
// first. Quotes inside an instance must come out escaped in both text forms.
TEST(AssociationWriter, KeyThenInstanceInEveryForm) {
  const std::vector<Association> apps = {{"zoom", "pid:41"}, {"meet", "tab \"1\""}};
  std::string compact;
  cj::append_text(compact, apps);
  EXPECT_EQ(compact, R"([{"key":"zoom","instance":"pid:41"},{"key":"meet","instance":"tab \"1\""}])");

  std::string doc = "{\n  \"associated_apps\": ";
  // The line already starts with two spaces, so depth 1 gives elements four.
  cj::append_pretty_text(doc, apps, 1);
  doc += "\n}";
  EXPECT_EQ(doc, R"({
  "associated_apps": [
    {
      "key": "zoom",
      "instance": "pid:41"
    },
    {
      "key": "meet",
      "instance": "tab \"1\""
    }
  ]
})");

  const cj::Value v = cj::to_value(apps[0]);
  EXPECT_EQ(cj::write_compact(v), R"({"instance":"pid:41","key":"zoom"})");
  std::string empty;
  cj::append_pretty_text(empty, std::vector<Association>{}, 2);
  EXPECT_EQ(empty, "[]");
}

}  // namespace
}  // namespace recording
