/*
 * Copies a JSON record's anchor members into a comparable value, with each member falling back to
 * its default independently of the others.
 */
#include "summaries/citation_anchor.h"

namespace summaries {

CitationAnchor read_citation_anchor(const core::json::Value& record) {
  namespace json = core::json;
  return CitationAnchor{std::string(json::as_string(json::member(record, "surface")).value_or("")),
                        json::as_unsigned(json::member(record, "start")).value_or(0),
                        json::as_unsigned(json::member(record, "end")).value_or(0)};
}

}  // namespace summaries
