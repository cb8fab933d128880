// The whole voice_api route table, near misses included, as one table of (method, path, body) -> row.
#include <gtest/gtest.h>

#include "workspace/router/route_table.h"
#include "workspace/voice_api_path.h"

namespace {

using core::json::Value;
using workspace::router::match_route;

// One request and the route it must give. The two flags default to false, so a row names them only
// where the task takes something over.
struct Case {
  const char* method;
  const char* path;
  Value body;
  // The position in the route table. Inserting or moving a route changes the numbers after it, and
  // the expected values here have to follow.
  int row;
  bool access = false;    // the task takes over the version access
  bool deletion = false;  // the task takes over the deletion-lock hold
};

// Several routes can fit one request, and the first in table order wins. POST updates/check fits
// both row 2 and the general updates row 9, so it gives 2 only while the narrow row stands first.
TEST(RouteTable, EveryRowAndItsNearMissesMatchInTableOrder) {
  // The batch route gives row 25 for "trash" and for "stop" alike. The action matters for the
  // deletion lock, which the next test checks.
  const Value trash = {{"action", "trash"}};
  // Near misses sit beside their match. "cloud" is row 17 but "cloudy" falls to 44, so a prefix
  // must end at a segment border. The permanent delete, row 26, needs the query to be exactly
  // "permanent=true": another case or an added "&x=1" gives the ordinary delete, row 27. GET
  // memos/merge is read as a memo with the id "merge" and gives 43. Row 44 takes whatever is left
  // and hands over both the access and the deletion hold.
  const Case cases[] = {
      {"POST", "updates/install", {}, 1},
      {"GET", "updates/install", {}, 9},
      {"POST", "updates/check", {}, 2},
      {"GET", "updates/check", {}, 9},
      {"GET", "updates/status", {}, 3},
      {"POST", "updates/status", {}, 9},
      {"POST", "updates/notice", {}, 4},
      {"POST", "updates/prompt", {}, 5},
      {"POST", "updates/cancel", {}, 6},
      {"POST", "updates/prepare", {}, 7},
      {"POST", "updates/preferences", {}, 8},
      {"DELETE", "updates/anything/else", {}, 9},
      {"POST", "updates/check?x=1", {}, 2},
      {"POST", "updates", {}, 44, true, true},  // shorter than "updates/": not an update route
      {"POST", "updates/", {}, 9},
      {"POST", "trash/check", {}, 10},
      {"GET", "trash/check", {}, 44, true, true},
      {"POST", "translation/warm", {}, 11},
      {"GET", "translation/warm", {}, 44, true, true},
      {"GET", "translation/capabilities", {}, 12},
      {"PUT", "memos/42/translations/de", {}, 13, true},
      {"POST", "memos/42/translations", {}, 14, true},
      {"GET", "memos/42/translations", {}, 15},
      {"DELETE", "memos/42/translations", {}, 16},
      {"GET", "memos/42/translations/de", {}, 16},
      {"PUT", "memos/42/translations/de/x", {}, 16},
      {"GET", "cloud", {}, 17},
      {"POST", "cloud/index/rebuild", {}, 17},
      {"GET", "cloudy", {}, 44, true, true},
      {"POST", "memory", {}, 18, true},
      {"GET", "memory/facts?q=1", {}, 18, true},
      {"GET", "memoryx", {}, 44, true, true},
      {"PUT", "mcp/connections", {}, 19, true},
      {"GET", "status", {}, 20},
      {"POST", "status", {}, 20},
      {"GET", "status/", {}, 44, true, true},
      {"GET", "settings", {}, 21, true},
      {"PUT", "settings?x=1", {}, 21, true},
      {"PUT", "whats-new/seen", {}, 22, true},
      {"POST", "whats-new/seen", {}, 44, true, true},
      {"POST", "models/refresh", {}, 23},
      {"POST", "memos/42/reveal", {}, 24},
      {"GET", "memos/42/reveal", {}, 44, true, true},
      {"POST", "memos/batch", {{"action", "stop"}}, 25, true},
      {"POST", "memos/batch", trash, 25, true},
      {"DELETE", "memos/42?permanent=true", {}, 26, false, true},
      {"DELETE", "memos/42?permanent=TRUE", {}, 27, false, true},
      {"DELETE", "memos/42?permanent=true&x=1", {}, 27, false, true},
      {"DELETE", "memos/42", {}, 27, false, true},
      {"DELETE", "memos/42/x", {}, 44, true, true},
      {"POST", "memos/merge", {}, 28},
      {"GET", "memos/merge", {}, 43},
      {"POST", "memos/merge/cancel", {}, 29},
      {"POST", "memos/42/mindmap/render-error", {}, 30},
      {"POST", "memos/42/merge/update-from-sources", {}, 31},
      {"GET", "memos/42/merge", {}, 32},
      {"POST", "memos/42/merge", {}, 44, true, true},
      {"POST", "memos/42/generate", {}, 33, true},
      {"POST", "memos/42/transcribe", {}, 33, true},
      {"POST", "memos/42/retry", {}, 33, true},
      {"POST", "memos/42/pause", {}, 34},
      {"POST", "memos/42/resume", {}, 34},
      {"POST", "memos/42/restore-results", {}, 35, true},
      {"POST", "memos/42/cancel", {}, 36},
      {"POST", "memos/42/mindmap", {}, 37, true},
      {"POST", "memos/42/diarize", {}, 38, true},
      {"GET", "memos/42/diarize", {}, 44, true, true},
      {"GET", "memos/42/waveform", {}, 39},
      {"GET", "memos/42/speaker-previews", {}, 40},
      {"POST", "memos/42/redaction/scan", {}, 41},
      {"GET", "memos/42/redaction/plan", {}, 44, true, true},
      {"PATCH", "memos/42/speakers/SPEAKER_0/enroll", {}, 42},
      {"GET", "memos/42/speakers/SPEAKER_0/enroll", {}, 42},
      {"GET", "memos", {}, 43},
      {"GET", "memos?view=list", {}, 43},
      {"GET", "memos/", {}, 43},
      {"GET", "memos/42", {}, 43},
      {"GET", "memos/42?permanent=true", {}, 43},
      {"POST", "memos", {}, 44, true, true},
      {"PATCH", "memos/42", {}, 44, true, true},
      {"POST", "speakers", {}, 44, true, true},
      {"PATCH", "speakers", {}, 44, true, true},
      {"GET", "speakers", {}, 44, true, true},
      {"get", "memos", {}, 44, true, true},  // methods are compared case-sensitively
      {"GET", "", {}, 44, true, true},
  };
  for (const Case& c : cases) {
    // The path is parsed first, so the query is split off before matching and a row can still look
    // at it separately.
    const auto route = match_route(c.method, workspace::parse_voice_api_path(c.path), c.body);
    EXPECT_EQ(route.row, c.row) << c.method << " " << c.path;
    // The flags are checked apart from the row, since a request can reach the right route and
    // still hand over the wrong hold.
    EXPECT_EQ(route.hands_access, c.access) << c.method << " " << c.path;
    EXPECT_EQ(route.hands_deletion, c.deletion) << c.method << " " << c.path;
  }
}

// Needing the lock and handing it to the task are separate questions. A batch with "trash" needs
// the hold here, yet row 25 above does not hand it over. DELETE memos/42/x needs none, although
// its row 44 has the flag set.
TEST(RouteTable, OnlyTheTrashRoutesTakeTheDeletionLock) {
  using workspace::router::needs_deletion_hold;
  auto p = workspace::parse_voice_api_path;
  EXPECT_TRUE(needs_deletion_hold("POST", p("memos/batch"), Value{{"action", "trash"}}));
  EXPECT_FALSE(needs_deletion_hold("POST", p("memos/batch"), Value{{"action", "stop"}}));
  // The action is compared with its case, so "Trash" does not count as the trash action.
  EXPECT_FALSE(needs_deletion_hold("POST", p("memos/batch"), Value{{"action", "Trash"}}));
  // A query makes no difference to the batch route.
  EXPECT_TRUE(needs_deletion_hold("POST", p("memos/batch?x=1"), Value{{"action", "trash"}}));
  EXPECT_TRUE(needs_deletion_hold("DELETE", p("memos/42?permanent=true"), Value()));
  // "memos/" has two segments, the second empty, and so still has the shape of a delete of one
  // memo. With a third segment, as below, it has not.
  EXPECT_TRUE(needs_deletion_hold("DELETE", p("memos/"), Value()));
  EXPECT_FALSE(needs_deletion_hold("DELETE", p("memos/42/x"), Value()));
  EXPECT_FALSE(needs_deletion_hold("DELETE", p("folders/42"), Value()));
}

TEST(VoiceApiPath, KeepsEmptySegmentsAndLeavesTheQueryOut) {
  auto p = workspace::parse_voice_api_path("memos/42?permanent=true");
  EXPECT_EQ(p.path_part, "memos/42");
  EXPECT_EQ(p.query, "permanent=true");
  EXPECT_EQ(p.segments, (std::vector<std::string>{"memos", "42"}));
  EXPECT_EQ(workspace::parse_voice_api_path("memos").segments.size(), 1u);
  // The slash at the end adds an empty segment, which is how "memos/" can be told from "memos".
  EXPECT_EQ(workspace::parse_voice_api_path("memos/").segments, (std::vector<std::string>{"memos", ""}));
  // Even an empty path gives one segment, so reading the first one is always valid.
  EXPECT_EQ(workspace::parse_voice_api_path("").segments, (std::vector<std::string>{""}));
  EXPECT_EQ(workspace::parse_voice_api_path("memos//x").segments,
            (std::vector<std::string>{"memos", "", "x"}));
  // Only the first question mark splits; a later one belongs to the query.
  EXPECT_EQ(workspace::parse_voice_api_path("a?b?c").query, "b?c");
}

}  // namespace
