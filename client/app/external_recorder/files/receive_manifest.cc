/*
 * Pairs each JSON key of the two manifest records with a struct member, in one static table per
 * record. Reading goes through those tables; writing a Manifest first checks that its paths can be
 * stored as text, then turns the whole object into JSON. A member added to a struct needs an entry
 * in its table too, since a key without one is refused on reading.
 */
#include "external_recorder/files/receive_manifest.h"

#include "core/unicode.h"

namespace external_recorder::files {

namespace cj = core::json;

const cj::Schema<OwnedFile>& OwnedFile::schema() {
  static const auto s = cj::Schema<OwnedFile>("OwnedFile")
                            .field(cj::required("name", &OwnedFile::name))
                            .field(cj::required("identity", &OwnedFile::identity))
                            .unknown(cj::UnknownMembers::Refuse);
  return s;
}

core::Result<OwnedFile> OwnedFile::from_json(std::string_view text) { return cj::from_text<OwnedFile>(text); }

const cj::Schema<Manifest>& Manifest::schema() {
  // Built on the first call and shared afterwards; C++ makes this initialisation thread-safe. Five
  // entries are not marked required (provenance, receipts, output_name, management_pending,
  // pending_publication), so a receipt without those keys still reads.
  static const auto s = cj::Schema<Manifest>("Manifest")
                            .field(cj::required("version", &Manifest::version))
                            .field(cj::required("token", &Manifest::token))
                            .field(cj::required("job_id", &Manifest::job_id))
                            .field(cj::required("destination", &Manifest::destination))
                            .field(cj::required("destination_identity", &Manifest::destination_identity))
                            .field(cj::required("temporary_directory_identity", &Manifest::temporary_directory_identity))
                            .field(cj::required("files", &Manifest::files))
                            .field(cj::required("published", &Manifest::published))
                            .field(cj::required("phase", &Manifest::phase))
                            .field(cj::required("received", &Manifest::received))
                            .field(cj::required("cleanup_errors", &Manifest::cleanup_errors))
                            .field(cj::optional("provenance", &Manifest::provenance))
                            .field(cj::defaulted("receipts", &Manifest::receipts))
                            .field(cj::defaulted("output_name", &Manifest::output_name))
                            .field(cj::defaulted("management_pending", &Manifest::management_pending))
                            .field(cj::optional("pending_publication", &Manifest::pending_publication))
                            .unknown(cj::UnknownMembers::Refuse);
  return s;
}

core::Result<Manifest> Manifest::from_json(std::string_view text) { return cj::from_text<Manifest>(text); }

core::Result<std::string> Manifest::to_json() const {
  // native() gives the path's raw bytes, and a Linux file name may hold bytes that form no UTF-8
  // text.
  auto utf8 = [](const std::filesystem::path& p) { return core::unicode::is_valid_utf8(p.native()); };
  bool ok = utf8(destination);
  // One bad path fails the whole manifest; while nothing is published, the destination alone
  // decides.
  for (const auto& p : published) ok = ok && utf8(p);
  if (!ok) return core::fail("path contains invalid UTF-8 characters");
  return cj::to_text(*this);
}

}  // namespace external_recorder::files
