#pragma once
// A runtime package mirror on loopback: it serves a manifest naming one "llm" archive (a ZIP the
// test makes) and trusts that manifest's digest, so that the package installs as the program
// installs it.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "core/digest.h"
#include "core/unicode.h"
#include "local_ai_runtime_packages/install.h"
#include "testing/loopback_server.h"
#include "testing/ranged_file.h"

namespace llama_fixture {

class RuntimeMirror {
 public:
  RuntimeMirror() = default;
  ~RuntimeMirror() { ::unsetenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256"); }
  RuntimeMirror(const RuntimeMirror&) = delete;
  RuntimeMirror& operator=(const RuntimeMirror&) = delete;

  // Serves the archive and a manifest naming it; the manifest's digest is trusted.
  void publish(const std::string& zip, const std::string& executable = "bin/llama-server", bool upper_digest = false) {
    archive_body = std::make_shared<const std::string>(zip);
    ranged = std::make_unique<vtest::RangedFile>(mirror, "/linux-x86_64/llama.zip", archive_body);
    const nlohmann::json manifest = {{"schemaVersion", 1},
                                     {"packages", nlohmann::json::array({{{"component", "llm"},
                                                                          {"platform", "linux"},
                                                                          {"arch", "x86_64"},
                                                                          {"backend", "cpu"},
                                                                          {"version", "b2-test"},
                                                                          {"archive", "llama.zip"},
                                                                          {"sha256", upper_digest ? core::unicode::to_upper(core::sha256_hex(zip)) : core::sha256_hex(zip)},
                                                                          {"sizeBytes", zip.size()},
                                                                          {"executable", executable}}})}};
    manifest_text = manifest.dump();
    mirror.handle("GET", "/linux-x86_64/manifest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.set_content(manifest_text, "application/json");
    });
    ::setenv("VESPERLYN_LOCAL_AI_RUNTIME_MANIFEST_SHA256", core::sha256_hex(manifest_text).c_str(), 1);
  }

  // An install into `storage_root` from this mirror, on a CPU-only linux host.
  local_ai_runtime_packages::InstallRequest request(const std::filesystem::path& storage_root) {
    local_ai_runtime_packages::InstallRequest r;
    r.storage_root = storage_root;
    r.host = local_ai_runtime::HostPlatform{"linux", "x86_64", {"cpu"}, "auto"};
    r.base_url = mirror.url("/") + "//  ";
    r.proxy_mode = "direct";
    r.operation_id = "llm-runtime-test";
    return r;
  }

  vtest::LoopbackServer mirror;
  std::shared_ptr<const std::string> archive_body;
  std::unique_ptr<vtest::RangedFile> ranged;
  std::string manifest_text;
};

}  // namespace llama_fixture
