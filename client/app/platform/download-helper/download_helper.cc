/*
 * Turns command-line arguments into calls of the download engine and reports what happens as lines
 * of JSON through env.write_line. The pause and status commands write one line and return, while
 * download and resume write an accepted line, then progress lines, then a result line. An error
 * leaves run early, and main_with turns it into a failed line. The exit value is 0 for success, 1
 * for a failure and 2 for a run that ended paused.
 */
#include "download_helper.h"

#include <map>
#include <optional>

#include "core/command_options.h"
#include "core/json.h"
#include "core/record.h"
#include "core/unicode.h"
#include "download_driver.h"

namespace calbrest_download_helper {
namespace dc = calbrest_download_core;
namespace j = core::json;

const char* const kUsage =
    "usage:\n"
    "  calbrest-download-helper download --url <https-url> --destination <path> [--sha256 <hex>] [--size <bytes>] "
    "[--segments <1-32>] [--header <Name:Value>] [--overwrite]\n"
    "  calbrest-download-helper resume --url <https-url> --destination <path> [download options]\n"
    "  calbrest-download-helper pause --destination <path>\n"
    "  calbrest-download-helper status --destination <path>";

namespace {

namespace opts = core::command_options;
using opts::Options;
using opts::optional_u64;
using opts::required;

// Takes the header options as one string with a line feed between them: "A:1\nB: 2\n" gives A=1
// and B=2. A name given twice keeps its last value, and one bad line fails the whole set.
core::Result<std::map<std::string, std::string>> parse_headers(std::string_view joined) {
  std::map<std::string, std::string> out;
  if (joined.empty()) return out;
  // Without this, the text after the final line feed would be read as an empty line and refused
  // for having no colon.
  if (joined.ends_with('\n')) joined.remove_suffix(1);
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('\n', at);
    if (end == std::string_view::npos) end = joined.size();
    std::string_view line = joined.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the first colon splits the line, so "X-Time: 10:30" keeps 10:30 as its value.
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return core::fail("--header must use Name:Value");
    const std::string name(core::unicode::trim(line.substr(0, colon)));
    const std::string value(core::unicode::trim(line.substr(colon + 1)));
    if (name.empty() || value.empty()) return core::fail("--header must use Name:Value");
    out[name] = value;
    at = end + 1;
  }
  return out;
}

std::string compact(const j::Value& v) { return j::write_compact(v) + "\n"; }

std::string progress_line(const dc::DownloadProgress& p) {
  j::Ordered o = j::Ordered::object();
  o["event"] = p.event;
  o["downloadedBytes"] = p.downloaded_bytes;
  // An unknown total or progress is written as null, so the keys are the same on each line.
  o["totalBytes"] = p.total_bytes ? j::Ordered(*p.total_bytes) : j::Ordered(nullptr);
  o["progress"] = p.progress ? j::Ordered(*p.progress) : j::Ordered(nullptr);
  o["resumed"] = p.resumed;
  return j::write_compact(o) + "\n";
}

// The run; a failure's text for the failure line.
core::Result<int> run(const std::vector<std::string>& args, const Environment& env) {
  if (args.empty()) return core::fail(kUsage);
  const Options o = TRY(
      opts::parse(std::span(args).subspan(1), {.flags = {"overwrite"}, .repeatable = {"header"}, .usage = kUsage}));
  // The destination is needed by each command and is checked before the command name, so an
  // unknown command without one fails here first.
  const std::filesystem::path destination = TRY(required(o, "destination"));
  const std::string& sub = args[0];
  if (sub == "pause") {
    TRY(dc::pause(destination));
    j::Value line = j::Value::object();
    line["destination"] = destination.string();
    line["event"] = "paused";
    env.write_line(compact(line));
    return 0;
  }
  if (sub == "status") {
    const auto st = TRY(dc::status(destination));
    env.write_line(TRY(j::to_checked_text(st)) + "\n");
    return 0;
  }
  // Both words take the same path from here; whether earlier parts are reused is decided by the
  // engine from its saved state.
  if (sub != "download" && sub != "resume") return core::fail(kUsage);
  // This comes before the remaining options are read, so a command that then fails on its URL has
  // already lifted the pause.
  TRY(dc::clear_pause(destination));
  auto request = dc::DownloadRequest::make(TRY(required(o, "url")), destination);
  request.expected_size = TRY(optional_u64(o, "size"));
  if (auto it = o.find("sha256"); it != o.end()) request.expected_sha256 = it->second;
  request.overwrite = o.contains("overwrite");
  if (auto it = o.find("header"); it != o.end()) request.headers = TRY(parse_headers(it->second));
  dc::DownloadOptions options;
  options.ca_file = env.ca_file;
  // Without the option, the default in DownloadOptions stands.
  if (auto segments = TRY(optional_u64(o, "segments"))) options.segments = *segments;
  {
    // Written before the engine is called, so a run that fails there shows an accepted line
    // followed by a failed one.
    j::Value line = j::Value::object();
    line["destination"] = destination.string();
    line["event"] = "accepted";
    env.write_line(compact(line));
  }
  const auto outcome = TRY(dc::download(std::move(request), options, dc::DownloadControl{},
                                        [&](const dc::DownloadProgress& p) { env.write_line(progress_line(p)); }));
  j::Value line = j::Value::object();
  line["event"] = "result";
  if (const auto* done = std::get_if<dc::DownloadResult>(&outcome)) {
    line["result"] = j::to_value(*done);
    line["status"] = "completed";
    env.write_line(compact(line));
    return 0;
  }
  // A pause is an outcome and not an error, so it gets a result line of its own and a separate
  // exit value.
  line["result"] = j::to_value(std::get<dc::DownloadStatus>(outcome));
  line["status"] = "paused";
  env.write_line(compact(line));
  return 2;
}

}  // namespace

int main_with(const std::vector<std::string>& args, const Environment& env) {
  auto status = run(args, env);
  // A run that gave a value keeps it as the exit value, including the 2 of a paused run.
  if (status) return *status;
  j::Value line = j::Value::object();
  line["error"] = status.error().message;
  line["event"] = "failed";
  env.write_line(compact(line));
  return 1;
}

}  // namespace calbrest_download_helper
