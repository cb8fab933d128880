/*
 * Maps the update transaction and its nested artifact to and from JSON, with one schema per type
 * serving both directions. Reading passes the core reader's result on unchanged, so a refused text
 * reaches the caller as an error. The order of the fields in a schema fixes the order of the
 * written keys and of the array elements, so moving one changes the format.
 */
#include "updates/transaction_record.h"

namespace updates {

namespace cj = core::json;

// The function-local static is built once, on first use, and the returned reference stays valid
// afterwards.
const cj::Schema<Artifact>& Artifact::schema() {
  static const auto s = cj::Schema<Artifact>("Artifact")
                            .field(cj::required("version", &Artifact::version))
                            .field(cj::required("url", &Artifact::url))
                            .field(cj::required("sha256", &Artifact::sha256))
                            .field(cj::optional("size_bytes", &Artifact::size_bytes))
                            .field(cj::optional("notes", &Artifact::notes))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}

core::Result<Artifact> Artifact::from_json(std::string_view text) { return cj::from_text<Artifact>(text); }

std::string Artifact::to_json() const { return cj::to_text(*this); }

const cj::Schema<Transaction>& Transaction::schema() {
  static const auto s = [] {
    // Only the write side is replaced: a record holding 7 is written as 1, while reading still
    // fills the member.
    auto version = cj::required("schema_version", &Transaction::schema_version);
    version.write = [](const Transaction&) -> std::optional<cj::Ordered> { return cj::Ordered(1u); };
    return cj::Schema<Transaction>("Transaction")
        .field(std::move(version))
        .field(cj::optional("artifact", &Transaction::artifact))
        .field(cj::optional("transaction_id", &Transaction::transaction_id))
        .field(cj::required("state", &Transaction::state))
        .unknown(cj::UnknownMembers::Refuse)
        .allow_array_form();
  }();
  return s;
}

core::Result<Transaction> Transaction::from_json(std::string_view text) {
  return cj::from_text<Transaction>(text);
}

std::string Transaction::to_json() const { return cj::to_text(*this); }

}  // namespace updates
