#include "download_helper.h"

#include <charconv>
#include <map>
#include <optional>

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

using Options = std::map<std::string, std::string>;

core::Result<std::string> required(const Options& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end() || core::unicode::is_blank(it->second)) return core::fail("--" + name + " is required");
  return it->second;
}

core::Result<std::optional<uint64_t>> optional_u64(const Options& o, const std::string& name) {
  auto it = o.find(name);
  if (it == o.end()) return std::optional<uint64_t>();
  std::string_view v = it->second;
  if (v.starts_with('+')) v.remove_prefix(1);
  uint64_t out = 0;
  const bool digits = !v.empty() && v.find_first_not_of("0123456789") == std::string_view::npos;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (!digits || ec != std::errc() || p != v.data() + v.size())
    return core::fail("--" + name + " must be an unsigned integer");
  return std::optional<uint64_t>(out);
}

core::Result<std::map<std::string, std::string>> parse_headers(std::string_view joined) {
  std::map<std::string, std::string> out;
  if (joined.empty()) return out;
  if (joined.ends_with('\n')) joined.remove_suffix(1);
  size_t at = 0;
  while (at <= joined.size()) {
    size_t end = joined.find('\n', at);
    if (end == std::string_view::npos) end = joined.size();
    std::string_view line = joined.substr(at, end - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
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
  o["totalBytes"] = p.total_bytes ? j::Ordered(*p.total_bytes) : j::Ordered(nullptr);
  o["progress"] = p.progress ? j::Ordered(*p.progress) : j::Ordered(nullptr);
  o["resumed"] = p.resumed;
  return j::write_compact(o) + "\n";
}

// The run; a failure's text for the failure line.
core::Result<int> run(const std::vector<std::string>& args, const Environment& env) {
  if (args.empty()) return core::fail(kUsage);
  Options o;
  for (size_t i = 1; i < args.size();) {
    const std::string& a = args[i];
    if (a.size() < 2 || !a.starts_with("--")) return core::fail(kUsage);
    std::string name = a.substr(2);
    if (name == "overwrite") {
      o[name] = "true";
      ++i;
      continue;
    }
    if (i + 1 >= args.size()) return core::fail(kUsage);
    const std::string& value = args[i + 1];
    if (name == "header") {
      auto [it, fresh] = o.emplace(name, value);
      if (!fresh) it->second += "\n" + value;
    } else if (!o.emplace(name, value).second) {
      return core::fail("duplicate option: --" + name);
    }
    i += 2;
  }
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
  if (sub != "download" && sub != "resume") return core::fail(kUsage);
  TRY(dc::clear_pause(destination));
  auto request = dc::DownloadRequest::make(TRY(required(o, "url")), destination);
  request.expected_size = TRY(optional_u64(o, "size"));
  if (auto it = o.find("sha256"); it != o.end()) request.expected_sha256 = it->second;
  request.overwrite = o.contains("overwrite");
  if (auto it = o.find("header"); it != o.end()) request.headers = TRY(parse_headers(it->second));
  dc::DownloadOptions options;
  options.ca_file = env.ca_file;
  if (auto segments = TRY(optional_u64(o, "segments"))) options.segments = *segments;
  {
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
  line["result"] = j::to_value(std::get<dc::DownloadStatus>(outcome));
  line["status"] = "paused";
  env.write_line(compact(line));
  return 2;
}

}  // namespace

int main_with(const std::vector<std::string>& args, const Environment& env) {
  auto status = run(args, env);
  if (status) return *status;
  j::Value line = j::Value::object();
  line["error"] = status.error().message;
  line["event"] = "failed";
  env.write_line(compact(line));
  return 1;
}

}  // namespace calbrest_download_helper
