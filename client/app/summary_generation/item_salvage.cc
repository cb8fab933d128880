/*
 * Recovers the finished items of a JSON answer that was cut off. scan walks the text once and,
 * after each finished object at a known item path, records a checkpoint: where to cut and which
 * brackets close the rest. salvage_complete_items tries the checkpoints from the latest back,
 * parses the closed text, drops incomplete entries and returns the first document that still has
 * content, marked as recovered.
 */
#include "summary_generation/item_salvage.h"

#include <algorithm>
#include <array>
#include <deque>
#include <string>
#include <vector>

namespace summary_generation {

namespace json = core::json;
using json::Value;

namespace {

using Path = std::vector<std::string>;

// One open object or array. The path lists the steps from the root, with "*" for an array element,
// so a point has sections, *, points, *. expecting_key tells a key string from a value string, and
// key holds the name whose value comes next.
struct Frame {
  Path path;
  char closer = '}';
  size_t start = 0;
  std::optional<std::string> key;
  bool expecting_key = false;
};

// A cut just past an item's closing brace, with the closers innermost first: after a point inside
// a section they are "]}]}".
struct Checkpoint {
  size_t end = 0;
  std::string closers;
};

bool has_all(const Value& v, std::initializer_list<const char*> names) {
  if (!v.is_object()) return false;
  for (const char* n : names)
    if (!v.contains(n)) return false;
  return true;
}

bool complete_section(const Value& v) {
  return v.is_object() && json::member(v, "heading").is_string() && json::member(v, "points").is_array();
}
bool complete_item(const Value& v) { return has_all(v, {"label", "statement", "qualifications", "category", "source_ids"}); }
bool complete_point(const Value& v) {
  return v.is_object() && json::member(v, "text").is_string() && json::member(v, "lines").is_array();
}
bool complete_todo(const Value& v) { return has_all(v, {"source_ids", "task", "owner", "due", "timing", "status"}); }

// Accepts any one of the known entry shapes, whichever path the object was found at.
bool has_item_shape(const Value& v) {
  if (!v.is_object()) return false;
  return complete_item(v) || (json::member(v, "index").is_number() && json::member(v, "items").is_array()) ||
         has_all(v, {"statement", "qualifications", "source_ids", "acceptance_source_ids"}) || complete_point(v) ||
         complete_section(v) || complete_todo(v);
}

bool is_item_path(const Path& p) {
  auto is = [&](std::initializer_list<std::string_view> want) {
    return std::equal(p.begin(), p.end(), want.begin(), want.end());
  };
  return is({"todos", "*"}) || is({"commitments", "*"}) || is({"sections", "*"}) ||
         is({"sections", "*", "points", "*"}) || is({"sections", "*", "items", "*"});
}

// Keeps the passing elements in their order; a value that is not an array is left untouched.
template <class Keep>
void retain(Value& array, Keep keep) {
  if (!array.is_array()) return;
  Value kept = Value::array();
  for (auto& e : array)
    if (keep(e)) kept.push_back(std::move(e));
  array = std::move(kept);
}

// Text that merely stops early stays balanced; only a closer that does not match the innermost
// open bracket clears the flag. Brackets inside strings are ignored.
std::vector<Checkpoint> scan(std::string_view text, bool& balanced) {
  std::vector<Frame> frames;
  std::deque<Checkpoint> checkpoints;
  balanced = true;
  bool in_string = false, escaped = false;
  size_t string_start = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
        if (!frames.empty() && frames.back().closer == '}' && frames.back().expecting_key) {
          // Parsing the quoted slice decodes escapes, so a key written with them still matches its
          // path name.
          auto key = json::parse(text.substr(string_start, i + 1 - string_start));
          frames.back().key = key && key->is_string() ? std::optional(key->get<std::string>()) : std::nullopt;
          frames.back().expecting_key = false;
        }
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        string_start = i;
        break;
      case '{':
      case '[': {
        // Deeper than the reader goes, no candidate could parse: keep what was found so far.
        if (!json::readable_depth(frames.size() + 1)) return {checkpoints.begin(), checkpoints.end()};
        Frame f;
        f.closer = c == '{' ? '}' : ']';
        f.start = i;
        f.expecting_key = c == '{';
        if (!frames.empty()) {
          Frame& outer = frames.back();
          f.path = outer.path;
          if (outer.closer == '}') {
            f.path.push_back(outer.key.value_or(""));
            // The key is used up by this value and must not name a later one.
            outer.key.reset();
          } else {
            f.path.push_back("*");
          }
        }
        frames.push_back(std::move(f));
        break;
      }
      case ',':
        if (!frames.empty()) {
          if (frames.back().closer == '}') frames.back().expecting_key = true;
          frames.back().key.reset();
        }
        break;
      case '}':
      case ']': {
        if (frames.empty() || frames.back().closer != c) {
          balanced = false;
          return {};
        }
        Frame f = std::move(frames.back());
        frames.pop_back();
        if (c == '}' && is_item_path(f.path)) {
          auto item = json::parse(text.substr(f.start, i + 1 - f.start), {.refuse_duplicates = false});
          if (item && has_item_shape(*item)) {
            std::string closers;
            // The item's own frame is already popped, so only the containers around it are closed.
            for (auto it = frames.rbegin(); it != frames.rend(); ++it) closers.push_back(it->closer);
            checkpoints.push_back({i + 1, std::move(closers)});
            // The oldest goes first, because salvage prefers the latest cut.
            if (checkpoints.size() > kMaxSalvageCheckpoints) checkpoints.pop_front();
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return {checkpoints.begin(), checkpoints.end()};
}

}  // namespace

void retain_complete_sections(Value& sections) { retain(sections, complete_section); }
void retain_complete_items(Value& items) { retain(items, complete_item); }
void retain_complete_points(Value& points) { retain(points, complete_point); }
void retain_complete_todos(Value& todos) { retain(todos, complete_todo); }

std::optional<Value> salvage_complete_items(std::string_view text) {
  bool balanced = true;
  auto checkpoints = scan(text, balanced);
  if (!balanced) return std::nullopt;
  // The latest checkpoint keeps the most text; earlier ones serve when it does not parse to an
  // object or has no content left.
  for (auto it = checkpoints.rbegin(); it != checkpoints.rend(); ++it) {
    std::string candidate(text.substr(0, it->end));
    candidate += it->closers;
    auto parsed = json::parse(candidate, {.refuse_duplicates = false});
    if (!parsed || !parsed->is_object()) continue;
    Value doc = std::move(*parsed);
    bool has_content = false;
    Value& sections = doc["sections"];
    if (sections.is_array()) {
      // A section cut before its heading or points array was written is dropped here together with
      // whatever it holds.
      retain_complete_sections(sections);
      for (auto& section : sections) {
        Value& items = section["items"];
        Value& points = section["points"];
        retain_complete_items(items);
        retain_complete_points(points);
        has_content = has_content || (points.is_array() && !points.empty()) || (items.is_array() && !items.empty());
      }
    }
    Value& todos = doc["todos"];
    retain_complete_todos(todos);
    if (!(todos.is_array() && !todos.empty()) && !has_content) continue;
    doc["recovery_issue"] = std::string(kItemsRecoveredIssue);
    doc["_recovery_kind"] = std::string(kItemsRecoveredKind);
    return doc;
  }
  return std::nullopt;
}

}  // namespace summary_generation
