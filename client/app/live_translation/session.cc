/*
 * Translates a recording while it runs. submit_utterance cuts recognised text into phrases and
 * queues jobs, run_phrase_worker translates them and merges the results, and push_audio feeds
 * run_speaker_tracking, whose turns attribute_speakers maps onto the phrases. They share one
 * LiveShared, whose document, jobs and turns are guarded by mu; publish_state sends out and
 * mirrors the document after changes. At the end signal_worker marks the source finished and
 * starts the handoff timer, after which the worker drains its queue as background work.
 */
#include "live_translation/session.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "core/journal.h"
#include "core/unicode.h"
#include "live_translation/alphanumeric_spans.h"
#include "record_orderings/service_orderings.h"
#include "speaker_identity/record_ordinal.h"
#include "translation/language.h"
#include "translation/passages.h"
#include "translation/records.h"
#include "translation/source.h"

namespace live_translation {

using core::json::member;
using core::json::Value;

namespace {

constexpr uint64_t kLiveContextTokens = 4096;
constexpr size_t kLongTailChars = 96;
constexpr size_t kFollowingChars = 128;
constexpr double kFinalizedLead = 0.6;
constexpr double kCorrectionSlack = 0.02;
constexpr size_t kCacheLimit = 64;
// At 16000 samples per second this window holds 2 seconds of audio.
constexpr size_t kWindowSamples = 32000;
constexpr double kSampleRate = 16000.0;
constexpr std::chrono::milliseconds kAnalysisInterval{700};
constexpr std::chrono::milliseconds kAudioPoll{100};
constexpr double kTurnHorizon = 15.0;
constexpr double kCoverSlack = 0.12;

// One decoded character of a UTF-8 text and where its bytes lie.
struct LiveChar {
  char32_t c;
  size_t begin;
  size_t end;
};

// Byte offsets are summed from the length of each character encoded again, so they index the text
// as long as it is well-formed UTF-8.
std::vector<LiveChar> live_chars(std::string_view text) {
  std::vector<LiveChar> out;
  size_t pos = 0;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    const size_t len = core::unicode::encode_utf8(c).size();
    out.push_back({c, pos, pos + len});
    pos += len;
  }
  return out;
}

bool live_has_alnum(std::string_view text) { return alphanumeric_count(text) > 0; }

bool is_terminator(char32_t c) {
  return c == U'。' || c == U'！' || c == U'？' || c == U'；' || c == U'.' || c == U'!' || c == U'?' || c == U';' ||
         c == U'\n';
}

bool is_cjk_ideograph(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }

// Cuts at a character boundary, so a multi-byte character is not split; n counts characters, not
// bytes.
std::string first_chars(std::string_view text, size_t n) {
  auto chars = live_chars(text);
  if (chars.size() <= n) return std::string(text);
  return std::string(text.substr(0, chars[n].begin));
}

size_t whitespace_words(std::string_view text) {
  size_t words = 0;
  bool in_word = false;
  for (char32_t c : core::unicode::decode_utf8(text)) {
    const bool space = core::unicode::is_white_space(c);
    if (!space && !in_word) ++words;
    in_word = !space;
  }
  return words;
}

std::string phrase_id(uint64_t index, uint64_t ordinal) { return fmt::format("{}:{}", index, ordinal); }

std::string text_of(const Value& v, std::string_view key) { return core::json::member_text(v, key); }

double number_of(const Value& v, std::string_view key) { return core::json::as_number(member(v, key)).value_or(0); }

std::optional<uint64_t> revision_of(const Value& v, std::string_view key) {
  return core::json::as_unsigned(member(v, key));
}

// The newest source text of a phrase: its pending text when it has one.
std::string current_source(const Value& phrase) {
  if (auto pending = core::json::as_string(member(phrase, "pending_source_text"))) return std::string(*pending);
  return text_of(phrase, "source_text");
}

// Returns a reference into the shared document, replacing a missing or malformed list with an
// empty one. The caller holds mu for as long as it uses the reference.
Value& segments_of(LiveShared& s) {
  Value& segments = s.document["segments"];
  if (!segments.is_array()) segments = Value::array();
  return segments;
}

// The pointer lies inside the segments array, so it must not be kept across an unlock or a change
// of that array.
Value* find_phrase(LiveShared& s, std::string_view id) {
  for (Value& phrase : segments_of(s))
    if (core::json::text_is(member(phrase, "id"), id)) return &phrase;
  return nullptr;
}

// Counts up from the stored revision, and starts at 1 when that is missing or not a non-negative
// integer.
void raise_revision(Value& document) {
  const Value& previous = member(document, "revision");
  document["revision"] = core::json::is_non_negative_integer(previous) ? previous.get<uint64_t>() + 1 : uint64_t{1};
}

// Writes a sibling temporary file and renames it over the target, so a failed write leaves the
// previous mirror in place. Errors are dropped: the mirror is best effort and must not stop the
// session.
void write_state_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::path tmp = path;
  tmp.replace_extension("tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!out.good()) return;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
}

// One phrase of a tail: where it ends and how.
struct PhraseEnd {
  // Byte offset into the searched text, just past the phrase.
  size_t end = 0;
  bool at_terminator = false;
};

// Finds where the first phrase of the tail ends. In "Hello. World" the full stop gives end 6 with
// at_terminator set. For "Hello." alone nothing follows, so the whole text is returned without
// at_terminator, since the recogniser may still extend it.
PhraseEnd find_phrase_end(std::string_view rest, bool final) {
  const auto chars = live_chars(rest);
  for (size_t i = 0; i < chars.size(); ++i) {
    if (!is_terminator(chars[i].c)) continue;
    const size_t after = chars[i].end;
    // A terminator is passed over when nothing alphanumeric precedes it or when the boundary test
    // refuses the spot.
    if (!live_has_alnum(rest.substr(0, after)) || !translation::is_safe_passage_boundary(rest, after)) continue;
    size_t j = i + 1;
    // Closing quotes and similar marks directly after the terminator stay with this phrase instead
    // of opening the next one.
    while (j < chars.size() && !core::unicode::is_alphanumeric(chars[j].c) && !core::unicode::is_white_space(chars[j].c))
      ++j;
    size_t end = j < chars.size() ? chars[j].begin : rest.size();
    // If no letter or digit is left, the remainder joins this phrase, because a phrase of bare
    // punctuation would never be built.
    if (!live_has_alnum(rest.substr(end))) end = rest.size();
    if (end < rest.size()) return {end, true};
    break;
  }
  if (final || chars.size() <= kLongTailChars) return {rest.size(), false};
  // An interim tail longer than 96 characters without a usable terminator is cut after the first
  // white space or ideograph from index 96 on, so a phrase cannot grow with an endless sentence.
  for (size_t i = kLongTailChars; i < chars.size(); ++i) {
    if (!(core::unicode::is_white_space(chars[i].c) || is_cjk_ideograph(chars[i].c))) continue;
    if (translation::is_safe_passage_boundary(rest, chars[i].end)) return {chars[i].end, false};
  }
  return {rest.size(), false};
}

struct TimeSpan {
  double start = 0;
  double end = 0;
};

}  // namespace

