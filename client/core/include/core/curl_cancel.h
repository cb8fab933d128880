#pragma once
// A job's cancel flag ending a libcurl transfer, also one that waits on a peer that sends nothing:
// libcurl asks the progress callback about once a second while idle, often while data moves, and
// ends the transfer with CURLE_ABORTED_BY_CALLBACK once it answers non-zero. Header only, for the
// modules that already link libcurl; the core library itself does not.
#include <curl/curl.h>

#include <atomic>
#include <cstdint>

namespace core::curl_cancel {

// The progress callback; its user pointer is the flag (any non-zero value stops the transfer).
inline int abort_when_raised(void* flag, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<int32_t>*>(flag)->load(std::memory_order_acquire) != 0 ? 1 : 0;
}

// Lets `flag` end the transfer of `curl`; nothing changes for a null flag. The flag must outlive
// the transfer.
inline void abort_on_cancel(CURL* curl, const std::atomic<int32_t>* flag) {
  if (flag == nullptr) return;
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, abort_when_raised);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<std::atomic<int32_t>*>(flag));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
}

}  // namespace core::curl_cancel
