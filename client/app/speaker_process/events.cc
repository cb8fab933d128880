#include "speaker_process/events.h"

#include <array>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "core/fs.h"

namespace speaker_process {

namespace cj = core::json;
using cj::Value;

namespace {

struct KindRow {
  FailureKind kind;
  std::string_view name;
  std::string_view reason_code;
  std::string_view text;
};

constexpr std::array<KindRow, 15> kKinds{{
    {FailureKind::RequestLimit, "RequestLimit", "speaker_request_limit",
     "Local speaker inference request exceeded its size limit"},
    {FailureKind::OutputLimit, "OutputLimit", "speaker_output_limit", "Local speaker inference exceeded its output limit"},
    {FailureKind::InvalidRequest, "InvalidRequest", "speaker_invalid_request",
     "Local speaker inference received an invalid request"},
    {FailureKind::InvalidOutput, "InvalidOutput", "speaker_invalid_output", "Local speaker inference returned invalid output"},
    {FailureKind::PathRejected, "PathRejected", "speaker_path_rejected",
     "Local speaker inference rejected an audio or storage path"},
    {FailureKind::RequestWrite, "RequestWrite", "speaker_request_write_failed", "Could not send local speaker inference request"},
    {FailureKind::PipeSetup, "PipeSetup", "speaker_pipe_setup_failed", "Could not initialize local speaker inference pipes"},
    {FailureKind::UnexpectedExit, "UnexpectedExit", "speaker_unexpected_exit",
     "Local speaker inference worker exited unexpectedly"},
    {FailureKind::MonitorFailed, "MonitorFailed", "speaker_monitor_failed", "Could not monitor local speaker inference"},
    {FailureKind::Deadline, "Deadline", "speaker_deadline", "Local speaker inference timed out"},
    {FailureKind::PreCountStall, "PreCountStall", "speaker_pre_count_stall",
     "Local speaker inference timed out before the first embedding"},
    {FailureKind::StartupDeadline, "StartupDeadline", "speaker_startup_deadline",
     "The diarization helper did not start in time. Retry processing."},
    {FailureKind::HelperMissing, "HelperMissing", "diarize_helper_missing",
     "The diarization helper is missing. Reinstall Vesperlyn and retry."},
    {FailureKind::HelperLaunchRejected, "HelperLaunchRejected", "diarize_helper_launch_rejected",
     "Linux could not launch the diarization helper. Update or reinstall Vesperlyn and retry."},
    {FailureKind::NoProgress, "NoProgress", "speaker_no_progress", "Local speaker inference timed out without progress"},
}};

const KindRow& row(FailureKind kind) { return kKinds[static_cast<size_t>(kind)]; }

constexpr std::array<std::string_view, 11> kStageNames{
    "vad",          "speakers",           "cluster-merge",       "model-validation",  "audio-validation",
    "diarizer-inference", "diarizer-initialize", "embedding-inference", "speaker-embeddings", "speaker-clustering",
    "speaker-segmentation"};

core::Error invalid(std::string text) { return core::Error{std::move(text)}; }

std::optional<uint32_t> u32(const Value& v) {
  const auto n = cj::as_unsigned(v);
  if (!n || *n > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*n);
}

// The process's one output lock: lines from the main thread and a backend's threads never mix.
std::mutex& output_lock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

std::string_view failure_name(FailureKind kind) { return row(kind).name; }
std::string_view failure_reason_code(FailureKind kind) { return row(kind).reason_code; }
std::string_view failure_user_text(FailureKind kind) { return row(kind).text; }

std::optional<FailureKind> failure_from_name(std::string_view name) {
  for (const auto& r : kKinds)
    if (r.name == name) return r.kind;
  return std::nullopt;
}

std::string_view failure_outcome(FailureKind kind) {
  switch (kind) {
    case FailureKind::Deadline:
    case FailureKind::PreCountStall:
    case FailureKind::StartupDeadline:
    case FailureKind::NoProgress: return "timed_out";
    default: return "failed";
  }
}

std::string_view Stop::outcome() const {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::Retry: return "retry";
    case Kind::Skipped: return "skipped";
  }
  return "cancelled";
}

std::string Stop::reason_code() const {
  switch (kind) {
    case Kind::Cancelled: return "cancelled";
    case Kind::Retry: return "retry_scheduled";
    case Kind::Skipped: return reason;
  }
  return "cancelled";
}

std::string_view phase_name(StagePhase phase) {
  switch (phase) {
    case StagePhase::Begin: return "Begin";
    case StagePhase::End: return "End";
    case StagePhase::Detail: return "Detail";
  }
  return "Detail";
}

bool is_stage_name(std::string_view name) {
  for (auto n : kStageNames)
    if (n == name) return true;
  return false;
}

bool is_terminal(const Event& event) {
  return std::holds_alternative<ResultEvent>(event) || std::holds_alternative<FailureEvent>(event);
}

core::Result<std::string> event_line(const Event& event) {
  std::string out;
  if (const auto* p = std::get_if<ProgressEvent>(&event)) {
    out = fmt::format("{{\"Progress\":[{},{}]}}", p->count, p->total);
  } else if (const auto* h = std::get_if<HelperReadyEvent>(&event)) {
    out = fmt::format("{{\"HelperReady\":{}}}", h->pid);
  } else if (const auto* s = std::get_if<StageEvent>(&event)) {
    if (!s->unread_detail.empty()) {
      StageEvent read = *s;
      read.read_detail();
      return event_line(Event(std::move(read)));
    }
    out = "{\"Stage\":[";
    cj::append_quoted(out, phase_name(s->phase));
    out += ',';
    cj::append_quoted(out, s->name);
    out += ',';
    // The value tree keeps its members sorted, which is the order the line wants.
    cj::append_compact(out, s->detail.is_object() ? s->detail : Value::object());
    out += "]}";
  } else if (const auto* r = std::get_if<ResultEvent>(&event)) {
    out = "{\"Result\":{";
    if (const auto* ok = std::get_if<DiarizationOutput>(&r->payload)) {
      out += "\"Ok\":";
      out += ok->to_json();
    } else {
      out += "\"Err\":";
      cj::append_quoted(out, std::get<std::string>(r->payload));
    }
    out += "}}";
  } else {
    const auto& f = std::get<FailureEvent>(event).failure;
    if (std::holds_alternative<Stop>(f)) return core::fail(std::string(kStoppedNotSerialisable));
    out = "{\"Failure\":";
    cj::append_quoted(out, failure_name(std::get<FailureKind>(f)));
    out += '}';
  }
  out += '\n';
  return out;
}

namespace {

// The compact lines the worker writes are read in place: no tree for the line, no copy of it.
// Whatever this reader does not recognise fully (white space, escapes, floats, nesting, a
// duplicate member, ...) goes to the general reader, which gives the same event or the error, so
// the fast path only ever agrees with it.
//
// The cursor's steps are forced inline: called with literals, each comparison then becomes a few
// instructions instead of a call and a memcmp per step, which was most of a line's cost.
class CompactCursor {
 public:
  explicit CompactCursor(std::string_view text) : text_(text) {}
  bool done() const { return at_ == text_.size(); }
  [[gnu::always_inline]] bool take(std::string_view literal) {
    if (text_.size() - at_ < literal.size() || std::memcmp(text_.data() + at_, literal.data(), literal.size()) != 0)
      return false;
    at_ += literal.size();
    return true;
  }
  [[gnu::always_inline]] bool take(char c) {
    if (at_ >= text_.size() || text_[at_] != c) return false;
    ++at_;
    return true;
  }
  [[gnu::always_inline]] char peek() const { return at_ < text_.size() ? text_[at_] : '\0'; }
  size_t at() const { return at_; }
  // A decimal integer without sign, fraction or leading zero, within 64 bits.
  // (The overflow check is no division: one per digit cost more than the rest of the line.)
  [[gnu::always_inline]] std::optional<uint64_t> take_unsigned() {
    const size_t from = at_;
    const char* const data = text_.data();
    const size_t end = text_.size();
    uint64_t v = 0;
    size_t at = from;
    for (; at < end && data[at] >= '0' && data[at] <= '9'; ++at) {
      const auto digit = static_cast<uint64_t>(data[at] - '0');
      if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, digit, &v)) return std::nullopt;
    }
    at_ = at;
    if (at_ == from || (text_[from] == '0' && at_ - from > 1)) return std::nullopt;
    const char next = peek();
    if (next == '.' || next == 'e' || next == 'E') return std::nullopt;
    return v;
  }
  // A quoted string of printable ASCII without escapes (its content).
  [[gnu::always_inline]] std::optional<std::string_view> take_plain_string() {
    if (!take('"')) return std::nullopt;
    const size_t from = at_;
    const char* const data = text_.data();
    for (size_t at = from, end = text_.size(); at < end; ++at) {
      const auto c = static_cast<unsigned char>(data[at]);
      if (c == '"') {
        at_ = at + 1;
        return text_.substr(from, at - from);
      }
      // One compare for the printable range (0x20 ... 0x7e), then the backslash.
      if (static_cast<unsigned char>(c - 0x20) > 0x5e || c == '\\') return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  size_t at_ = 0;
};

std::optional<uint32_t> compact_u32(CompactCursor& in) {
  const auto v = in.take_unsigned();
  if (!v || *v > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// A flat object of plain keys and unsigned, plain string, boolean or null values.
bool compact_flat_object(CompactCursor& in, Value& out) {
  out = Value::object();
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  auto& members = *out.get_ptr<Value::object_t*>();
  do {
    const auto key = in.take_plain_string();
    if (!key || !in.take(':')) return false;
    Value value;
    if (in.peek() == '"') {
      const auto text = in.take_plain_string();
      if (!text) return false;
      value = std::string(*text);
    } else if (in.take("true")) {
      value = true;
    } else if (in.take("false")) {
      value = false;
    } else if (in.take("null")) {
      value = nullptr;
    } else {
      const auto n = in.take_unsigned();
      if (!n) return false;
      value = *n;
    }
    // The worker writes members in key order, so each goes at the end; a repeated member is the
    // general reader's to refuse.
    if (members.empty() || std::string_view(members.rbegin()->first) < *key) {
      members.emplace_hint(members.end(), std::string(*key), std::move(value));
    } else if (!members.emplace(std::string(*key), std::move(value)).second) {
      return false;
    }
  } while (in.take(','));
  return in.take('}');
}

// The value of a flat object's member, checked and skipped.
bool compact_skip_flat_value(CompactCursor& in) {
  if (in.peek() == '"') return in.take_plain_string().has_value();
  return in.take("true") || in.take("false") || in.take("null") || in.take_unsigned().has_value();
}

// What compact_flat_object() reads, with each key after the one before it, checked without
// building anything: read later, it gives the same tree as the general reader.
bool compact_scan_sorted_flat_object(CompactCursor& in) {
  if (!in.take('{')) return false;
  if (in.take('}')) return true;
  std::optional<std::string_view> last;
  do {
    const auto key = in.take_plain_string();
    if (!key || !in.take(':') || (last && !(*last < *key))) return false;
    last = key;
    if (!compact_skip_flat_value(in)) return false;
  } while (in.take(','));
  return in.take('}');
}

// Whether `line` is a Stage line whose detail can be left unread; if so, `out` holds its event,
// built in place (each move of an event costs two string moves).
bool parse_compact_stage_deferred(std::string_view line, core::Result<Event>& out) {
  CompactCursor in(line);
  if (!in.take("{\"Stage\":[")) return false;
  StagePhase phase = StagePhase::Detail;
  if (in.take("\"Begin\",")) phase = StagePhase::Begin;
  else if (in.take("\"End\",")) phase = StagePhase::End;
  else if (in.take("\"Detail\",")) phase = StagePhase::Detail;
  else return false;
  const auto name = in.take_plain_string();
  if (!name || !in.take(',')) return false;
  const size_t from = in.at();
  if (!compact_scan_sorted_flat_object(in)) return false;
  const size_t to = in.at();
  if (!in.take("]}") || !in.done()) return false;
  // A default detail would be an empty object allocated only to be dropped.
  out->emplace<StageEvent>(phase, std::string(*name), Value(), std::string(line.substr(from, to - from)));
  return true;
}

std::optional<Event> parse_compact_event(std::string_view line) {
  CompactCursor in(line);
  if (in.take("{\"Progress\":[")) {
    const auto count = compact_u32(in);
    if (!count || !in.take(',')) return std::nullopt;
    const auto total = compact_u32(in);
    if (!total || !in.take("]}") || !in.done()) return std::nullopt;
    return Event(ProgressEvent{*count, *total});
  }
  if (in.take("{\"Stage\":[")) {
    StageEvent s;
    if (in.take("\"Begin\",")) s.phase = StagePhase::Begin;
    else if (in.take("\"End\",")) s.phase = StagePhase::End;
    else if (in.take("\"Detail\",")) s.phase = StagePhase::Detail;
    else return std::nullopt;
    const auto name = in.take_plain_string();
    if (!name || !in.take(',') || !compact_flat_object(in, s.detail) || !in.take("]}") || !in.done()) return std::nullopt;
    s.name = std::string(*name);
    return Event(std::move(s));
  }
  if (in.take("{\"HelperReady\":")) {
    const auto pid = compact_u32(in);
    if (!pid || !in.take('}') || !in.done()) return std::nullopt;
    return Event(HelperReadyEvent{*pid});
  }
  return std::nullopt;
}

}  // namespace

void StageEvent::read_detail() {
  if (unread_detail.empty()) return;
  CompactCursor in(unread_detail);
  // The text passed the same check when it was kept, so this read cannot fail.
  (void)compact_flat_object(in, detail);
  unread_detail.clear();
}

core::Result<Event> parse_event_line_deferred(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  core::Result<Event> out{std::in_place, ProgressEvent{}};
  if (parse_compact_stage_deferred(line, out)) return out;
  return parse_event_line(line);
}

core::Result<Event> parse_event_line(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  if (auto compact = parse_compact_event(line)) return std::move(*compact);
  const Value v = TRY(cj::parse(line));
  if (!v.is_object() || v.size() != 1) return core::fail(invalid("an event is an object with one member"));
  // The iterator outlives the statement, so its key and value stay valid (a proxy from items()
  // would not).
  const auto member = v.begin();
  const std::string& tag = member.key();
  const Value& body = member.value();
  if (tag == "Progress") {
    if (!body.is_array() || body.size() != 2) return core::fail(invalid("invalid Progress"));
    const auto count = u32(body[0]), total = u32(body[1]);
    if (!count || !total) return core::fail(invalid("invalid Progress"));
    return Event(ProgressEvent{*count, *total});
  }
  if (tag == "HelperReady") {
    const auto pid = u32(body);
    if (!pid) return core::fail(invalid("invalid HelperReady"));
    return Event(HelperReadyEvent{*pid});
  }
  if (tag == "Stage") {
    if (!body.is_array() || body.size() != 3 || !body[0].is_string() || !body[1].is_string() || !body[2].is_object())
      return core::fail(invalid("invalid Stage"));
    StageEvent s;
    const auto& phase = body[0].get_ref<const std::string&>();
    if (phase == "Begin") s.phase = StagePhase::Begin;
    else if (phase == "End") s.phase = StagePhase::End;
    else if (phase == "Detail") s.phase = StagePhase::Detail;
    else return core::fail(invalid("unknown stage phase"));
    s.name = body[1].get<std::string>();
    s.detail = body[2];
    return Event(std::move(s));
  }
  if (tag == "Result") {
    if (!body.is_object()) return core::fail(invalid("invalid type: expected a result"));
    if (body.size() != 1) return core::fail(invalid("a result holds exactly one of Ok and Err"));
    const auto inner = body.begin();
    const std::string& variant = inner.key();
    const Value& payload = inner.value();
    if (variant == "Err") {
      if (!payload.is_string()) return core::fail(invalid("invalid Err"));
      return Event(ResultEvent{payload.get<std::string>()});
    }
    if (variant != "Ok") return core::fail(invalid("unknown variant `" + variant + "`"));
    auto output = cj::from_value<DiarizationOutput>(payload);
    if (!output) return std::unexpected(output.error());
    return Event(ResultEvent{std::move(*output)});
  }
  if (tag == "Failure") {
    const auto name = cj::as_string(body);
    const auto kind = name ? failure_from_name(*name) : std::nullopt;
    if (!kind) return core::fail(invalid("unknown failure"));
    return Event(FailureEvent{*kind});
  }
  return core::fail(invalid("unknown event `" + tag + "`"));
}

core::Status write_event_line(const Event& event, int fd) {
  const std::string line = TRY(event_line(event));
  std::lock_guard lock(output_lock());
  return core::fs::write_all(fd, line);
}

}  // namespace speaker_process
