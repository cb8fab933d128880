/*
 * Rebuilds a conversation from its stored items, two at a time, and keeps a pair only when the
 * storage query finds what its answer cites available. Role and source checks come first, then
 * pair_references flattens the sources into sorted, unique references, which go to the query as
 * compact JSON. A pair that fails a check adds its assistant items to dropped_answers and the walk
 * goes on, while an error from the query ends the whole call.
 */
#include "ask_ai/history_filter.h"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/uuid.h"
#include "workspace_database/memo_queries.h"

namespace ask_ai {

namespace json = core::json;
using json::Value;

namespace {

using Reference = std::pair<std::string, std::optional<std::string>>;

bool present_not_null(const Value& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && !it->is_null();
}

// The pair's references, or nothing when one of its sources is malformed.
std::optional<std::vector<Reference>> pair_references(const Value& sources) {
  // One source can add several references: its memo_id with the summary, then bare entries for
  // canonical_id and for each merge source.
  std::vector<Reference> refs;
  for (const Value& source : sources) {
    if (!source.is_object()) return std::nullopt;
    auto memo = json::as_string(json::member(source, "memo_id"));
    if (!memo) return std::nullopt;
    // Without a summary_id the source cites the recording itself; a source of kind "summary" must
    // name one, so its absence rejects the whole pair.
    if (!present_not_null(source, "summary_id")) {
      if (json::text_is(json::member(source, "kind"), "summary")) return std::nullopt;
      refs.emplace_back(std::string(*memo), std::nullopt);
    } else {
      auto summary = json::as_string(source.at("summary_id"));
      if (!summary || summary->empty() || summary->size() > kMaxSummaryIdBytes) return std::nullopt;
      refs.emplace_back(std::string(*memo), std::string(*summary));
    }
    if (present_not_null(source, "canonical_id")) {
      auto canonical = json::as_string(source.at("canonical_id"));
      if (!canonical) return std::nullopt;
      refs.emplace_back(std::string(*canonical), std::nullopt);
    }
    if (present_not_null(source, "merge_source_ids")) {
      const Value& ids = source.at("merge_source_ids");
      if (!ids.is_array()) return std::nullopt;
      for (const Value& id : ids) {
        if (!id.is_string()) return std::nullopt;
        refs.emplace_back(id.get<std::string>(), std::nullopt);
      }
    }
  }
  for (const auto& [id, summary] : refs)
    if (!core::Uuid::parse(id)) return std::nullopt;
  // unique removes only neighbours, hence the sort. An empty summary sorts first: (m, s), (m,
  // none), (m, s) becomes (m, none), (m, s).
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  return refs;
}

size_t answers_in(const Value& items, size_t from, size_t count) {
  size_t n = 0;
  for (size_t i = from; i < from + count && i < items.size(); ++i)
    if (json::text_is(json::member(items[i], "role"), "assistant")) ++n;
  return n;
}

}  // namespace

core::Result<FilteredHistory> history_messages_from_row(storage::Connection& conn, const Value& items) {
  FilteredHistory out;
  if (!items.is_array()) return out;
  // Pairs start at even positions and the walk never shifts to realign: user, user, assistant
  // keeps nothing and counts one dropped answer, the unpaired last item.
  for (size_t i = 0; i < items.size(); i += 2) {
    if (i + 1 >= items.size()) {
      out.dropped_answers += answers_in(items, i, 1);
      break;
    }
    const Value& question = items[i];
    const Value& answer = items[i + 1];
    auto drop = [&] { out.dropped_answers += answers_in(items, i, 2); };
    const Value& sources = json::member(answer, "sources");
    if (!json::text_is(json::member(question, "role"), "user") || !json::text_is(json::member(answer, "role"), "assistant") ||
        !sources.is_array() || sources.empty()) {
      drop();
      continue;
    }
    auto refs = pair_references(sources);
    if (!refs) {
      drop();
      continue;
    }
    Value listed = Value::array();
    for (const auto& [memo, summary] : *refs)
      listed.push_back(Value{{"memo_id", memo}, {"summary_id", summary ? Value(*summary) : Value()}});
    if (!TRY(storage::history_references_available(conn, json::write_compact(listed)))) {
      drop();
      continue;
    }
    out.messages.push_back(Value{{"role", "user"}, {"content", json::member(question, "content")}});
    out.messages.push_back(Value{{"role", "assistant"}, {"content", json::member(answer, "content")}});
    // Moved only now, after the query has read the list. Duplicates are removed within a pair, so
    // two kept pairs citing one recording list it twice.
    for (auto& ref : listed) out.references.push_back(std::move(ref));
  }
  return out;
}

}  // namespace ask_ai
