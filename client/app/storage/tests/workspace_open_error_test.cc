// Display texts of the workspace database open error.
#include <gtest/gtest.h>

#include "storage/open_error.h"

namespace storage {
namespace {

TEST(WorkspaceOpenError, DisplaysTheVersionsRightAfterTheLetterV) {
  // The first number is the version found in the file, the second the one supported.
  EXPECT_EQ(WorkspaceOpenError::schema_too_new(7, 5).display_text(),
            "Workspace database schema v7 is newer than supported v5. Please update Vesperlyn.");
  // Without a second argument the supported version shown is 1.
  EXPECT_EQ(WorkspaceOpenError::schema_too_new(2).display_text(),
            "Workspace database schema v2 is newer than supported v1. Please update Vesperlyn.");
  // A negative version keeps its sign directly after the "v".
  EXPECT_EQ(WorkspaceOpenError::schema_too_new(-3, -1).display_text(),
            "Workspace database schema v-3 is newer than supported v-1. Please update Vesperlyn.");
}

TEST(WorkspaceOpenError, MigrationFailureShowsTheStageEvenWithAnEmptyMessage) {
  EXPECT_EQ(WorkspaceOpenError::migration_failed("backup_failed", "No space left on device").display_text(),
            "Workspace database migration failed (backup_failed): No space left on device");
  // With an empty message the text still ends in a colon and a space, so the stage stays readable
  // and the format does not change.
  EXPECT_EQ(WorkspaceOpenError::migration_failed("schema_mismatch", "").display_text(),
            "Workspace database migration failed (schema_mismatch): ");
}

}  // namespace
}  // namespace storage
