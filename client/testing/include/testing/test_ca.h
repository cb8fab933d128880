#pragma once
// A certificate authority made at run time for HTTPS tests on 127.0.0.1. Nothing is committed:
// every TestCa makes fresh EC P-256 keys, a self-signed CA certificate (basicConstraints CA:TRUE,
// keyCertSign) and a server certificate it signs for IP 127.0.0.1 and DNS localhost, valid from
// an hour ago for a day. All are PEM files in the TestCa's own TempDir (keys mode 0600).
// Creation failure aborts the test program. Immutable after construction; safe to share.
#include <filesystem>

#include "testing/temp_dir.h"

namespace vtest {

class TestCa {
 public:
  TestCa();

  // The CA certificate: what a client trusts (CURLOPT_CAINFO).
  const std::filesystem::path& ca_file() const { return ca_cert_; }
  const std::filesystem::path& server_cert_file() const { return server_cert_; }
  const std::filesystem::path& server_key_file() const { return server_key_; }

 private:
  TempDir dir_;
  std::filesystem::path ca_cert_;
  std::filesystem::path ca_key_;
  std::filesystem::path server_cert_;
  std::filesystem::path server_key_;
};

}  // namespace vtest
