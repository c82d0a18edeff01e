#include "torvy/base/files/glob.h"

#include <stdexcept>
#include <string>
#include <utility>

namespace torvy::base {
namespace {

// "?" too: an escaped "\?" in a pattern must stay literal.
constexpr std::string_view kRegexMetacharacters = "$()*+.?[]\\^{}|";

void AppendLiteral(char c, std::string& out) {
  if (kRegexMetacharacters.find(c) != std::string_view::npos) {
    out += '\\';
  }
  out += c;
}

}  // namespace

std::optional<std::string> TranslateGlob(std::string_view pattern,
                                         const GlobDialect& dialect) {
  if (pattern == "**" || pattern == "/**") {
    return "";
  }
  if (pattern.empty()) {
    return "^$";
  }

  std::string prefix;
  std::string end_mark = "$";
  if (pattern.find('/') == std::string_view::npos) {
    prefix = "(?:^|/)";
  } else {
    if (pattern.front() == '/') {
      pattern.remove_prefix(1);
    }
    if (pattern.size() < 3) {
      prefix = "^";
    } else if (pattern.starts_with("**/")) {
      pattern.remove_prefix(3);
      prefix = "(?:^|/)";
      if (pattern.size() >= 3 && pattern.ends_with("/**")) {
        pattern.remove_suffix(3);
        end_mark = "/";
      }
    } else {
      prefix = "^";
      if (pattern.ends_with("/**")) {
        pattern.remove_suffix(3);
        end_mark = "/";
      }
    }
  }

  std::string out = prefix;
  out.reserve(prefix.size() + 4 * pattern.size() + end_mark.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    switch (c) {
      case '*':
        // "/**/" inside the pattern: zero or more whole directories.
        if (i > 0 && i + 3 <= pattern.size() && pattern[i - 1] == '/' &&
            pattern[i + 1] == '*' && pattern[i + 2] == '/') {
          out += "(?:.*/)?";
          i += 2;
        } else {
          out += "[^/]*";
        }
        break;
      case '?':
        out += "[^/]";
        break;
      case '[':
        if (dialect.append_bracket == nullptr) {
          dialect.append_literal(c, out);
        } else if (!dialect.append_bracket(pattern, i, out)) {
          return std::nullopt;
        }
        break;
      case '\\':
        if (i + 1 == pattern.size()) {
          return std::nullopt;
        }
        ++i;
        dialect.append_literal(pattern[i], out);
        break;
      default:
        dialect.append_literal(c, out);
        break;
    }
  }
  out += end_mark;
  return out;
}

std::string GlobToRegex(std::string_view pattern) {
  std::optional<std::string> regex =
      TranslateGlob(pattern, GlobDialect{.append_literal = AppendLiteral});
  if (!regex) {
    throw std::runtime_error("Escape char can not end a pattern");
  }
  return *std::move(regex);
}

std::string AnchoredGlobToRegex(std::string_view pattern) {
  std::string slashed = "/";
  slashed += pattern;
  return GlobToRegex(slashed);
}

bool HasWildcard(std::string_view text) {
  return text.find('*') != std::string_view::npos ||
         text.find('?') != std::string_view::npos;
}

}  // namespace torvy::base