std::pair<uint64_t, uint64_t> phrase_key(const Value& phrase) { return speaker_identity::record_ordinal(phrase); }

// Callers hold mu through both the emit and the file write, which keeps listeners and the mirror
// in revision order.
void publish_state(LiveShared& s) {
  raise_revision(s.document);
  if (s.ports.emit) s.ports.emit(kRecordingTranslationEvent, s.document);
  write_state_file(s.file_path, core::json::write_compact(s.document));
}

// Labels a phrase when the turns overlapping it all carry one label and together cover it,
// allowing gaps of 0.12 s. For a phrase from 10.0 to 12.0, turns 9.5–11.0 and 11.1–12.3 cover it;
// had the second begun at 11.2, the reach would stop at 11.0 and the phrase stay unlabelled.
// Returns whether anything changed, so a caller can skip publishing. Needs mu.
bool attribute_speakers(LiveShared& s) {
  bool changed = false;
  for (Value& phrase : segments_of(s)) {
    const double start = number_of(phrase, "start");
    const double end = number_of(phrase, "end");
    // Phrases without duration, from before this session, or ending over 15 s behind the speaker
    // window are left as they are. Turns that old are erased, so judging such phrases again would
    // strip labels they had earned.
    if (end <= start || end <= s.session_start || end < s.speaker_window_end - kTurnHorizon) continue;
    std::vector<const SpeakerTurn*> overlapping;
    for (const SpeakerTurn& turn : s.turns)
      if (turn.end > start && turn.start < end) overlapping.push_back(&turn);
    bool covered = false;
    if (!overlapping.empty() &&
        std::all_of(overlapping.begin(), overlapping.end(),
                    [&](const SpeakerTurn* t) { return t->label == overlapping.front()->label; })) {
      double reach = start;
      for (const SpeakerTurn* t : overlapping) {
        if (t->start > reach + kCoverSlack) break;
        reach = std::max(reach, t->end);
      }
      covered = reach >= end;
    }
    if (covered) {
      const std::string& label = overlapping.front()->label;
      if (!core::json::text_is(member(phrase, "speaker"), label)) {
        phrase["speaker"] = label;
        phrase["speaker_status"] = "provisional";
        changed = true;
      }
    } else if (member(phrase, "speaker").is_string()) {
      // A label is provisional: later turns that contradict it, or a changed time span, take it
      // away again.
      phrase.erase("speaker");
      phrase["speaker_status"] = "unknown";
      changed = true;
    }
  }
  return changed;
}

