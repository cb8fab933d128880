#include "locale/catalogue.h"

#include <cstdio>
#include <cstdlib>

#include "core/json.h"
#include "core/unicode.h"

namespace locale {

namespace {

TextMap text_map(const core::json::Value& doc, const char* member) {
  TextMap out;
  auto it = doc.find(member);
  if (it == doc.end() || !it->is_object()) return out;
  out.reserve(it->size());
  for (const auto& [key, value] : it->items())
    out.emplace(key, value.is_string() ? value.get<std::string>() : std::string());
  return out;
}

template <class Map>
const std::string* find(const Map& map, std::string_view key) {
  auto it = map.find(key);
  return it == map.end() ? nullptr : &it->second;
}

}  // namespace

Catalogue parse_catalogue(std::string_view document) {
  auto doc = core::json::parse(document);
  if (!doc || !doc->is_object()) {
    std::fputs("embedded native locale resource must be valid JSON\n", stderr);
    std::abort();
  }
  return Catalogue{text_map(*doc, "en"), text_map(*doc, "zh-CN"), text_map(*doc, "ru"), text_map(*doc, "aliases")};
}

const Catalogue& catalogue() {
  static const Catalogue c = parse_catalogue(native_catalogue_document());
  return c;
}

std::string translate(const Catalogue& c, std::string_view locale, std::string_view text) {
  std::string_view key;
  if (auto it = c.en.find(text); it != c.en.end()) {
    key = it->first;
  } else if (const std::string* k = find(c.aliases, text)) {
    key = *k;
  } else if (const std::string* lk = find(c.aliases, core::to_lower(text))) {
    key = *lk;
  } else {
    return std::string(text);
  }
  const auto& map = locale == "ru" ? c.ru : locale == "zh-CN" ? c.zh_cn : c.en;
  if (const std::string* v = find(map, key); v && !v->empty()) return *v;
  if (const std::string* en = find(c.en, key)) return *en;
  return std::string(text);
}

std::string translate(std::string_view locale, std::string_view text) { return translate(catalogue(), locale, text); }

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
