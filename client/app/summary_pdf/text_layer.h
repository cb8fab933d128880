#pragma once
// Pure pieces of the PDF text layer: picking the font dictionaries of a document and the
// hexadecimal UTF-16 form that the character maps use for the Unicode side.
#include <string>
#include <string_view>
#include <vector>

#include "summary_pdf/pdf_object.h"

namespace summary_pdf {

// Copies, in order, of the objects that are dictionaries whose `Type` is the name "Font"
// (exactly; "font" or a string "Font" do not count). Everything else is skipped silently.
std::vector<PdfDictionary> font_dictionaries(const std::vector<PdfObject>& objects);

// Appends each UTF-16 code unit of `text` as four upper-case hex digits, no separators; a
// character above U+FFFF gives its two surrogates, high first. Invalid UTF-8 counts as U+FFFD.
void append_utf16_hex(std::string_view text, std::string& out);

}  // namespace summary_pdf
