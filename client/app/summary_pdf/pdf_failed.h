#pragma once
// The failure of the export's PDF step when the document cannot be printed or read back: the
// interface catalogue key of its message, a new owned copy on every call.
#include <string_view>

#include "core/error.h"

namespace summary_pdf {

inline constexpr std::string_view kPdfFailedKey = "recording.export.pdfFailed";

inline core::Error pdf_failed_error() { return core::Error(std::string(kPdfFailedKey)); }

}  // namespace summary_pdf
