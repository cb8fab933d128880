/*
 * Finds personal values by their written form, using a fixed table of expressions that is compiled
 * once and then run over a text rule by rule. The scan only collects spans, so one stretch of text
 * can be reported by several rules.
 */
#include "redaction/redaction_format_rules.h"

namespace redaction {

// Only the credential rule reports a capture group: in "token: abcd1234" the candidate is
// "abcd1234", bytes 7 to 15, and the label stays outside it. The kinds are views of string
// literals, so copies of a rule remain valid.
const std::vector<RedactionFormatRule>& redaction_format_rule_table() {
  static const std::vector<RedactionFormatRule> table{
      {"contact.email",
       R"re([A-Za-z0-9._%+\-]+@[A-Za-z0-9.\-]+\.[A-Za-z]{2,})re",
       0},
      {"url.private",
       R"re(https?://[^\s<>()\[\]{}]+)re",
       0},
      {"identifier.government",
       R"re([1-9]\d{5}(?:19|20)\d{2}(?:0[1-9]|1[0-2])(?:0[1-9]|[12]\d|3[01])\d{3}[\dXx])re",
       0},
      {"identifier.financial",
       R"re(\d{4}[\s\-]?\d{4}[\s\-]?\d{4}[\s\-]?\d{1,7})re",
       0},
      {"contact.phone",
       R"re((?:\+\d{1,3}[\s\-]?)?(?:\(\d{2,4}\)[\s\-]?)?\d[\d\s\-()]{5,}\d)re",
       0},
      {"money",
       R"re((?:[¥$€£]\s?\d[\d,]*(?:\.\d+)?)|(?:\d[\d,]*(?:\.\d+)?\s?(?:万元|万|亿元|亿|元|美元|人民币|块|USD|CNY|RMB)))re",
       0},
      {"credential.secret",
       R"re((?i)(?:password|passwd|pwd|secret|api[\s_\-]?key|access[\s_\-]?key|client[\s_\-]?secret|auth[\s_\-]?token|token|bearer|密码|密钥|口令|令牌)\s*[:：=]\s*(\S{4,}))re",
       1},
      {"address.full",
       R"re([\x{4e00}-\x{9fff}]{1,10}(?:省|市|区|县|镇|乡|街道|路|街|巷|号|栋|幢|单元|室|楼)(?:[\x{4e00}-\x{9fff}0-9A-Za-z]{0,10}(?:省|市|区|县|镇|乡|街道|路|街|巷|号|栋|幢|单元|室|楼)){1,8})re",
       0},
      {"address.full",
       R"re(\d{1,5}\s+[A-Za-z0-9.\-]+(?:\s+[A-Za-z0-9.\-]+){0,4}\s+(?:Street|St|Road|Rd|Avenue|Ave|Boulevard|Blvd|Lane|Ln|Drive|Dr|Way|Court|Ct)\b)re",
       0},
      {"organization",
       R"re([\x{4e00}-\x{9fff}A-Za-z0-9]{2,24}(?:有限公司|股份有限公司|有限责任公司|集团有限公司|集团公司|集团|公司|工作室|事务所|研究院|实验室|银行))re",
       0},
      {"organization",
       R"re(\b[A-Z][A-Za-z0-9&.\-]*(?:\s+[A-Z][A-Za-z0-9&.\-]*){0,4}\s+(?:Inc\.?|Ltd\.?|LLC|L\.L\.C\.?|Corp\.?|Corporation|Company|Co\.?|GmbH)\b)re",
       0},
  };
  return table;
}

const std::vector<CompiledFormatRule>& redaction_format_rules() {
  static const std::vector<CompiledFormatRule> compiled = [] {
    std::vector<CompiledFormatRule> out;
    for (const auto& rule : redaction_format_rule_table()) {
      auto regex = core::Regex::compile(rule.pattern, core::kBuiltinRegexOptions);
      // A pattern that does not compile is a programming error, so it ends the process instead of
      // leaving a rule out unnoticed.
      if (!regex) core::fatal_builtin("bundled redaction rule pattern", regex.error().message);
      out.push_back(CompiledFormatRule{rule, std::move(*regex)});
    }
    return out;
  }();
  return compiled;
}

core::Result<std::vector<FormatCandidate>> scan_format_rules(std::string_view text) {
  std::vector<FormatCandidate> out;
  // An 18-digit identity number also fits the account and phone expressions, so it is listed three
  // times, the identity kind first.
  for (const auto& [rule, regex] : redaction_format_rules()) {
    // Hitting a match limit returns the error and discards the candidates already collected.
    TRY(regex.for_each_match(text, [&](const core::Match& m) {
      if (auto span = m.span(rule.group)) out.push_back(FormatCandidate{rule.kind, *span});
      // True asks for the next match, also after one whose group took no part.
      return true;
    }));
  }
  return out;
}

}  // namespace redaction
