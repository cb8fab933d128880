#pragma once
// Characters a person does not see: the Default_Ignorable_Code_Point property (ICU underneath),
// apart from the rest of the unicode helpers so that few files depend on it.
#include <string>
#include <string_view>

namespace core::unicode {

// Zero-width space and joiners, soft hyphen, word joiner, byte-order mark, direction marks and
// the other characters that render as nothing.
bool is_default_ignorable(char32_t c);

// The text without its default-ignorable characters.
std::u32string without_default_ignorables(std::u32string_view text);

}  // namespace core::unicode
