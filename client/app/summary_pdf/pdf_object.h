#pragma once
// A PDF object as the text layer of a summary export sees it: the eight basic kinds plus
// streams and indirect references. Dictionaries keep their entries in written order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace summary_pdf {

struct PdfObject;
struct PdfEntry;

struct PdfName {
  std::string value;  // without the leading "/"
  bool operator==(const PdfName&) const = default;
};
struct PdfString {
  std::string bytes;
  bool operator==(const PdfString&) const = default;
};
struct PdfReference {
  uint32_t number = 0;
  uint16_t generation = 0;
  bool operator==(const PdfReference&) const = default;
};
struct PdfArray {
  std::vector<PdfObject> items;
  bool operator==(const PdfArray&) const;
};
struct PdfDictionary {
  // Not std::pair: with PdfObject still incomplete here, Clang cannot instantiate
  // pair<string, PdfObject> (its default constructor's checks lead back into this vector).
  std::vector<PdfEntry> entries;
  // The first entry of that key, or null.
  const PdfObject* find(std::string_view key) const;
  bool operator==(const PdfDictionary&) const;
};
struct PdfStream {
  PdfDictionary dictionary;
  std::string data;
  bool operator==(const PdfStream&) const;
};

struct PdfObject {
  std::variant<std::monostate, bool, int64_t, double, PdfName, PdfString, PdfArray, PdfDictionary, PdfStream,
               PdfReference>
      value;
  bool operator==(const PdfObject&) const = default;
};

struct PdfEntry {
  std::string key;
  PdfObject value;
  bool operator==(const PdfEntry&) const = default;
};

}  // namespace summary_pdf
