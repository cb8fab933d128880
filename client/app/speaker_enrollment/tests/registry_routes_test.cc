// The registered-speaker routes of the workspace service over the real speaker store.
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "core/json.h"
#include "speaker_workspace_support.h"
#include "workspace/edits/speaker_registry.h"
#include "workspace_database/record_store.h"

namespace speaker_enrollment {
namespace {

using core::json::Value;

// Calls the route function directly on a fresh workspace's connection, so no HTTP server takes
// part.
class RegistryRoutes : public ::testing::Test, public test::SpeakerWorkspaceFixture {
 protected:
  // Holds the writer lock for one call and releases it on return, so a test can send several
  // requests in a row. The check on matched tells a refusal by the route apart from a path it did
  // not recognise, since both could otherwise look like an error.
  core::Result<Value> route(std::string method, std::vector<std::string> seg, const Value& body = Value::object()) {
    auto guard = workspace_database::lock_writer_checked(state().writer());
    bool matched = false;
    auto r = workspace::speaker_registry_route(guard->connection(), seg, method, body, matched);
    EXPECT_TRUE(matched);
    return r;
  }
};

// Each character takes two bytes in UTF-8, so chars(200) is 400 bytes long. It is accepted only if
// the limit counts characters and not bytes.
std::string chars(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += "\u00e9";
  return s;
}

TEST_F(RegistryRoutes, BodiesAreCheckedAtTheirLimits) {
  ASSERT_TRUE(route("POST", {"speakers"}, {{"name", "Taken"}}));
  struct Case {
    Value body;
    const char* error;  // null: accepted
  };
  // The rows run in order on one database, so the names A1 to A8 differ to keep the duplicate
  // check out of the way. That check is case-sensitive: "taken" passes beside "Taken". Equal
  // aliases are not merged before counting, as 21 times "x" is over the limit.
  const Case cases[] = {
      {{{"name", "  "}}, "Name must contain 1\u2013200 characters"},
      {{{"name", chars(201)}}, "Name must contain 1\u2013200 characters"},
      {{{"name", chars(200)}}, nullptr},
      {{{"name", "Taken"}}, "A speaker with this name already exists"},
      {{{"name", "taken"}}, nullptr},
      {{{"name", "A1"}, {"aliases", Value(std::vector<std::string>(20, "x"))}}, nullptr},
      {{{"name", "A2"}, {"aliases", Value(std::vector<std::string>(21, "x"))}}, "Use up to 20 aliases of at most 200 characters"},
      {{{"name", "A3"}, {"aliases", {chars(201)}}}, "Use up to 20 aliases of at most 200 characters"},
      {{{"name", "A4"}, {"aliases", "x"}}, "Aliases must be an array"},
      {{{"name", "A5"}, {"aliases", {1}}}, "An alias must be text"},
      {{{"name", "A6"}, {"avatar", std::string(2000, 'a')}}, nullptr},
      {{{"name", "A7"}, {"avatar", std::string(2001, 'a')}}, "Avatar reference must contain at most 2,000 characters"},
      {{{"name", "A8"}, {"avatar", 3}}, "Avatar must be text"},
  };
  for (const Case& c : cases) {
    auto r = route("POST", {"speakers"}, c.body);
    if (c.error) {
      ASSERT_FALSE(r) << c.body.dump().substr(0, 80);
      EXPECT_EQ(r.error().message, c.error) << c.body.dump().substr(0, 80);
    } else {
      EXPECT_TRUE(r) << c.body.dump().substr(0, 80) << ": " << r.error().message;
    }
  }
  // A body refused before the create leaves nothing; one whose profile step the registry refuses
  // leaves the speaker with its name only (the registry's calls are not one transaction).
  auto listed = route("GET", {"speakers"});
  ASSERT_TRUE(listed);
  std::map<std::string, Value> by_name;
  for (const Value& s : (*listed)["speakers"]) by_name[s["name"].get<std::string>()] = s;
  // These three have the right types and break a length or count limit, which is found after the
  // speaker was created.
  for (const char* kept : {"A2", "A3", "A7"}) {
    ASSERT_TRUE(by_name.contains(kept)) << kept;
    EXPECT_EQ(by_name[kept]["aliases"], Value::array()) << kept;
    EXPECT_EQ(by_name[kept]["avatar"], "") << kept;
  }
  // These three have a value of the wrong type, which is found before anything is written.
  for (const char* refused : {"A4", "A5", "A8"}) EXPECT_FALSE(by_name.contains(refused)) << refused;
}

TEST_F(RegistryRoutes, CreateRenameProfileAndDelete) {
  // Covers the clean-up of input: spaces around the name and alias are cut, and the alias that is
  // empty is dropped.
  auto made = route("POST", {"speakers"}, {{"name", " Ann "}, {"aliases", {" Annie ", ""}}, {"use_name", false}});
  ASSERT_TRUE(made) << made.error().message;
  const std::string id = (*made)["id"];
  EXPECT_EQ((*made)["name"], "Ann");
  EXPECT_EQ((*made)["aliases"], Value({"Annie"}));
  EXPECT_EQ((*made)["useName"], false);
  // The two absent fields behave differently: aliases keep their stored value, but use_name goes
  // back to true although it was created as false. A client that wants to keep false has to send
  // it again.
  auto same = route("PATCH", {"speakers", id}, {{"name", "Ann"}});
  ASSERT_TRUE(same) << "renaming to the own name passes";
  EXPECT_EQ((*same)["aliases"], Value({"Annie"})) << "absent aliases keep the current ones";
  EXPECT_EQ((*same)["useName"], true) << "use_name not given is true";
  EXPECT_EQ(route("PATCH", {"speakers", "nobody"}, {{"name", "X"}}).error().message, "Speaker not found");
  ASSERT_TRUE(route("DELETE", {"speakers", id}));
  // Deleting twice shows that a missing speaker is an error and not a silent success.
  EXPECT_EQ(route("DELETE", {"speakers", id}).error().message, "Speaker not found");
  EXPECT_EQ((*route("GET", {"speakers"}))["speakers"], Value::array());
}

}  // namespace
}  // namespace speaker_enrollment
