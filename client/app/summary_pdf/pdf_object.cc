/*
 * Compares PDF containers by their contents and looks up dictionary entries by key.
 */
#include "summary_pdf/pdf_object.h"

namespace summary_pdf {

bool PdfArray::operator==(const PdfArray& o) const { return items == o.items; }
bool PdfDictionary::operator==(const PdfDictionary& o) const { return entries == o.entries; }
bool PdfStream::operator==(const PdfStream& o) const { return dictionary == o.dictionary && data == o.data; }

// Scans in entry order, so the first match wins; the pointer refers into `entries`, null when
// absent.
const PdfObject* PdfDictionary::find(std::string_view key) const {
  for (const auto& [k, v] : entries)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace summary_pdf
