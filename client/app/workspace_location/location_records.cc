/*
 * Maps the two record structs to JSON text and back through one schema each, so reading and
 * writing share the same keys and order.
 */
#include "workspace_location/location_records.h"

namespace workspace_location {

namespace cj = core::json;

// Built once, on first use. The order of the fields is the order of the written keys and of the
// values in the array form, so [1,"p"] reads as schema 1, profile p; swapping two lines changes
// both.
const cj::Schema<Owner>& Owner::schema() {
  static const auto s = cj::Schema<Owner>("Owner")
                            .field(cj::required("schema", &Owner::schema_version))
                            .field(cj::required("profile", &Owner::profile))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}

core::Result<Owner> Owner::from_json(std::string_view text) { return cj::from_text<Owner>(text); }

std::string Owner::to_json() const { return cj::to_text(*this); }

const cj::Schema<Location>& Location::schema() {
  static const auto s = cj::Schema<Location>("Location")
                            .field(cj::required("schema", &Location::schema_version))
                            .field(cj::required("operation_id", &Location::operation_id))
                            .field(cj::required("directory", &Location::directory))
                            .unknown(cj::UnknownMembers::Refuse)
                            .allow_array_form();
  return s;
}

core::Result<Location> Location::from_json(std::string_view text) { return cj::from_text<Location>(text); }

std::string Location::to_json() const { return cj::to_text(*this); }

}  // namespace workspace_location
