#pragma once
// libcurl's URL parser and header lists as owned values, and "localhost" pinned to the loopback
// addresses. Header only, for the modules that already link libcurl; the core library does not.
#include <curl/curl.h>

#include <memory>
#include <optional>
#include <string>

namespace core::curl_url {

using Slist = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

inline Slist empty_list() { return Slist(nullptr, &curl_slist_free_all); }

// Appends one line; false (the list unchanged) when libcurl could not.
inline bool append(Slist& list, const std::string& line) {
  curl_slist* next = curl_slist_append(list.get(), line.c_str());
  if (next == nullptr) return false;
  (void)list.release();
  list.reset(next);
  return true;
}

// "localhost" on `port` resolved to the loopback addresses only, never through the system's name
// resolution (CURLOPT_RESOLVE); null when libcurl could not make the list.
inline Slist pin_localhost(const std::string& port) {
  return Slist(curl_slist_append(nullptr, ("localhost:" + port + ":127.0.0.1,::1").c_str()), &curl_slist_free_all);
}

struct Url {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url{::curl_url(), &curl_url_cleanup};
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(url.get(), part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
    std::string text(out);
    curl_free(out);
    return text;
  }
};

}  // namespace core::curl_url
