#include "redaction/redaction_orderings.h"

#include <algorithm>
#include <optional>
#include <tuple>

#include "summaries/citation_anchor.h"

namespace redaction {

namespace json = core::json;

namespace {
uint64_t offset(const json::Value& v, const char* key) { return json::as_unsigned(json::member(v, key)).value_or(0); }
std::optional<uint64_t> maybe(const json::Value& v, const char* key) { return json::as_unsigned(json::member(v, key)); }
}  // namespace

void sort_findings(std::vector<json::Value>& findings) {
  // Keys read once: comparing JSON members inside the sort costs more than the rest of the
  // detector; the index breaks ties, which keeps the sort stable.
  std::vector<std::tuple<uint64_t, uint64_t, size_t>> order;
  order.reserve(findings.size());
  for (size_t i = 0; i < findings.size(); ++i) order.emplace_back(offset(findings[i], "start"), offset(findings[i], "end"), i);
  std::sort(order.begin(), order.end());
  std::vector<json::Value> sorted;
  sorted.reserve(findings.size());
  for (const auto& entry : order) sorted.push_back(std::move(findings[std::get<2>(entry)]));
  findings = std::move(sorted);
}

void sort_findings_across_surfaces(std::vector<json::Value>& findings) {
  std::stable_sort(findings.begin(), findings.end(), [](const json::Value& a, const json::Value& b) {
    return summaries::read_citation_anchor(a) < summaries::read_citation_anchor(b);
  });
}

void sort_protected_spans(std::vector<json::Value>& spans) {
  // An end below its start (which the editor never produces) counts as length 0.
  auto length = [](const json::Value& v) {
    const uint64_t start = offset(v, "start"), end = offset(v, "end");
    return end > start ? end - start : 0;
  };
  std::stable_sort(spans.begin(), spans.end(), [&](const json::Value& a, const json::Value& b) {
    if (length(a) != length(b)) return length(a) > length(b);
    auto ia = json::as_string(json::member(a, "id")), ib = json::as_string(json::member(b, "id"));
    return ia < ib;  // an absent id sorts first
  });
}

void sort_manual_edits(std::vector<json::Value>& edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const json::Value& a, const json::Value& b) {
    return std::tuple(maybe(a, "output_start"), maybe(a, "output_end")) <
           std::tuple(maybe(b, "output_start"), maybe(b, "output_end"));
  });
}

}  // namespace redaction
