#pragma once
// The compiled-in JSON texts of the template catalogues.
#include <string_view>

namespace summary_generation {

extern const std::string_view kBuiltinCatalogueText;
extern const std::string_view kRussianCatalogueText;
extern const std::string_view kChineseCatalogueText;

}  // namespace summary_generation
