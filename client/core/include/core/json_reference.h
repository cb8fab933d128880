#pragma once
// The strict reader's answers from the pull reader alone (core/json_reader.h). parse() and
// parse_ordered() read through a vectorised validator and leave every text it cannot vouch for
// (any error, "-0", a duplicate member, a nest at the depth limit) to this reader; the two must
// agree on every text, which the tests and the fuzz target check.
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace core::json {

Result<Value> reference_parse(std::string_view text, const ParseOptions& options = {});
Result<Ordered> reference_parse_ordered(std::string_view text, const ParseOptions& options = {});

}  // namespace core::json
