#pragma once
// calbrest-download-helper: download, resume, pause or status of one destination. Every line on
// standard output is one compact JSON object; exit 0 on success, 1 after the failure line, 2
// after the paused result line.
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace calbrest_download_helper {

extern const char* const kUsage;

struct Environment {
  // Where lines go, one whole line (with its line feed) per call, possibly from several threads.
  std::function<void(std::string_view)> write_line;
  // Trusted certificate authorities (the standard SSL_CERT_FILE); empty: the system's.
  std::filesystem::path ca_file;
};

// Runs the command line and answers the exit status.
int main_with(const std::vector<std::string>& args, const Environment& env);

}  // namespace calbrest_download_helper
