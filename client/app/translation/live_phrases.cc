/*
 * Turns live translation phrases into transcript segments and folds them into one translated
 * segment per memo segment. The folding is all or nothing: memo and live segments are paired by
 * index once blank live ones are dropped, the phrases of a pair are picked by `source_id`, and
 * their source texts are consumed from the front of the live text until only white space is left.
 * The first mismatch gives up the whole result, so a caller never gets a partial list.
 */
#include "translation/live_phrases.h"

#include "core/unicode.h"
#include "translation/live_segments.h"

namespace translation {

using core::json::member;
using core::json::Value;

namespace {

Value or_fallback(const Value& v, const Value& fallback) { return v.is_null() ? fallback : v; }

std::string_view skip_leading_space(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    const std::string_view rest = text.substr(i);
    // A UTF-8 character takes at most four bytes, so the slice holds the first one whole. It may
    // cut a later character in half, which does not matter as only first[0] is read.
    const std::u32string first = core::unicode::decode_utf8(rest.substr(0, std::min<size_t>(4, rest.size())));
    if (first.empty() || !core::unicode::is_white_space(first[0])) break;
    i += core::unicode::encode_utf8(first[0]).size();
  }
  return text.substr(i);
}

}  // namespace

Value live_phrase_segment(const Value& phrase, uint64_t position, bool use_pending) {
  const std::string settled(core::json::as_string(member(phrase, "source_text")).value_or(""));
  auto pending_text = core::json::as_string(member(phrase, "pending_source_text"));
  // A missing settled text counts as empty, so a phrase that has only pending text is shown as
  // pending.
  const bool pending = use_pending && pending_text && *pending_text != settled;
  const Value& speaker = member(phrase, "speaker");
  Value out = Value::object();
  out["id"] = position;
  if (pending) {
    // Each time falls back on its own: with a null `pending_end`, the pending start is paired with
    // the settled end.
    out["start"] = or_fallback(member(phrase, "pending_start"), member(phrase, "start"));
    out["end"] = or_fallback(member(phrase, "pending_end"), member(phrase, "end"));
    out["text"] = member(phrase, "pending_source_text");
    out["speaker"] = "";
  } else {
    out["start"] = member(phrase, "start");
    out["end"] = member(phrase, "end");
    out["text"] = member(phrase, "source_text");
    out["speaker"] = speaker.is_string() ? speaker : Value("");
  }
  out["edited"] = false;
  out["live_phrase_id"] = member(phrase, "id");
  out["live_source_id"] = member(phrase, "source_id");
  out["speaker_attribution"] = {{"state", pending || !speaker.is_string() ? "unresolved" : "provisional"},
                                {"method", "incremental-eres2net"},
                                {"candidates", Value::array()}};
  out["timing"] = {{"granularity", "utterance"},
                   {"quality", "unknown"},
                   {"source", "live-asr"},
                   {"method", std::string(kSherpaTimingMethod)},
                   {"version", std::string(kSherpaTimingVersion)}};
  return out;
}

std::optional<std::vector<Value>> live_bilingual_segments(const Value& memo, const Value& snapshot,
                                                          const Value& phrases) {
  const Value& memo_segments = member(memo, "segments");
  const Value& live_segments = member(snapshot, "segments");
  if (!memo_segments.is_array() || !live_segments.is_array() || !phrases.is_array() || phrases.empty())
    return std::nullopt;
  std::vector<const Value*> live;
  for (const Value& l : live_segments) {
    auto text = core::json::as_string(member(l, "text"));
    if (text && !core::unicode::is_blank(*text)) live.push_back(&l);
  }
  // Blank live segments are left out of the count: 5 live segments, one of them blank, pair with 4
  // memo segments.
  if (live.empty() || live.size() != memo_segments.size()) return std::nullopt;

  std::vector<Value> out;
  size_t used = 0;
  for (size_t i = 0; i < live.size(); ++i) {
    const Value& m = memo_segments[i];
    const Value& l = *live[i];
    // Compared as JSON values without tolerance, so any change of wording or times in the memo
    // rules the live translation out.
    for (const char* key : {"text", "start", "end"})
      if (member(m, key) != member(l, key)) return std::nullopt;
    if (member(m, "edited") == true) return std::nullopt;
    const std::string memo_speaker(core::json::as_string(member(m, "speaker")).value_or(""));
    // A live segment without a provisional speaker matches only a memo segment that names none
    // either.
    if (memo_speaker != provisional_live_speaker(l, snapshot).value_or("")) return std::nullopt;
    std::vector<const Value*> own;
    for (const Value& p : phrases)
      if (member(p, "source_id") == member(l, "id")) own.push_back(&p);
    if (own.empty()) return std::nullopt;
    std::string_view remaining = core::json::as_string(member(l, "text")).value_or("");
    std::string joined;
    for (size_t k = 0; k < own.size(); ++k) {
      const Value& p = *own[k];
      auto source_text = core::json::as_string(member(p, "source_text"));
      if (!source_text || source_text->empty() || member(p, "status") != "ready") return std::nullopt;
      const Value& pending = member(p, "pending_source_text");
      if (!pending.is_null() && pending != std::string(*source_text)) return std::nullopt;
      // For "Hello there. Bye" the phrase "Hello there." leaves " Bye"; the space is skipped here
      // and the phrase "Bye" then leaves nothing. Phrases must therefore be listed in the order of
      // the text.
      remaining = skip_leading_space(remaining);
      if (!remaining.starts_with(*source_text)) return std::nullopt;
      remaining.remove_prefix(source_text->size());
      auto text = core::json::as_string(member(p, "text"));
      if (!text || core::unicode::is_blank(*text)) return std::nullopt;
      if (k > 0) joined += "\n";
      joined += *text;
    }
    if (!core::unicode::is_blank(remaining)) return std::nullopt;
    used += own.size();
    // Copying the first phrase keeps the fields not overwritten below, such as its status.
    Value segment = *own.front();
    // The id is stored as JSON text: the number 7 becomes a string, and a string id keeps its
    // quotation marks. `source_id` holds the unconverted value.
    segment["id"] = core::json::write_compact(member(m, "id"));
    segment["source_id"] = member(m, "id");
    segment["source_revision"] = member(memo, "revision");
    segment["source_text"] = member(m, "text");
    segment["start"] = member(m, "start");
    segment["end"] = member(m, "end");
    segment["speaker"] = member(m, "speaker");
    segment["text"] = joined;
    out.push_back(std::move(segment));
  }
  // Catches phrases that belong to no paired segment: if the segments used 3 phrases and the list
  // holds 4, one translation would be lost silently.
  if (used != phrases.size()) return std::nullopt;
  return out;
}

}  // namespace translation
