/*
 * Looks a text up in the built-in catalogue and fills its named placeholders. Translation comes
 * first, so the placeholders filled are those of the translated text, which may stand in another
 * order than in English.
 */
#include "locale/catalogue.h"

#include "native_texts/native_locale_catalog.h"

namespace locale {

std::string translate(std::string_view locale, std::string_view text) {
  return native_texts::lookup_native_text(locale, text);
}

std::string fill_placeholders(std::string_view text, const Pairs& pairs) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  while (pos < text.size()) {
    const size_t open = text.find('{', pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    // The name runs to the nearest closing brace, even past another opening one: in "{a{b}" the
    // name looked up is "a{b", and if no pair has it the whole stretch is copied as written.
    const size_t close = text.find('}', open + 1);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string_view name = text.substr(open + 1, close - open - 1);
    const std::pair<std::string, std::string>* hit = nullptr;
    for (const auto& p : pairs)
      if (p.first == name) {
        hit = &p;
        break;
      }
    if (hit)
      out.append(hit->second);
    else
      out.append(text.substr(open, close - open + 1));
    pos = close + 1;
  }
  return out;
}

std::string translate_with(std::string_view locale, std::string_view text, const Pairs& pairs) {
  return fill_placeholders(translate(locale, text), pairs);
}

}  // namespace locale
