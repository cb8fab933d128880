// The export command over its ports: the PDF path gets the page's request from the calling
// window, a closed workspace is the command's rejection, and the page's flags classify a failure.
#include "workspace/exports/export_command.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "core/blocking_pool.h"
#include "summary_pdf/pdf_export_command.h"

namespace {

using core::json::Value;
using workspace::ExportOutcome;

// The fake PDF port copies the request and then fails, so one call checks both directions: the
// page's values must arrive in the request, and the port's message must come back unchanged as the
// command's error.
TEST(ExportCommand, APdfGoesToThePdfPortWithTheCallingWindowAndTheSummaryFacts) {
  std::optional<workspace::PdfExportRequest> seen;
  workspace::ExportPorts ports;
  ports.export_pdf = [&](const workspace::PdfExportRequest& r) {
    seen = r;
    return ExportOutcome::failure(ExportOutcome::Kind::NotPublished, "recording.export.pdfBusy");
  };
  // The page's flat JSON names become request fields: id turns into memo_id, and the number 4 is
  // read as an unsigned revision. Nothing here mentions sources or redaction, so both flags must
  // arrive false.
  const Value values{{"id", "m1"},
                     {"format", "pdf"},
                     {"destination", "/tmp/out.pdf"},
                     {"summaryId", "s1"},
                     {"expectedRevision", 4},
                     {"pdfReadingText", "Notes"}};
  auto answer = workspace::voice_export(ports, values, "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "recording.export.pdfBusy");
  // Stops here if the port was not called, because the lines below read through the optional.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->window, "main");
  EXPECT_EQ(seen->memo_id, "m1");
  EXPECT_EQ(seen->summary_id, "s1");
  EXPECT_EQ(seen->expected_revision, 4u);
  EXPECT_EQ(seen->reading_text, "Notes");
  EXPECT_FALSE(seen->include_sources);
  EXPECT_FALSE(seen->has_redaction);
}

TEST(ExportCommand, AClosedWorkspaceIsTheRejectionOfEveryOtherFormat) {
  core::BlockingPool pool(1);
  workspace::ExportPorts ports;
  // The pool is declared before the ports that point to it, so it is destroyed after them.
  ports.blocking = &pool;
  int asked = 0;
  ports.workspace = [&]() -> core::Result<std::shared_ptr<workspace::WorkspaceState>> {
    ++asked;
    return core::fail("The workspace is not open");
  };
  // An md request that reached this port would fail the test here, besides returning the wrong
  // message.
  ports.export_pdf = [](const workspace::PdfExportRequest&) -> ExportOutcome {
    ADD_FAILURE() << "a transcript is not a PDF";
    return ExportOutcome::failure(ExportOutcome::Kind::Unknown, "no");
  };
  auto answer = workspace::voice_export(ports, Value{{"id", "m1"}, {"format", "md"}}, "main");
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, "The workspace is not open");
  // One request asks for the workspace once; a refusal is not retried.
  EXPECT_EQ(asked, 1);
}

}  // namespace
