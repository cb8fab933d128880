#pragma once
// File-name parts made of a package's own texts (its version, its backend): only ASCII letters,
// digits and "-" pass, every other character becomes one "_", so a manifest can never bring a
// path separator, a dot or a non-ASCII character into a name.
#include <string>
#include <string_view>

namespace local_ai_runtime_packages {

std::string sanitize_name_part(std::string_view text);

}  // namespace local_ai_runtime_packages
