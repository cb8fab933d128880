#include "summary_pdf/pdf_export.h"

#include <atomic>
#include <sys/stat.h>
#include <system_error>

#include "core/uuid.h"
#include "summary_pdf/pdf_failed.h"

namespace summary_pdf {

namespace {

std::atomic<bool> g_busy{false};

}  // namespace

bool try_begin_pdf_export() {
  bool expected = false;
  return g_busy.compare_exchange_strong(expected, true, std::memory_order_acq_rel);
}

bool pdf_export_busy() { return g_busy.load(std::memory_order_acquire); }

core::Result<std::shared_ptr<PdfExportDirectory>> PdfExportDirectory::create(const std::filesystem::path& root) {
  const std::filesystem::path path = root / ("pdf-export-" + core::new_uuid_v4());
  // Made private at once: a folder created with the default mode and narrowed afterwards would be
  // open to others in between.
  if (::mkdir(path.c_str(), 0700) != 0) {
    g_busy.store(false, std::memory_order_release);
    return std::unexpected(pdf_failed_error());
  }
  auto directory = std::shared_ptr<PdfExportDirectory>(new PdfExportDirectory(path));
  // The umask can only have taken bits away; make sure the owner still has them all.
  if (::chmod(path.c_str(), 0700) != 0) return std::unexpected(pdf_failed_error());
  return directory;
}

PdfExportDirectory::~PdfExportDirectory() {
  std::error_code ec;
  std::filesystem::remove(document(), ec);
  std::filesystem::remove(path_, ec);
  g_busy.store(false, std::memory_order_release);
}

void complete_print(std::unique_ptr<PrintCompletionContext> context, bool success) {
  if (!context) return;
  // The share goes before the answer: a caller that wakes on a failure finds the export no longer busy.
  context->directory.reset();
  if (success) context->result.send(true);
  else context->result.send(std::unexpected(pdf_failed_error()));
  context.reset();
}

}  // namespace summary_pdf
