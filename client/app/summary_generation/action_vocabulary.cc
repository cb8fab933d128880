/*
 * Maps field labels and table headings to field kinds, judges whether a text is a name or a task,
 * and builds the keys and sentences used for comparing answers. For a table, assign_table_roles
 * calls classify_table_columns, which combines the exact lookup of classify_field_label with the
 * word search of classify_field_label_loose, and then fills in a task column if none was
 * recognised. The word lists are constant and lower-case, so text has to be lower-cased before it
 * is compared with them. Beyond these lists the functions share no state.
 */
#include "summary_generation/action_vocabulary.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "core/unicode.h"
#include "summary_generation/action_text_checks.h"
#include "summary_generation/summary_text_patterns.h"
#include "summary_generation/text_similarity.h"

namespace summary_generation {

namespace uni = core::unicode;

namespace {

// Works byte by byte, so the characters to drop must be ASCII; a multi-byte character in the set
// would damage others that share its bytes.
std::string without(std::string_view text, std::string_view chars) {
  std::string out;
  for (char c : text)
    if (chars.find(c) == std::string_view::npos) out += c;
  return out;
}

// The check against 0x80 must come before isalnum, which is undefined for values outside the
// unsigned char range.
bool is_word_char(char32_t c) {
  return (c < 0x80 && std::isalnum(static_cast<int>(c))) || uni::is_alphabetic(c) || uni::is_numeric(c) ||
         (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF) ||
         (c >= 0x3040 && c <= 0x30FF) || (c >= 0xAC00 && c <= 0xD7AF);
}

// Holds base forms that are matched as whole words: "send" is found, "sending" is not.
const std::set<std::string_view> kActionVerbs = {
    "send",    "confirm", "review",  "prepare",    "finalize", "book",    "arrange", "update",  "share",    "draft",
    "schedule", "check",  "email",   "create",     "collect",  "ask",     "call",    "follow",  "complete", "design",
    "decide",  "provide", "write",   "test",       "verify",   "fix",     "plan",    "organize", "coordinate", "deliver",
    "submit",  "contact", "tell",    "give",       "make",     "run",     "start",   "finish",  "assign",   "discuss",
    "publish", "install", "deploy",  "add",        "remove",   "replace", "order",   "buy",     "pay",      "approve",
    "sign",    "present", "document", "evaluate",  "assess"};

}  // namespace

FieldKind classify_field_label(std::string_view label) {
  // Built once, on the first call, and only read afterwards. A label that appeared in two lists
  // would take the kind of the later one.
  static const std::map<std::string, FieldKind, std::less<>> kTable = [] {
    std::map<std::string, FieldKind, std::less<>> t;
    for (auto l : {"task", "item", "what", "todo", "tasks", "items", "to do", "to-do", "action", "actions", "事项", "任务",
                   "行动", "待办", "工作", "дело", "next step", "行动项", "next steps", "пункт", "action item", "description",
                   "action items", "задача", "задачи", "действие"})
      t[l] = FieldKind::Task;
    for (auto l : {"who", "谁", "owner", "party", "owners", "person", "负责", "assignee", "assigned", "assignees", "负责人",
                   "责任人", "执行人", "responsible", "assigned to", "responsible party", "person responsible", "исполнитель",
                   "ответственный", "ответственные"})
      t[l] = FieldKind::Owner;
    for (auto l : {"due", "when", "date", "timing", "截止", "期限", "时间", "日期", "by when", "due date", "deadline", "timeline",
                   "срок", "дата", "deadlines", "timeframe", "сроки", "когда", "截止日期", "截止时间", "target date", "дедлайн",
                   "completion date"})
      t[l] = FieldKind::Due;
    for (auto l : {"state", "status", "状态", "статус", "состояние"}) t[l] = FieldKind::Status;
    for (auto l : {"note", "notes", "focus", "scope", "detail", "备注", "说明", "详情", "范围", "要求", "背景", "comment",
                   "details", "context", "comments", "priority", "constraint", "constraints", "requirements", "детали",
                   "контекст", "требования", "примечание", "specific requirements", "комментарий"})
      t[l] = FieldKind::Note;
    return t;
  }();
  const std::string l = uni::to_lower(uni::collapse_white_space(without(label, "*#")));
  // The exact table is the only source of Task and Note; the loose search can return only Owner,
  // Due, Status or Unknown. "**Due date**" is found here as "due date", whereas "Deadline (EU)" is
  // left to the loose search, which finds the word "deadline".
  if (auto it = kTable.find(l); it != kTable.end()) return it->second;
  return classify_field_label_loose(l);
}

FieldKind classify_field_label_loose(std::string_view label) {
  std::u32string text = uni::decode_utf8(uni::to_lower(without(label, "*#`")));
  // Punctuation becomes a space, so "owner/contact" is split into two words and "owner" can be
  // found.
  for (char32_t& c : text)
    if (!((c < 0x80 && std::isalnum(static_cast<int>(c))) || uni::is_alphabetic(c) || uni::is_numeric(c))) c = U' ';
  const std::string L = uni::collapse_white_space(uni::encode_utf8(text));
  if (L.empty()) return FieldKind::Unknown;
  std::vector<std::string> words;
  for (size_t at = 0; at <= L.size();) {
    size_t sp = L.find(' ', at);
    words.push_back(L.substr(at, sp == std::string::npos ? std::string::npos : sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  auto has_word = [&](std::initializer_list<std::string_view> ws) {
    for (auto w : ws)
      if (std::find(words.begin(), words.end(), w) != words.end()) return true;
    return false;
  };
  auto contains = [&](std::string_view s) { return L.find(s) != std::string::npos; };
  // The order of the tests settles mixed labels: "owner due date" is Owner because that test runs
  // first. "lead" counts only as the last word, so "team lead" is Owner and "lead time" is not.
  // Chinese terms are searched as substrings because no spaces separate them.
  if (L == "assigned to" || L == "responsible party" ||
      has_word({"owner", "responsible", "assignee", "who", "person", "ответственный", "ответственные", "исполнитель"}) ||
      words.back() == "lead" || contains("负责人") || contains("责任人"))
    return FieldKind::Owner;
  // "时间" (time) alone means a due date, and so does "完成时间" (completion time), but "会议时间" (meeting
  // time) stays Unknown.
  if (L == "by when" || L == "due date" || L == "target date" || L == "completion date" ||
      has_word({"deadline", "due", "timing", "timeline", "when", "date", "completion", "target", "срок", "дата", "когда"}) ||
      contains("截止") || contains("期限") || contains("完成日期") || L == "时间" ||
      (contains("时间") && (contains("截止") || contains("完成") || contains("到期"))))
    return FieldKind::Due;
  if (has_word({"status", "state", "статус", "состояние"}) || contains("状态")) return FieldKind::Status;
  return FieldKind::Unknown;
}

// Only stars are removed, unlike in classify_field_label, because "#" is itself one of the
// headings to be recognised.
bool is_index_column(std::string_view cell) {
  const std::string c = uni::to_lower(uni::trim(without(cell, "*")));
  for (std::string_view v : {"#", "no", "nr", "no.", "№", "index", "п/п", "number", "序号", "编号"})
    if (c == v) return true;
  return false;
}

// Returns one kind per cell in the same order, which assign_table_roles needs in order to index
// both vectors together.
std::vector<FieldKind> classify_table_columns(const std::vector<std::string>& cells) {
  std::vector<FieldKind> kinds;
  for (const auto& cell : cells) {
    if (is_index_column(cell)) {
      // Marked Note rather than Unknown, as assign_table_roles would otherwise turn a leading
      // number column into the task column.
      kinds.push_back(FieldKind::Note);
      continue;
    }
    FieldKind k = classify_field_label(cell);
    if (k == FieldKind::Note) {
      kinds.push_back(k);
      continue;
    }
    FieldKind loose = classify_field_label_loose(cell);
    // A loose result wins where there is one. "Task" and "Assigned" are Unknown to the loose
    // search and keep their exact kinds.
    kinds.push_back(loose == FieldKind::Unknown ? k : loose);
  }
  return kinds;
}

std::vector<FieldKind> assign_table_roles(const std::vector<std::string>& cells) {
  auto kinds = classify_table_columns(cells);
  // A single recognised task, owner or due heading is enough to treat the cells as a header row;
  // status or note headings alone are not.
  const bool has_field = std::any_of(kinds.begin(), kinds.end(), [](FieldKind k) {
    return k == FieldKind::Task || k == FieldKind::Owner || k == FieldKind::Due;
  });
  if (has_field) {
    // The first unrecognised column becomes the task: "#", "Topic", "Owner" turns into Note, Task,
    // Owner. With no unrecognised column left, the row stays without a task.
    if (std::find(kinds.begin(), kinds.end(), FieldKind::Task) == kinds.end()) {
      auto first = std::find(kinds.begin(), kinds.end(), FieldKind::Unknown);
      if (first != kinds.end()) *first = FieldKind::Task;
    }
    return kinds;
  }
  bool task_set = false;
  for (size_t i = 0; i < kinds.size(); ++i) {
    // Without a header the first cell that is neither blank nor an index heading is the task,
    // whatever kind it had: "", "Call Bob", "soon" becomes Note, Task, Note.
    if (!task_set && !is_index_column(cells[i]) && !uni::trim(cells[i]).empty()) {
      kinds[i] = FieldKind::Task;
      task_set = true;
    } else if (kinds[i] == FieldKind::Unknown) {
      kinds[i] = FieldKind::Note;
    }
  }
  return kinds;
}

// Accepts one to three words made of letters, ignoring dots and hyphens at the ends of each word.
// "J. Smith" passes; "Room 4" fails on the digit, and a lone "-" fails because nothing of it
// remains.
bool is_name_label(std::string_view text) {
  std::string collapsed = uni::collapse_white_space(text);
  if (collapsed.empty()) return false;
  size_t count = 0;
  for (size_t at = 0; at <= collapsed.size();) {
    size_t sp = collapsed.find(' ', at);
    std::string_view word = std::string_view(collapsed).substr(at, sp == std::string::npos ? std::string::npos : sp - at);
    while (!word.empty() && (word.front() == '.' || word.front() == '-')) word.remove_prefix(1);
    while (!word.empty() && (word.back() == '.' || word.back() == '-')) word.remove_suffix(1);
    if (word.empty()) return false;
    for (char32_t c : uni::decode_utf8(word))
      if (!((c < 0x80 && std::isalpha(static_cast<int>(c))) || uni::is_alphabetic(c))) return false;
    if (++count > 3) return false;
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  return true;
}

// Compares the first word as it stands, so the caller must pass lower-case text. Leading bullets
// or quotes are skipped, and text without any word gives false.
bool starts_with_action_verb(std::string_view text) {
  std::u32string t = uni::decode_utf8(text);
  size_t i = 0;
  while (i < t.size() && !is_word_char(t[i])) ++i;
  size_t j = i;
  while (j < t.size() && is_word_char(t[j])) ++j;
  return kActionVerbs.contains(uni::encode_utf8(std::u32string_view(t).substr(i, j - i)));
}

bool is_actionable_statement(std::string_view text) {
  const std::string t = uni::to_lower(uni::trim(uni::sanitize_utf8(text)));
  if (has_action_phrasing(t)) return true;
  const std::string p = " " + t + " ";
  // Widens has_action_phrasing with obligations and plans. The English phrases need a space on
  // both sides, hence the padding; the Chinese and Russian ones match anywhere.
  for (std::string_view m : {" will ", " should ", " must ", " shall ", " needs to ", " need to ", " has to ", " have to ",
                             " going to ", " plan to ", " planned to ", " next step is ", " next steps are ", "负责", "应该",
                             "需要", "нужно", "необходимо", "должен", "должна", "будет"})
    if (p.find(m) != std::string::npos) return true;
  return starts_with_action_verb(t);
}

std::string normalize_words(std::string_view text) { return uni::to_lower(uni::collapse_white_space(uni::sanitize_utf8(text))); }

// Collapses names for everybody into one key, so "The  Team" and "все" compare equal. Only the
// full text counts: "sales team" remains as it is.
std::string normalize_owner(std::string_view text) {
  std::string n = normalize_words(text);
  for (std::string_view g : {"all", "both", "team", "group", "everyone", "the team", "everybody", "whole team", "both speakers",
                             "双方", "两人", "各位", "大家", "全体", "团队", "所有人", "全体成员", "оба", "обе", "все",
                             "вся команда", "все вместе", "команда", "каждый"})
    if (n == g) return "group";
  return n;
}

std::string compact_key(std::string_view text) { return point_title_key(text); }

std::vector<std::string> answer_sentences(const std::vector<std::string_view>& lines) {
  std::vector<std::string> out;
  std::string buffer;
  // Ends the current sentence, drops stars around it and skips it if nothing is left, so calling
  // this twice in a row does no harm.
  auto flush = [&] {
    std::string t(uni::trim(buffer));
    size_t b = t.find_first_not_of('*'), e = t.find_last_not_of('*');
    t = b == std::string::npos ? std::string() : std::string(uni::trim(std::string_view(t).substr(b, e - b + 1)));
    if (!t.empty()) out.push_back(std::move(t));
    buffer.clear();
  };
  bool in_code = false;
  for (std::string_view raw : lines) {
    std::string_view trimmed = uni::trim(raw);
    // A fence ends the pending sentence and toggles code mode; after a fence that is not closed,
    // the remaining lines are ignored.
    if (trimmed.starts_with("```")) {
      flush();
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    if (trimmed.empty() || trimmed.starts_with('#')) {
      flush();
      continue;
    }
    // Table rows are left out without ending the pending sentence, unlike blank lines and
    // headings.
    if (trimmed.starts_with('|')) continue;
    std::u32string line = uni::decode_utf8(raw);
    size_t i = 0;
    while (i < line.size() && std::u32string_view(U" *+-•").find(line[i]) != std::u32string_view::npos) ++i;
    for (; i < line.size(); ++i) {
      buffer += uni::encode_utf8(line[i]);
      if (std::u32string_view(U"!.?！；？。").find(line[i]) == std::u32string_view::npos) continue;
      // An end mark counts only before white space, a star or the end of the line, which keeps
      // "version 1.2" in one piece.
      if (i + 1 == line.size() || uni::is_white_space(line[i + 1]) || line[i + 1] == U'*') flush();
    }
    // Lets a sentence run over several lines: "Send the" and "report." become "Send the report."
    buffer += ' ';
  }
  // Emits a last sentence that has no end mark.
  flush();
  return out;
}

}  // namespace summary_generation
