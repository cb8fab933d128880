#include "redaction_editor/equivalent_ids.h"

#include "core/pending.h"

namespace redaction_editor {

namespace json = core::json;

core::Result<IdAliasMap> equivalent_candidate_ids(storage::Connection&, const json::Value&, const json::Value& selectors,
                                                  std::span<const json::Value>, std::span<const json::Value>,
                                                  std::span<const json::Value>) {
  if (!json::text_is(json::member(selectors, "kind"), "summary") || !json::text_is(json::member(selectors, "format"), "md"))
    return IdAliasMap{};
  return core::pending("subsystem 31: redaction_editor::equivalent_candidate_ids of a saved summary's two renderings");
}

}  // namespace redaction_editor
