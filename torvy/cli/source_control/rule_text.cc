#include "torvy/cli/source_control/rule_text.h"

#include <fmt/format.h>

#include <bitset>
#include <cctype>

#include "torvy/base/files/glob.h"

namespace torvy::cli::source_control::internal {
namespace {

using ByteSet = std::bitset<256>;

// Every byte but letters, digits and "/" goes out as "\x{HH}", which RE2
// reads as that very byte in Latin-1 mode.
void AppendByte(unsigned char c, std::string& out) {
  if (std::isalnum(c) || c == '_' || c == '/') {
    out += static_cast<char>(c);
  } else {
    out += fmt::format("\\x{{{:02X}}}", c);
  }
}

void AppendLiteralByte(char c, std::string& out) {
  AppendByte(static_cast<unsigned char>(c), out);
}

void AddRange(unsigned char first, unsigned char last, ByteSet& set) {
  for (unsigned c = first; c <= last; ++c) {
    set.set(c);
  }
}

// The classes git knows, in the C locale except "space", which git keeps to
// space, tab, newline and carriage return.
bool AddNamedClass(std::string_view name, ByteSet& set) {
  if (name == "alnum") {
    AddRange('0', '9', set);
    AddRange('A', 'Z', set);
    AddRange('a', 'z', set);
  } else if (name == "alpha") {
    AddRange('A', 'Z', set);
    AddRange('a', 'z', set);
  } else if (name == "blank") {
    set.set(' ');
    set.set('\t');
  } else if (name == "cntrl") {
    AddRange(0x00, 0x1F, set);
    set.set(0x7F);
  } else if (name == "digit") {
    AddRange('0', '9', set);
  } else if (name == "graph") {
    AddRange(0x21, 0x7E, set);
  } else if (name == "lower") {
    AddRange('a', 'z', set);
  } else if (name == "print") {
    AddRange(0x20, 0x7E, set);
  } else if (name == "punct") {
    AddRange(0x21, 0x2F, set);
    AddRange(0x3A, 0x40, set);
    AddRange(0x5B, 0x60, set);
    AddRange(0x7B, 0x7E, set);
  } else if (name == "space") {
    for (const char c : {' ', '\t', '\n', '\r'}) {
      set.set(static_cast<unsigned char>(c));
    }
  } else if (name == "upper") {
    AddRange('A', 'Z', set);
  } else if (name == "xdigit") {
    AddRange('0', '9', set);
    AddRange('A', 'F', set);
    AddRange('a', 'f', set);
  } else {
    return false;
  }
  return true;
}

// Reads the bracket expression starting at pattern[i] == '[' into a class of
// `out` and leaves `i` on its closing "]". Returns false when git can never
// match it. Follows git's reading, which differs from POSIX in places: a
// backslash escapes inside brackets, "[:" without a closing ":]" is a literal
// "[" followed by a literal ":", and a "-" right after a range or class is
// literal.
bool AppendBracket(std::string_view pattern, size_t& i, std::string& out) {
  const auto at = [&](size_t k) -> int {
    return k < pattern.size() ? static_cast<unsigned char>(pattern[k]) : -1;
  };
  size_t p = i + 1;
  bool negated = false;
  if (at(p) == '!' || at(p) == '^') {
    negated = true;
    ++p;
  }
  ByteSet set;
  // The previous single character, a possible range start; -1 for none.
  int previous = -1;
  // The first character is never the closing "]".
  for (bool first = true; first || at(p) != ']'; first = false, ++p) {
    int c = at(p);
    if (c < 0) {
      return false;
    }
    if (c == '\\') {
      c = at(++p);
      if (c < 0) {
        return false;
      }
      set.set(c);
      previous = c;
    } else if (c == '-' && previous >= 0 && at(p + 1) >= 0 &&
               at(p + 1) != ']') {
      int last = at(++p);
      if (last == '\\') {
        last = at(++p);
        if (last < 0) {
          return false;
        }
      }
      if (previous <= last) {
        AddRange(static_cast<unsigned char>(previous),
                 static_cast<unsigned char>(last), set);
      }
      previous = -1;
    } else if (c == '[' && at(p + 1) == ':') {
      const size_t name_begin = p + 2;
      const size_t close = pattern.find(']', name_begin);
      if (close == std::string_view::npos) {
        return false;
      }
      if (close > name_begin && pattern[close - 1] == ':') {
        if (!AddNamedClass(pattern.substr(name_begin, close - 1 - name_begin),
                           set)) {
          return false;
        }
        p = close;
        previous = -1;
      } else {
        set.set('[');
        previous = '[';
      }
    } else {
      set.set(c);
      previous = c;
    }
  }
  i = p;
  if (negated) {
    set.flip();
  }
  set.reset('/');
  set.reset(0);
  if (set.none()) {
    return false;
  }
  out += '[';
  for (unsigned c = 0; c < 256; ++c) {
    if (!set.test(c)) {
      continue;
    }
    unsigned last = c;
    while (last + 1 < 256 && set.test(last + 1)) {
      ++last;
    }
    out += fmt::format("\\x{{{:02X}}}", c);
    if (last > c) {
      out += fmt::format("-\\x{{{:02X}}}", last);
    }
    c = last;
  }
  out += ']';
  return true;
}

// git reads any run of stars between slashes (or the ends) as "**": "a/***/b"
// is "a/**/b". Runs elsewhere stay, since they match as one "*" does.
std::string CollapseStarRuns(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size());
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\' && i + 1 < pattern.size()) {
      out += pattern.substr(i, 2);
      ++i;
      continue;
    }
    if (pattern[i] != '*') {
      out += pattern[i];
      continue;
    }
    size_t end = i;
    while (end < pattern.size() && pattern[end] == '*') {
      ++end;
    }
    const bool bounded = (i == 0 || pattern[i - 1] == '/') &&
                         (end == pattern.size() || pattern[end] == '/');
    out += bounded && end - i > 2 ? "**" : pattern.substr(i, end - i);
    i = end - 1;
  }
  return out;
}

}  // namespace

std::string_view SkipByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  return text;
}

std::string_view TakeLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

std::optional<std::string> GitPatternToRegex(std::string_view pattern) {
  // Anchoring, "*", "?" and "**" are the configuration globs' rules; git
  // adds bracket expressions and matches bytes.
  return base::TranslateGlob(
      CollapseStarRuns(pattern),
      base::GlobDialect{.append_literal = AppendLiteralByte,
                        .append_bracket = AppendBracket});
}

RE2::Options GitPatternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_dot_nl(true);
  return options;
}

}  // namespace torvy::cli::source_control::internal
