// The per-session source hashes and the status menu's recorder item.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "external_recorder/recorder_service.h"
#include "external_recorder/sync/session_caches.h"

using core::json::Value;

namespace {

// Stands in for the main thread: work the service posts is only stored, and runs when a test calls
// run_main_queue. The service is declared after the queue and so is released first, while the
// queue still exists.
struct SessionCachesFixture {
  std::vector<std::function<void()>> main_queue;
  std::shared_ptr<external_recorder::RecorderService> service;
  SessionCachesFixture() {
    external_recorder::RecorderServicePorts ports;
    // The lambda holds a pointer to the fixture, so the fixture has to stay where it is for as
    // long as the service may post.
    ports.post_to_main = [this](std::function<void()> work) {
      main_queue.push_back(std::move(work));
      return true;
    };
    service = external_recorder::RecorderService::create(std::move(ports));
  }
  void run_main_queue() {
    // The queue is moved to a local before it runs. Work that posts more work then appends to
    // main_queue without disturbing the loop, and that addition waits for the next call.
    auto queued = std::move(main_queue);
    main_queue.clear();
    for (auto& work : queued) work();
  }
};

}  // namespace

TEST(SessionCaches, ANewSessionOrALostLinkForgetsTheObservedHashes) {
  SessionCachesFixture f;
  f.service->link_source("key-a", "session-1", "hash-a");
  external_recorder::sync::clear_session_caches(*f.service);
  EXPECT_TRUE(f.service->linked_sources().empty());

  // Linked again because the clear above emptied the map; without it the check after the
  // disconnect would pass with nothing to forget.
  f.service->link_source("key-a", "session-1", "hash-a");
  f.service->publish_disconnected("lost");
  EXPECT_TRUE(f.service->linked_sources().empty());
}

TEST(SessionCaches, TheImportsOfASessionAreForgottenOnlyWhenTheSessionEnds) {
  SessionCachesFixture f;
  f.service->note_imported_identity("key-a");
  // Noted twice on purpose: the list compared below must hold key-a once.
  f.service->note_imported_identity("key-a");
  f.service->link_source("key-a", "session-1", "hash-a");
  // The automatic pass reads the originals again: the hashes go, the session's imports stay.
  external_recorder::sync::clear_observed_source_hashes(*f.service);
  EXPECT_TRUE(f.service->linked_sources().empty());
  EXPECT_TRUE(f.service->identity_imported("key-a"));
  EXPECT_FALSE(f.service->identity_imported("key-b"));
  EXPECT_EQ(f.service->imported_identities(), (std::vector<std::string>{"key-a"}));

  // A new session starts empty.
  external_recorder::sync::clear_session_caches(*f.service);
  EXPECT_FALSE(f.service->identity_imported("key-a"));

  // So does the one after a lost link.
  f.service->note_imported_identity("key-b");
  f.service->publish_disconnected("lost");
  EXPECT_TRUE(f.service->imported_identities().empty());
}

// Associations outlive clear_observed_source_hashes, as imports do, and go with
// clear_session_caches or a lost link.
TEST(SessionCaches, TheMemoAssociationsOfASessionGoWithItsImports) {
  SessionCachesFixture f;
  f.service->note_source_association("key-a", "memo-1", "p1");
  EXPECT_EQ(f.service->source_association("key-a"),
            (external_recorder::RecorderService::SourceAssociation{"memo-1", "p1"}));
  EXPECT_FALSE(f.service->source_association("key-b"));
  external_recorder::sync::clear_observed_source_hashes(*f.service);
  EXPECT_TRUE(f.service->source_association("key-a"));
  external_recorder::sync::clear_session_caches(*f.service);
  EXPECT_FALSE(f.service->source_association("key-a"));
  f.service->note_source_association("key-a", "memo-1", "p1");
  f.service->publish_disconnected("lost");
  EXPECT_FALSE(f.service->source_association("key-a"));
}

TEST(SessionCaches, TheAttachedStatusItemShowsTheStateAtOnceAndEveryNewerOne) {
  SessionCachesFixture f;
  std::vector<Value> shown;
  external_recorder::sync::attach_status_menu_item(*f.service, [&](const Value& summary) { shown.push_back(summary); });
  // Whatever the service posted for the main thread waits until this call, so the count is taken
  // only afterwards.
  f.run_main_queue();
  ASSERT_EQ(shown.size(), 1u);
  const Value first_revision = f.service->live_state_copy()["revision"];
  EXPECT_EQ(shown[0]["revision"], first_revision);
  EXPECT_EQ(shown[0]["phase"], "disconnected");

  f.service->publish_auth_required();
  f.run_main_queue();
  ASSERT_EQ(shown.size(), 2u);
  // The revision must be strictly greater, which tells a newer state from a second showing of the
  // first one.
  EXPECT_GT(shown[1]["revision"].get<uint64_t>(), first_revision.get<uint64_t>());
  EXPECT_EQ(external_recorder::status_phase_key(shown[1]), "native.phase.authRequired");
}