// Closing the queue lets the tracking thread end. Both threads are detached and hold their own
// references to the shared state, so the phrase worker can go on after the session object is gone.
LiveTranslationSession::~LiveTranslationSession() {
  if (audio_) audio_->close();
}

core::Result<std::shared_ptr<LiveTranslationSession>> LiveTranslationSession::start(LivePorts ports,
                                                                                   const SessionStart& start) {
  auto shared = std::make_shared<LiveShared>();
  shared->model = ports.preferred_model ? ports.preferred_model() : std::string(translation::kFallbackModel);
  shared->file_path = start.recording_path.parent_path() / kStateFileName;

  // When a restored phrase already has a speaker, no tracking thread is started and the existing
  // labels stay.
  bool labelled = false;
  const Value& restored_segments = member(start.restored, "segments");
  if (restored_segments.is_array())
    for (const Value& phrase : restored_segments)
      if (auto label = core::json::as_string(member(phrase, "speaker")); label && !label->empty()) labelled = true;

  Value document;
  // The restored document is continued only for the same session id; otherwise a fresh one is
  // made. The run-time fields below are reset in both cases, so an old error or completion does
  // not carry over.
  if (core::json::text_is(member(start.restored, "session_id"), start.session_id) && restored_segments.is_array()) {
    document = start.restored;
  } else {
    document = Value{{"session_id", start.session_id}, {"enabled", true},  {"pair", start.pair},
                     {"status", "loading"},            {"error", ""},      {"revision", 0},
                     {"complete", false},              {"segments", Value::array()}, {"model", shared->model},
                     {"context_tokens", kLiveContextTokens}};
  }
  document["status"] = "loading";
  document["enabled"] = true;
  document["complete"] = false;
  document["error"] = "";
  document["model"] = shared->model;
  raise_revision(document);
  shared->document = std::move(document);
  // NaN is replaced first because std::max would pass it through, and converting it to an integer
  // sample count is undefined. An offset of 12.5 s starts the counter at 200000.
  const double offset = std::isnan(start.offset) ? 0.0 : start.offset;
  shared->session_start = std::max(offset, 0.0);
  shared->speaker_window_end = shared->session_start;
  shared->sample_counter.store(static_cast<uint64_t>(shared->session_start * kSampleRate));
  shared->ports = std::move(ports);

  const bool live = static_cast<bool>(shared->ports.enter_live_session);
  // The live session is entered before the threads start; the guard then moves to the worker,
  // which gives it up at the handoff.
  std::shared_ptr<void> guard = live ? shared->ports.enter_live_session() : nullptr;

  auto session = std::shared_ptr<LiveTranslationSession>(new LiveTranslationSession());
  session->shared_ = shared;
  try {
    if (!labelled && shared->ports.open_speaker_labeler) {
      session->audio_ = std::make_shared<core::BoundedQueue<LiveAudioChunk>>(kAudioQueueChunks);
      std::thread(run_speaker_tracking, shared, session->audio_).detach();
    }
    std::thread(run_phrase_worker, shared, std::move(guard), live).detach();
  } catch (const std::system_error&) {
    // Returning here drops the session, whose destructor closes the audio queue and so ends a
    // tracking thread that had already started.
    return core::fail("failed to spawn thread");
  }
  return session;
}

// Brings 48 kHz audio down to 16 kHz by averaging groups of three. One or two samples left over
// are dropped: 4801 samples give 1600.
void LiveTranslationSession::push_audio(std::span<const float> samples_48k) {
  const size_t count = samples_48k.size() / 3;
  if (count == 0) return;
  LiveAudioChunk chunk;
  chunk.samples.resize(count);
  for (size_t i = 0; i < count; ++i)
    chunk.samples[i] = (samples_48k[3 * i] + samples_48k[3 * i + 1] + samples_48k[3 * i + 2]) / 3.0f;
  // The counter advances even when the chunk is not queued, so later chunks keep their true time
  // and the tracking thread can see the gap.
  chunk.end_index = shared_->sample_counter.fetch_add(count) + count;
  if (audio_) (void)audio_->try_push(std::move(chunk));
}

