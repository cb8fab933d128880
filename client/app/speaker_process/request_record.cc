/*
 * Converts the worker's request to and from its JSON line, with one schema serving both directions
 * so that the two sides agree on the member names.
 */
#include "speaker_process/request_record.h"

#include "core/fs.h"
#include "core/unicode.h"

namespace speaker_process {

namespace cj = core::json;

const cj::Schema<Request>& Request::schema() {
  // Built on the first call and shared from then on; the language makes that first initialization
  // thread-safe.
  static const auto s = cj::Schema<Request>("Request")
                            .field(cj::required("wav", &Request::wav))
                            .field(cj::optional("speaker_count", &Request::speaker_count))
                            .field(cj::required("threads", &Request::threads))
                            .field(cj::required("backend", &Request::backend))
                            .allow_array_form();
  return s;
}

core::Result<Request> Request::from_json(std::string_view text) { return cj::from_text<Request>(text); }

core::Result<std::string> Request::to_line() const {
  // The JSON writer would quietly replace the bad bytes; the worker must get the path as it is.
  if (!core::unicode::is_valid_utf8(wav.native())) return core::fail(std::string(kInvalidUtf8Path));
  std::string line = cj::to_text(*this);
  line += '\n';
  return line;
}

core::Status write_request_json(int fd, const Request& request) {
  // The whole line is built before anything is written, so a bad path returns here with the pipe
  // untouched.
  const std::string line = TRY(request.to_line());
  return core::fs::write_all(fd, line);
}

}  // namespace speaker_process
