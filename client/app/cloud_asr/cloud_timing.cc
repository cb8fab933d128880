/*
 * Keeps one process-wide check behind a mutex and applies it to memos with the matching contract.
 * The view relies on the validation for its spans, and the digest ignores the mark the view
 * writes.
 */
#include "cloud_asr/cloud_timing.h"

#include <memory>
#include <mutex>

#include "core/digest.h"

namespace cloud_asr {

namespace {

std::mutex& check_mutex() {
  static std::mutex mu;
  return mu;
}

// Created on first use, so registration works even during static initialisation.
std::shared_ptr<const CloudTimingCheck>& check_slot() {
  static std::shared_ptr<const CloudTimingCheck> slot;  // guarded by check_mutex()
  return slot;
}

}  // namespace

void set_cloud_timing_check(CloudTimingCheck check) {
  // An empty function becomes a null pointer, the one state the validation has to test for.
  auto next = check ? std::make_shared<const CloudTimingCheck>(std::move(check)) : nullptr;
  std::lock_guard lock(check_mutex());
  check_slot() = std::move(next);
}

std::optional<Value> validate_cloud_timing(const Value& memo) {
  const Value& contract = core::json::member(core::json::member(core::json::member(memo, "provenance"), "transcript_timing"),
                                             "contract");
  if (!contract.is_string() || contract.get_ref<const std::string&>() != "cloud-audio-v1") return std::nullopt;
  // The shared copy keeps the check alive if it is replaced during the call, and calling it
  // outside the lock lets it use the slot without deadlock.
  std::shared_ptr<const CloudTimingCheck> check;
  {
    std::lock_guard lock(check_mutex());
    check = check_slot();
  }
  if (!check) return std::nullopt;
  auto spans = (*check)(memo);
  if (spans && !spans->is_array()) return std::nullopt;
  return spans;
}

std::string segment_rows_sha256(const Value& segments) {
  Value rows = segments;
  if (rows.is_array())
    for (auto& row : rows)
      if (row.is_object()) row.erase("playback_available");
  return core::sha256_hex(core::json::write_compact(rows));
}

bool cloud_timing_view(Value& memo) {
  auto spans = validate_cloud_timing(memo);
  // Comes before the first write, so a refused memo stays untouched.
  if (!spans || !memo.is_object()) return false;
  memo["transcript_spans_current"] = true;
  memo["transcript_media_state"] = "current";
  memo["transcript_spans"] = std::move(*spans);
  auto it = memo.find("segments");
  if (it != memo.end() && it->is_array())
    for (auto& seg : *it)
      if (seg.is_object() || seg.is_null()) seg["playback_available"] = true;
  return true;
}

}  // namespace cloud_asr
