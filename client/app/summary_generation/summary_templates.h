#pragma once
// The summary templates: six built-in catalogue templates with their Russian and Chinese
// entries, the podcast and custom templates built in code, the aliases, and the per-request
// choices of template, default title and section headings.
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/json.h"

namespace summary_generation {

// The six catalogue ids, in catalogue order.
inline constexpr std::string_view kBuiltinTemplateIds[] = {"general-summary", "project-update", "review-notes",
                                                           "customer-interview", "sales-conversation", "study-notes"};

// The compiled-in catalogue (a JSON array), parsed on every lookup.
std::string_view builtin_template_catalogue_text();
core::Result<core::json::Value> load_builtin_template(std::string_view id);

// The request's template name, else the recording's, else "general-summary"; aliases, then the
// two templates built in code, then the catalogue.
core::Result<core::json::Value> resolve_template(const core::json::Value& request, const core::json::Value& recording);

std::optional<core::json::Value> localized_template_entry(const core::json::Value& summary_request);
std::string default_document_title(const core::json::Value& summary_request);
std::string section_heading(const core::json::Value& summary_request, size_t index);
// The template of `template.id` in `language` ("auto" when missing): headings translated for
// Chinese and Russian; null for an unknown id.
core::json::Value localized_template(const core::json::Value& query);

// The summary request record of one run; its speaker label locale is the recording's language.
core::Result<core::json::Value> build_summary_request(const core::json::Value& recording, const core::json::Value& request,
                                                      std::string_view task_id, std::string_view interface_locale);

}  // namespace summary_generation