// Called when the recording stops. The first call starts the timer that cancels handoff after
// kHandoffDelay; later calls do not restart it. Setting timer_started also tells the tracking
// thread to stop.
void LiveTranslationSession::signal_worker() {
  LiveShared& s = *shared_;
  if (!s.timer_started.exchange(true)) {
    try {
      std::thread([shared = shared_] {
        shared->ports.clock->sleep_for(kHandoffDelay);
        shared->handoff->cancel();
      }).detach();
    } catch (const std::system_error&) {
      shared_->handoff->cancel();  // without a timer the worker hands off at once
    }
  }
  std::lock_guard lock(s.mu);
  // Lets the worker complete the document once its queue is empty; until then an empty queue means
  // waiting for more speech.
  s.source_finished = true;
}

Value LiveTranslationSession::current_state_value() const {
  std::lock_guard lock(shared_->mu);
  return shared_->document;
}

// For callers that must not block: nullopt means the lock was not obtained, not that there is no
// state.
std::optional<Value> LiveTranslationSession::try_current_state_value() const {
  std::unique_lock lock(shared_->mu, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  return shared_->document;
}

// Takes the full current text of one utterance, which the recogniser may send many times and
// revise. Committed phrases are kept, and everything after them is cut, compared with its earlier
// version and queued again where needed.
void LiveTranslationSession::submit_utterance(const AsrUtterance& u) {
  LiveShared& s = *shared_;
  std::lock_guard lock(s.mu);
  UtteranceProgress p;
  if (auto it = s.utterances.find(u.index); it != s.utterances.end()) {
    p = std::move(it->second);
    s.utterances.erase(it);
  }
  // The progress was moved out of the map above, so every way out of this method has to store it
  // again.
  auto put_back = [&] { s.utterances[u.index] = std::move(p); };
  // A repeated interim text brings nothing new, but a final one is still processed, as it can
  // finalize its phrases.
  if (u.text == p.last_text && !u.final) return put_back();

  // Only punctuation added after a committed phrase: build the last phrase again with it.
  if (p.committed_phrases > 0 && u.text.starts_with(p.committed_text)) {
    const std::string_view after = std::string_view(u.text).substr(p.committed_text.size());
    if (!core::unicode::is_blank(after) && !live_has_alnum(after)) {
      if (const Value* last = find_phrase(s, phrase_id(u.index, p.committed_phrases - 1))) {
        if (auto source = core::json::as_string(member(*last, "source_text"))) {
          const size_t at = p.committed_text.rfind(*source);
          // Uncommits only if the last phrase is exactly the end of the committed text. With
          // "Hello there" committed and "Hello there." arriving, at is 0, the committed text
          // becomes empty and the phrase is rebuilt with its full stop.
          if (at != std::string::npos &&
              core::unicode::trim(std::string_view(p.committed_text).substr(at)) == *source) {
            p.committed_text.resize(at);
            --p.committed_phrases;
          }
        }
      }
    }
  }
  // Numbers the accepted versions of this utterance; phrases and jobs carry it so that the worker
  // can tell a late result from a current one.
  ++p.revision_count;
  p.last_text = u.text;

  // Views u.text rather than the committed text, so appending to the latter in the loop below
  // leaves this view intact.
  std::string_view tail;
  size_t alnum_before = 0;
  std::vector<TimeSpan> pairs;
  {
    std::vector<std::pair<std::string, TimeSpan>> items;
    for (const AsrWord& w : u.words) items.push_back({w.text, {w.start, w.end}});
    pairs = alphanumeric_spans<TimeSpan>(items);
  }
  const size_t text_alnum = alphanumeric_count(u.text);
  // Word times are used only when the words hold as many alphanumeric characters as the text. Then
  // pairs[i] is the time of the text's i-th such character: "Hi, Bob" with the words "Hi" and
  // "Bob" gives 5 and 5.
  const bool timed = !pairs.empty() && pairs.size() == text_alnum;
  if (u.text.starts_with(p.committed_text)) {
    tail = std::string_view(u.text).substr(p.committed_text.size());
    alnum_before = alphanumeric_count(p.committed_text);
  } else if (p.committed_phrases == 0) {
    tail = u.text;
  } else {
    // The recogniser rewrote text that was already committed. Without word times the end of the
    // committed part cannot be located, so the phrases stay and the document reports the problem.
    if (!timed) {
      s.document["error"] = std::string(kCorrectionNeedsAlignment);
      put_back();
      publish_state(s);
      return;
    }
    // Counts the characters of words that ended by the committed time, then cuts the new text
    // after that many. With k = 5, "Hello, world" leaves ", world", and the next time entry is
    // pairs[5], the "w".
    size_t k = 0;
    for (const AsrWord& w : u.words)
      if (w.end <= p.committed_end + kCorrectionSlack) k += alphanumeric_count(w.text);
    if (k == 0) {
      tail = u.text;
    } else {
      size_t seen = 0;
      size_t cut = u.text.size();
      for (const LiveChar& ch : live_chars(u.text)) {
        if (core::unicode::is_alphanumeric(ch.c) && ++seen == k) {
          cut = ch.end;
          break;
        }
      }
      tail = std::string_view(u.text).substr(cut);
      alnum_before = k;
    }
  }

  // Phrases of this utterance from the committed count on are rebuilt; keep the old ones aside.
  std::map<std::string, Value> set_aside;
  Value& segments = segments_of(s);
  Value kept = Value::array();
  for (Value& phrase : segments) {
    auto [source, ordinal] = phrase_key(phrase);
    if (source == u.index && ordinal >= p.committed_phrases)
      set_aside.emplace(text_of(phrase, "id"), std::move(phrase));
    else
      kept.push_back(std::move(phrase));
  }
  segments = std::move(kept);
  // Queued jobs of phrases about to be rebuilt are dropped, or superseded text would be
  // translated. Jobs of committed phrases stay queued.
  std::erase_if(s.jobs, [&](const Value& job) { return set_aside.contains(text_of(job, "id")); });

  const auto whole_language = translation::detect_text_language(u.text);
  uint64_t ordinal = p.committed_phrases;
  // Index into pairs of the next phrase's first alphanumeric character; it must advance by the
  // count of each piece, whether or not times are used.
  size_t alnum_done = alnum_before;
  bool all_committed = true;
  bool unfinalized_seen = false;
  std::string_view rest = tail;
  while (live_has_alnum(rest)) {
    const PhraseEnd found = find_phrase_end(rest, u.final);
    const std::string_view piece = rest.substr(0, found.end);
    const std::string text(core::unicode::trim(piece));
    const std::string following = first_chars(rest.substr(found.end), kFollowingChars);
    const size_t piece_alnum = alphanumeric_count(piece);
    TimeSpan span{u.start, u.end};
    const bool from_words = timed && piece_alnum > 0;
    // The phrase runs from its first character's word start to its last character's word end;
    // without usable times it takes the whole utterance's span.
    if (from_words) span = {pairs[alnum_done].start, pairs[alnum_done + piece_alnum - 1].end};
    alnum_done += piece_alnum;

    // An interim phrase is final once it ended at a terminator with text after it and lies at
    // least 0.6 s behind the utterance's end. Ending at 3.0 in an utterance reaching 3.7
    // qualifies; ending at 3.5 does not.
    bool finalized = u.final || (from_words && u.end - span.end >= kFinalizedLead && found.at_terminator);
    // Nothing after an open phrase may be final, which keeps the committed phrases an unbroken run
    // from the start.
    if (unfinalized_seen) finalized = false;
    if (!finalized) unfinalized_seen = true;

    std::string source_language(translation::detect_text_language(text).value_or("en"));
    // A short phrase taken for English inside a Chinese utterance, such as a lone "OK", is treated
    // as Chinese so that the translation direction does not flip for it.
    if (source_language == "en" && whitespace_words(text) <= 3 && whole_language == "zh") source_language = "zh";
    const std::string target_language = source_language == "zh" ? "en" : "zh";
    const std::string id = phrase_id(u.index, ordinal);
    Value phrase{{"id", id},
                 {"source_id", u.index},
                 {"source_revision", p.revision_count},
                 {"start", span.start},
                 {"end", span.end},
                 {"source_text", text},
                 {"text", ""},
                 {"source_language", source_language},
                 {"target_language", target_language},
                 {"following_context", following},
                 {"finalized", finalized},
                 {"status", "pending"},
                 {"speaker_status", "unknown"}};
    // Copied before the pending fields are added: the job describes the requested source, while
    // the phrase may go on showing an older one beside it.
    Value job = phrase;
    job["requested_revision"] = p.revision_count;
    phrase["requested_revision"] = p.revision_count;
    phrase["pending_source_text"] = text;
    phrase["pending_start"] = span.start;
    phrase["pending_end"] = span.end;
    phrase["pending_following_context"] = following;

    if (auto old_it = set_aside.find(id); old_it != set_aside.end()) {
      Value& old = old_it->second;
      const std::string old_text = current_source(old);
      const std::string old_following = core::json::as_string(member(old, "pending_following_context"))
                                            ? text_of(old, "pending_following_context")
                                            : text_of(old, "following_context");
      // Unchanged text and context keep the old phrase and its revision, so a translation already
      // under way for it is still accepted as current.
      if (old_text == text && old_following == following) {
        uint64_t r = revision_of(old, "requested_revision")
                         .value_or(revision_of(old, "source_revision").value_or(p.revision_count));
        job["source_revision"] = r;
        job["requested_revision"] = r;
        Value reused = std::move(old);
        reused["requested_revision"] = r;
        reused["pending_start"] = span.start;
        reused["pending_end"] = span.end;
        // A ready phrase gets no new job, so its final state has to be updated here; for others
        // the worker takes it from the job.
        if (core::json::text_is(member(reused, "status"), "ready")) reused["finalized"] = finalized;
        phrase = std::move(reused);
      } else if (auto translated = core::json::as_string(member(old, "text")); translated && !translated->empty()) {
        // The text changed but a translation exists. The old source and translation stay visible
        // together, marked as not final, until the new result replaces them.
        for (std::string_view key : {"source_text", "source_revision", "text", "start", "end", "source_language",
                                     "target_language", "model", "speaker", "speaker_status"})
          if (old.contains(key)) phrase[std::string(key)] = old[std::string(key)];
        phrase["finalized"] = false;
      }
    }
    if (!core::json::text_is(member(phrase, "status"), "ready")) s.jobs.push_back(std::move(job));
    segments.push_back(std::move(phrase));

    if (finalized && all_committed) {
      p.committed_text += piece;
      ++p.committed_phrases;
      // Kept so that a later rewrite of the committed text can be aligned by time.
      p.committed_end = span.end;
    } else {
      all_committed = false;
    }
    ++ordinal;
    rest = rest.substr(found.end);
    if (core::unicode::is_blank(rest)) break;
  }
  // Trailing punctuation or space builds no phrase but belongs to the committed text; otherwise
  // the next update would see it as newly added.
  if (!live_has_alnum(rest) && all_committed) p.committed_text += rest;

  std::vector<Value> ordered(segments.begin(), segments.end());
  record_orderings::sort_live_translation_items(ordered);
  segments = Value(std::move(ordered));
  // Jobs follow the same ordering function as the phrases, which the worker relies on for taking
  // preceding context from the document.
  record_orderings::sort_live_translation_items(s.jobs);
  put_back();
  // Rebuilt phrases may start without a speaker, so the known turns are applied before the state
  // goes out.
  attribute_speakers(s);
  publish_state(s);
}

// Takes one job at a time: picks it and its context under mu, translates without the lock, then
// locks again and merges the result if it still fits. It starts as live work, continues as
// background work after the handoff, and returns when the source is finished and no job is left.
void run_phrase_worker(std::shared_ptr<LiveShared> shared, std::shared_ptr<void> guard, bool live) {
  LiveShared& s = *shared;
  std::unordered_map<std::string, translation::TranslationOutput> cache;
  const auto never = std::make_shared<core::CancelFlag>();
  for (;;) {
    if (live && s.handoff->cancelled()) {
      // Runs once, as live is false afterwards. The guard is released before background turns are
      // awaited, so this session no longer counts itself as live.
      guard.reset();
      live = false;
      std::lock_guard lock(s.mu);
      s.document["status"] = "updating";
      s.document["handoff"] = "saved-background";
      publish_state(s);
    }
    // Held for one pass of the loop, so other background work can get its turn between two
    // phrases. It is obtained before mu is locked, so waiting for it does not block new utterances
    // or state reads.
    std::shared_ptr<void> turn;
    if (!live) {
      if (s.ports.wait_background_turn) {
        turn = s.ports.wait_background_turn();
        if (!turn) return;  // the local runtimes shut down
      }
    }
    std::unique_lock lock(s.mu);
    if (s.jobs.empty()) {
      if (!s.source_finished) {
        lock.unlock();
        s.ports.clock->sleep_for(kWorkerIdlePoll);
        continue;
      }
      // The first phrase that is not ready decides the outcome and supplies the error; complete is
      // set either way, as no further work will come.
      const Value* failed = nullptr;
      for (const Value& phrase : segments_of(s))
        if (!core::json::text_is(member(phrase, "status"), "ready")) {
          failed = &phrase;
          break;
        }
      if (!failed) {
        s.document["status"] = "finished";
        s.document["error"] = "";
      } else {
        s.document["status"] = "error";
        auto error = core::json::as_string(member(*failed, "error"));
        s.document["error"] = error ? std::string(*error) : std::string(kSomePhrasesFailed);
      }
      s.document["complete"] = true;
      publish_state(s);
      return;
    }
    Value job = std::move(s.jobs.front());
    // From here the job is out of reach of submit_utterance, which may rebuild the phrase
    // meanwhile; the checks after translation deal with that.
    s.jobs.pop_front();
    const std::string id = text_of(job, "id");
    std::vector<std::string> before;
    for (const Value& phrase : segments_of(s)) {
      if (core::json::text_is(member(phrase, "id"), id)) break;
      if (member(phrase, "pending_source_text").is_string() || member(phrase, "source_text").is_string())
        before.push_back(current_source(phrase));
    }
    std::string previous;
    // Takes at most the last two preceding phrases: with five before this one, those at indexes 3
    // and 4.
    for (size_t i = before.size() > 2 ? before.size() - 2 : 0; i < before.size(); ++i)
      previous += (previous.empty() ? "" : " ") + before[i];
    const std::string context = fmt::format("Previous source: {}\nFollowing source (may complete the current clause): {}",
                                            previous, text_of(job, "following_context"));
    // Translation can take long, and holding mu would stall submit_utterance and every state read.
    lock.unlock();

    const std::string source_text = text_of(job, "source_text");
    const Value& target_value = member(job, "target_language");
    const std::string target = target_value.is_string() ? target_value.get<std::string>() : "auto";
    // The context is part of the key, so the same sentence is translated again when its
    // surroundings change.
    const std::string key = translation::json_sha256_hex(Value::array({source_text, target_value, context}));
    // Read before translating, so that a live session which starts and ends during the call is
    // still noticed.
    const uint64_t generation = s.ports.live_session_generation ? s.ports.live_session_generation() : 0;
    core::Result<translation::TranslationOutput> result = core::fail("");
    if (auto hit = cache.find(key); hit != cache.end()) {
      result = hit->second;
    } else if (s.ports.translate) {
      result = s.ports.translate(translation::TranslationRequest{source_text, target, s.model, context, live,
                                                                 live ? s.handoff : never});
    } else {
      result = core::fail(std::string(translation::kRuntimeCouldNotStart));
    }

    if (!result) {
      // Tells an interruption from a real failure: the handoff cancelled live work, or a live
      // session displaced background work. The job then goes back to the front without an error,
      // unless a newer job for the same phrase is already queued.
      const bool displaced =
          live ? s.handoff->cancelled()
               : ((s.ports.live_session_count && s.ports.live_session_count() != 0) ||
                   (s.ports.live_session_generation && s.ports.live_session_generation() != generation));
      if (displaced) {
        std::lock_guard relock(s.mu);
        if (std::none_of(s.jobs.begin(), s.jobs.end(),
                         [&](const Value& queued) { return core::json::text_is(member(queued, "id"), id); }))
          s.jobs.push_front(std::move(job));
        continue;
      }
      lock.lock();
      // The phrase is marked failed only if it still asks for this job's revision; a newer request
      // will bring its own result.
      if (Value* phrase = find_phrase(s, id);
          phrase && revision_of(*phrase, "requested_revision") == revision_of(job, "source_revision")) {
        (*phrase)["status"] = "failed";
        (*phrase)["error"] = result.error().message;
      }
      s.document["status"] = "error";
      s.document["error"] = result.error().message;
    } else {
      cache[key] = *result;
      lock.lock();
      const uint64_t job_revision = revision_of(job, "source_revision").value_or(0);
      if (Value* phrase = find_phrase(s, id)) {
        const uint64_t requested = revision_of(*phrase, "requested_revision").value_or(0);
        const auto shown = core::json::as_string(member(*phrase, "text"));
        // Guards against an older result replacing a newer translation that is already on display.
        const bool newer_shown =
            shown && !shown->empty() && revision_of(*phrase, "source_revision").value_or(0) > job_revision;
        if (requested >= job_revision && !newer_shown && current_source(*phrase).starts_with(source_text)) {
          const bool source_changed = text_of(*phrase, "source_text") != source_text;
          (*phrase)["source_text"] = source_text;
          (*phrase)["source_revision"] = job_revision;
          (*phrase)["start"] = member(job, "start");
          (*phrase)["end"] = member(job, "end");
          (*phrase)["text"] = result->text;
          (*phrase)["source_language"] = result->source_language;
          (*phrase)["target_language"] = result->target_language;
          (*phrase)["model"] = result->model;
          const bool current = requested == job_revision;
          (*phrase)["finalized"] = current && core::json::is_true(member(job, "finalized"));
          (*phrase)["status"] = current ? "ready" : "pending";
          // The old label belonged to another text and time span, so it is cleared, and
          // attribute_speakers below judges the phrase anew.
          if (source_changed) {
            phrase->erase("speaker");
            (*phrase)["speaker_status"] = "unknown";
          }
        }
      }
      s.document["status"] = "listening";
      s.document["error"] = "";
    }
    attribute_speakers(s);
    // Bounds memory by emptying the whole cache at the 65th entry; the cost is only that repeated
    // requests are translated again.
    if (cache.size() > kCacheLimit) cache.clear();
    publish_state(s);
  }
}

// Labels sliding 2 s windows of audio and keeps the results as turns. If the labeler cannot be
// opened the thread ends, and phrases are translated without new speakers.
void run_speaker_tracking(std::shared_ptr<LiveShared> shared, std::shared_ptr<core::BoundedQueue<LiveAudioChunk>> audio) {
  LiveShared& s = *shared;
  std::string session_id;
  {
    std::lock_guard lock(s.mu);
    session_id = text_of(s.document, "session_id");
  }
  LivePorts::StageEnd end_stage;
  if (s.ports.begin_stage) end_stage = s.ports.begin_stage("live_speaker_initialization", {{"session_id", session_id}});
  auto labeler = s.ports.open_speaker_labeler();
  if (!labeler) {
    const bool unverified = labeler.error().message == kSpeakerModelUnverified;
    if (end_stage)
      end_stage(unverified ? "blocked" : "failed",
                {{"reason_code",
                  unverified ? "speaker_embedding_unverified" : "speaker_embedding_initialization_failed"}});
    return;
  }
  if (end_stage) end_stage("success", Value::object());
  const core::Clock& clock = *s.ports.clock;
  std::vector<float> buffer;
  uint64_t last_end = 0;
  bool have_last = false;
  auto last_analysis = clock.mono_now();
  bool analysed_before = false;
  bool first_label = true;
  std::optional<double> previous_window_start;  // of the window analysed just before, if contiguous
  double previous_window_end = -1;
  for (;;) {
    auto chunk = audio->pop(kAudioPoll, clock);
    if (!chunk) {
      // The pop waits for a limited time, so closing the queue or stopping the recording is
      // noticed even when no audio arrives.
      if (audio->closed() || s.timer_started.load()) return;
      continue;
    }
    // A chunk that does not start where the last one ended reveals dropped audio. If last_end is
    // 48000 and 1600 samples end at 51200, they start at 49600, and the buffer is cleared so that
    // no window spans the gap.
    if (!have_last || chunk->end_index - chunk->samples.size() != last_end) buffer.clear();
    have_last = true;
    last_end = chunk->end_index;
    buffer.insert(buffer.end(), chunk->samples.begin(), chunk->samples.end());
    if (buffer.size() < kWindowSamples) continue;
    const auto now = clock.mono_now();
    // Audio keeps collecting during the 700 ms pause; the trim below then keeps the newest 2 s.
    if (analysed_before && now - last_analysis < kAnalysisInterval) continue;
    buffer.erase(buffer.begin(), buffer.end() - static_cast<std::ptrdiff_t>(kWindowSamples));
    last_analysis = now;
    analysed_before = true;
    const double window_end = static_cast<double>(last_end) / kSampleRate;
    // The counter is unsigned, so the comparison prevents wrap-around when it is smaller than one
    // window.
    const double window_start =
        last_end < kWindowSamples ? 0.0 : static_cast<double>(last_end - kWindowSamples) / kSampleRate;
    const bool contiguous = previous_window_start && window_start <= previous_window_end;
    // Labelling runs without mu, so utterances and translations go on meanwhile.
    auto label = (*labeler)->label(buffer);
    if (label) {
      std::lock_guard lock(s.mu);
      // The recording may have stopped while the window was being labelled; its result is then
      // discarded.
      if (s.timer_started.load()) return;
      if (first_label) {
        first_label = false;
        runtime_journal::record("chain", "stage_detail",
                                {{"session_id", session_id},
                                 {"stage", "live_speaker_initialization"},
                                 {"reason_code", "live_speaker_label_observed"}});
      }
      const bool known = std::any_of(s.turns.begin(), s.turns.end(),
                                     [&](const SpeakerTurn& t) { return t.label == *label; });
      // A label not among the kept turns is dated back to the previous window when the two touch
      // or overlap. After 10.0–12.0, a new label in 10.7–12.7 starts at 10.0, a known one at 10.7.
      const double turn_start = known ? window_start : (contiguous ? *previous_window_start : window_start);
      // Overlapping windows of one speaker extend the last turn instead of adding a new one per
      // analysis.
      if (!s.turns.empty() && s.turns.back().label == *label && turn_start >= s.turns.back().start &&
          turn_start <= s.turns.back().end) {
        s.turns.back().end = std::max(s.turns.back().end, window_end);
      } else {
        s.turns.push_back({turn_start, window_end, *label});
      }
      std::erase_if(s.turns, [&](const SpeakerTurn& t) { return t.end < window_end - kTurnHorizon; });
      // Must be set before attribute_speakers, which uses it to skip phrases whose turns have just
      // been erased.
      s.speaker_window_end = window_end;
      if (attribute_speakers(s)) publish_state(s);
    }
    // Remembered even when no label was found, so contiguity refers to the window analysed last.
    previous_window_start = window_start;
    previous_window_end = window_end;
  }
}

}  // namespace live_translation
