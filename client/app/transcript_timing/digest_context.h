#pragma once
// SHA-256 of many short texts (a digest per segment or span of a transcript). core::Sha256 looks
// the algorithm up again at every start, which costs more than hashing a short text; this one
// looks it up once per process and keeps one context for all the texts it is given.
#include <string>
#include <string_view>

struct evp_md_ctx_st;

namespace transcript_timing {

class DigestContext {
 public:
  DigestContext();
  ~DigestContext();
  DigestContext(const DigestContext&) = delete;
  DigestContext& operator=(const DigestContext&) = delete;
  DigestContext(DigestContext&& other) noexcept;
  DigestContext& operator=(DigestContext&& other) noexcept;

  // Lower-case hex, as core::sha256_hex gives it.
  std::string sha256_hex(std::string_view text);

 private:
  ::evp_md_ctx_st* ctx_ = nullptr;
};

}  // namespace transcript_timing
