// Every journal call in the program's sources whose module and event are written out names a
// module and an event of the vocabulary, and every field written out with a literal key (and a
// literal text value) is one the record keeps. A refused record is dropped whole at run time, so
// a misnamed call would otherwise only show as a counter.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime_journal/field_rules.h"

namespace {

namespace fs = std::filesystem;

struct CallSite {
  std::string where;  // file:line
  std::string module;
  std::string event;
  std::string args;  // the rest of the argument list
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The text up to the parenthesis that closes the one before `from` (string literals skipped).
std::string until_close(const std::string& text, size_t from) {
  int depth = 1;
  for (size_t i = from; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"') {
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')' && --depth == 0) {
      return text.substr(from, i - from);
    }
  }
  return text.substr(from);
}

std::vector<CallSite> literal_call_sites(const fs::path& root) {
  static const std::regex call(R"re(runtime_journal::record(?:_at_level)?\(\s*"([^"]*)"\s*,\s*"([^"]*)")re");
  std::vector<CallSite> sites;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const fs::path& p = entry.path();
    if (!entry.is_regular_file() || (p.extension() != ".cc" && p.extension() != ".h")) continue;
    if (p.string().find("/tests/") != std::string::npos) continue;
    const std::string text = read_file(p);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), call); it != std::sregex_iterator(); ++it) {
      const size_t at = static_cast<size_t>(it->position(0));
      const size_t line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n'));
      const size_t after = at + static_cast<size_t>(it->length(0));
      sites.push_back({fs::relative(p, root).string() + ":" + std::to_string(line), (*it)[1], (*it)[2],
                       until_close(text, after)});
    }
  }
  return sites;
}

TEST(JournalCallSites, EveryWrittenOutModuleEventAndFieldIsInTheVocabulary) {
  const auto sites = literal_call_sites(VESPERLYN_APP_SOURCE_DIR);
  // The scan itself must find the calls; the program has dozens.
  ASSERT_GT(sites.size(), 40u);

  static const std::regex literal_field(R"re(\{\s*"([a-z0-9_]+)"\s*,\s*("([^"\\]*)")?)re");
  std::vector<std::string> refused;
  for (const auto& s : sites) {
    const std::string name = s.where + " " + s.module + "/" + s.event;
    if (!runtime_journal::is_known_module(s.module)) refused.push_back(name + ": module");
    if (!runtime_journal::is_known_event(s.event)) refused.push_back(name + ": event");
    for (auto it = std::sregex_iterator(s.args.begin(), s.args.end(), literal_field); it != std::sregex_iterator();
         ++it) {
      const std::string key = (*it)[1];
      if (!runtime_journal::is_known_field_key(key)) {
        refused.push_back(name + ": key " + key);
        continue;
      }
      if (!(*it)[2].matched) continue;
      const nlohmann::json value = std::string((*it)[3]);
      if (!runtime_journal::field_admitted(s.module, s.event, key, value, false) ||
          !runtime_journal::field_value_valid(key, value))
        refused.push_back(name + ": " + key + "=" + value.dump());
    }
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
}

}  // namespace
