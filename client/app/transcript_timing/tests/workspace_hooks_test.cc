/*
 * Installs the timing hooks into the hook set that the workspace database shares and calls them
 * through that set, as the database would. The set is global state, so the fixture saves it before
 * each test and puts it back afterwards, before the base fixture is torn down.
 */
#include "transcript_timing/workspace_hooks.h"

#include "timing_fixture.h"
#include "workspace_database/neighbour_hooks.h"

namespace transcript_timing::test {
namespace {

class WorkspaceHooks : public TimingFixture {
 public:
  void SetUp() override {
    TimingFixture::SetUp();
    saved_ = *workspace_database::neighbour_hooks();
  }
  void TearDown() override {
    workspace_database::set_neighbour_hooks(saved_);
    TimingFixture::TearDown();
  }
  workspace_database::NeighbourHooks saved_;
};

TEST_F(WorkspaceHooks, MemoRecordsGetTheTimingViewAndOtherHooksStay) {
  auto with_other = saved_;
  // Set before the install, so that "h" coming back below proves that installing adds to the
  // present hooks instead of replacing them.
  with_other.source_hash_of_memo = [](const Value&) { return std::optional<std::string>("h"); };
  workspace_database::set_neighbour_hooks(with_other);
  install_workspace_hooks();
  // Fetched after the install, so the calls below go through the new set.
  auto hooks = workspace_database::neighbour_hooks();
  add_segment("s1", "Hello.", 0, 1);
  store_attribution({{0, 1, "S1"}});
  Value record = memo_;
  workspace_database::hooks::timing_validation_view(*hooks, record);
  EXPECT_EQ(record["transcript_spans_current"], true);
  EXPECT_TRUE(workspace_database::hooks::projected_timing_current(*hooks, memo_));
  EXPECT_TRUE(workspace_database::hooks::project_memo_timing(*hooks, memo_));
  EXPECT_EQ(workspace_database::hooks::source_hash_of_memo(*hooks, memo_), "h");
  // The memo is the same as before. The answer changes because the hook looks at the media again
  // instead of trusting the stored spans.
  std::filesystem::remove(source_);
  EXPECT_FALSE(workspace_database::hooks::projected_timing_current(*hooks, memo_));
}

}  // namespace
}  // namespace transcript_timing::test
