// String and shell-word utilities: splitting a command line into words,
// joining words into a line a POSIX shell reads back the same way, snake-case
// names for enumerators, and splitting a text once at a separator. Nothing
// here expands variables or globs.
//
// Example:
//   auto words = SplitShellWords("clang-tidy -p 'build dir' file.cc");
//   std::string line = JoinQuoted(words);  // clang-tidy -p 'build dir' ...
#pragma once

#include <iterator>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::base {

// HarmlessText()
//
// Someone else's text (a commit message, a server's answer) made safe for a
// terminal: invalid UTF-8 and control characters (C0, C1, DEL) become
// U+FFFD, a tab a space, and a line feed stays only with `keep_newlines`
// (a space otherwise).
std::string HarmlessText(std::string_view text, bool keep_newlines = true);

// WithoutStyles()
//
// `text` without its terminal styles (SGR sequences, "\x1b[...m"), for
// styled text shown where styles do not belong.
std::string WithoutStyles(std::string_view text);

// SplitShellWords()
//
// Splits `text` into words at unquoted spaces and tabs, honouring single
// quotes, double quotes and backslash escapes. An empty quoted word ('' or
// "") is a word. Throws std::runtime_error for a trailing backslash or an
// unterminated quote.
std::vector<std::string> SplitShellWords(std::string_view text);

namespace detail {
// Appends `word`, quoted where the shell would otherwise read it differently.
void AppendShellQuoted(std::string& out, std::string_view word, bool first);
}  // namespace detail

// JoinQuoted()
//
// Joins the words with single spaces into one command line, putting a word in
// single quotes when it holds a character special to the shell (and, for the
// first word only, '=' so that it cannot read as an assignment).
template <std::input_iterator It>
std::string JoinQuoted(It first, It last) {
  std::string out;
  for (bool is_first = true; first != last; ++first, is_first = false) {
    if (!is_first) out += ' ';
    detail::AppendShellQuoted(out, std::string_view(*first), is_first);
  }
  return out;
}

template <std::ranges::input_range Range>
std::string JoinQuoted(const Range& words) {
  return JoinQuoted(std::ranges::begin(words), std::ranges::end(words));
}

// ShellSingleQuote()
//
// `text` in single quotes, each single quote inside written as '\''; a POSIX
// shell reads it back unchanged whatever it holds.
std::string ShellSingleQuote(std::string_view text);

// ToSnakeCase()
//
// Turns an identifier into lower snake case: "kExited" gives "exited",
// "HTTPServer" gives "http_server". A name holding '_' is only lower-cased.
std::string ToSnakeCase(std::string_view name);

// EqualsIgnoreAsciiCase()
//
// Whether `a` and `b` are equal when ASCII letters are compared without
// their case; other bytes compare exactly.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// Split()
//
// Every piece of `text` between `separator`s, empty ones included: "a::b" at
// ':' gives {"a", "", "b"}, and "" gives {""}. The pieces view `text`.
std::vector<std::string_view> Split(std::string_view text, char separator);

// SplitOnce()
//
// Splits `text` at the first `separator` that is not its first character:
// "@scope/pkg@1.2" at '@' gives {"@scope/pkg", "1.2"}. Without such a
// separator the result is {text, ""}.
std::pair<std::string, std::string> SplitOnce(std::string_view text,
                                              char separator);

// RedactUrlUserInfo()
//
// `url` with its whole user information (a user, a password or a token)
// replaced by "*****", so that it can be shown and logged:
// "https://oauth2:TOKEN@host/x" gives "https://*****@host/x", and the
// scp-like "git@host:x" gives "*****@host:x". Other text is returned as is.
std::string RedactUrlUserInfo(std::string_view url);

// RedactUrlsInText()
//
// `text` (a message, a command line, a tool's error output) with the user
// information of every "scheme://user@host" in it replaced by "*****".
std::string RedactUrlsInText(std::string_view text);

// EditDistance()
//
// The fewest single-byte insertions, deletions, substitutions and swaps of
// two neighbours that turn `a` into `b`.
size_t EditDistance(std::string_view a, std::string_view b);

// NearestName()
//
// The one name of `names` that `typed` is a slip of the fingers from (one
// edit, or two for a word of five bytes or more), for a "did you mean"
// hint; empty when none is that near, or more than one is as near.
template <std::ranges::input_range Range>
std::optional<std::string> NearestName(std::string_view typed,
                                       const Range& names) {
  const size_t limit = typed.size() < 3 ? 0 : typed.size() < 5 ? 1 : 2;
  std::optional<std::string> best;
  size_t best_distance = limit + 1;
  bool tied = false;
  for (const auto& candidate : names) {
    const std::string_view name(candidate);
    if (name == typed) continue;
    const size_t distance = EditDistance(typed, name);
    if (distance < best_distance) {
      best = std::string(name);
      best_distance = distance;
      tied = false;
    } else if (distance == best_distance && best && *best != name) {
      tied = true;
    }
  }
  if (tied) return std::nullopt;
  return best;
}

}  // namespace torvy::base
