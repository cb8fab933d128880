/*
 * Carries three small JSON catalogues and reads summary labels out of them by locale and key. The
 * documents are parsed together on the first lookup and kept for the rest of the process, in the
 * fixed order English, Chinese, Russian that the lookups index by number. Table labels fall back
 * from the chosen language to English and then to the key, while workspace labels report a miss to
 * the caller.
 */
#include "native_texts/summary_table_labels.h"

#include "core/lazy.h"

namespace native_texts {

namespace json = core::json;

namespace {

// The interface catalogues belong to the web front end; the program carries the one section it
// reads, in the same place of the document.
constexpr std::string_view kEnglish = R"json({"summary":{"workspace":{"structure":{
  "overview":"Overview","topic":"Topics","keyPoints":"Key points","detail":"Detail",
  "actionItems":"Action items","item":"Item","owner":"Owner","due":"Due","source":"Source",
  "notSpecified":"Not specified","noActions":"No action items were identified.",
  "noKeyPoints":"No reliable key points were extracted from this summary."},
  "tableAction":"Action","tableDetails":"Details","tableTopic":"Topic"}}})json";

constexpr std::string_view kChinese = R"json({"summary":{"workspace":{"structure":{
  "overview":"总览","topic":"议题","keyPoints":"重点摘要","detail":"说明",
  "actionItems":"待办事项","item":"事项","owner":"负责人","due":"截止","source":"来源",
  "notSpecified":"未明确","noActions":"本次没有明确的待办。",
  "noKeyPoints":"这份总结未能提取到可靠的重点。"},
  "tableAction":"行动","tableDetails":"详情","tableTopic":"主题"}}})json";

constexpr std::string_view kRussian = R"json({"summary":{"workspace":{"structure":{
  "overview":"Обзор","topic":"Темы","keyPoints":"Ключевые пункты","detail":"Пояснение",
  "actionItems":"Задачи","item":"Задача","owner":"Ответственный","due":"Срок","source":"Источник",
  "notSpecified":"Не указано","noActions":"Явных задач нет.",
  "noKeyPoints":"Из этого резюме не удалось извлечь надёжные ключевые пункты."},
  "tableAction":"Действие","tableDetails":"Подробности","tableTopic":"Тема"}}})json";

// A parse failure becomes a null value instead of an error, so one broken language costs only its
// own labels and leaves the other two usable.
json::Value parse_or_null(std::string_view text) {
  auto parsed = json::parse(text);
  return parsed ? std::move(*parsed) : json::Value();
}

// Relies on json::member accepting a null or absent value at each step: a null catalogue, a
// missing level and a label that is not a string all end as nullopt, which starts the fallback.
std::optional<std::string> label_in(const json::Value& catalog, std::string_view key) {
  const auto& v = json::member(
      json::member(json::member(json::member(catalog, "summary"), "workspace"), "structure"), key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace

InterfaceCatalogs parse_interface_catalogs(std::string_view en, std::string_view zh_cn, std::string_view ru) {
  // The positions matter: the lookups below take 0 as English, 1 as Chinese and 2 as Russian.
  return InterfaceCatalogs{parse_or_null(en), parse_or_null(zh_cn), parse_or_null(ru)};
}

const InterfaceCatalogs& interface_locale_catalogs() {
  static const core::Lazy<InterfaceCatalogs> catalogs(
      [] { return parse_interface_catalogs(kEnglish, kChinese, kRussian); });
  return catalogs.get();
}

std::string summary_table_label(const InterfaceCatalogs& catalogs, std::string_view locale,
                                std::string_view key) {
  const json::Value& chosen = locale == "ru" ? catalogs[2] : locale == "zh-CN" ? catalogs[1] : catalogs[0];
  if (auto label = label_in(chosen, key)) return *label;
  if (auto label = label_in(catalogs[0], key)) return *label;
  return std::string(key);
}

std::string summary_table_label(std::string_view locale, std::string_view key) {
  return summary_table_label(interface_locale_catalogs(), locale, key);
}

// Reads one level above the table labels, so "tableAction" is found here but "owner" is not.
// "structure" itself gives nullopt, because it is an object and not a string.
std::optional<std::string> summary_workspace_label(std::string_view locale, std::string_view key) {
  const InterfaceCatalogs& catalogs = interface_locale_catalogs();
  const json::Value& chosen = locale == "ru" ? catalogs[2] : locale == "zh-CN" ? catalogs[1] : catalogs[0];
  const auto& v = json::member(json::member(json::member(chosen, "summary"), "workspace"), key);
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

}  // namespace native_texts
