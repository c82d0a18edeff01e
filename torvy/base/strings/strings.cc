#include "torvy/base/strings/strings.h"

#include <absl/strings/ascii.h>

#include <stdexcept>

namespace torvy::base {

std::vector<std::string> SplitShellWords(std::string_view text) {
  enum class State { kOutside, kSingle, kDouble };
  State state = State::kOutside;
  std::vector<std::string> words;
  std::string word;
  // Set when a quote opened in the current word, so '' counts as a word.
  bool quoted = false;

  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      if (i + 1 == text.size()) {
        throw std::runtime_error(
            "Escape character is not allowed at end of input");
      }
      const char next = text[++i];
      const char closing = state == State::kSingle   ? '\''
                           : state == State::kDouble ? '"'
                                                     : '\0';
      // Inside quotes only the closing quote is escapable; any other
      // backslash stays as written.
      if (state != State::kOutside && next != closing) word += c;
      word += next;
      continue;
    }
    switch (state) {
      case State::kOutside:
        if (c == ' ' || c == '\t') {
          if (!word.empty() || quoted) words.push_back(std::move(word));
          word.clear();
          quoted = false;
        } else if (c == '\'') {
          state = State::kSingle;
          quoted = true;
        } else if (c == '"') {
          state = State::kDouble;
          quoted = true;
        } else {
          word += c;
        }
        break;
      case State::kSingle:
        if (c == '\'') {
          state = State::kOutside;
        } else {
          word += c;
        }
        break;
      case State::kDouble:
        if (c == '"') {
          state = State::kOutside;
        } else {
          word += c;
        }
        break;
    }
  }

  if (state == State::kSingle) {
    throw std::runtime_error("Unterminated single quote");
  }
  if (state == State::kDouble) {
    throw std::runtime_error("Unterminated double quote");
  }
  if (!word.empty() || quoted) words.push_back(std::move(word));
  return words;
}

namespace detail {

namespace {

bool NeedsQuoting(std::string_view word, bool first) {
  // Tab, newline and backquote are quoted too: unquoted, the shell would
  // split the word, end the command or run a command substitution.
  constexpr std::string_view kSpecial = " !\"#$&'()*;<>?[]\\{|~\t\n`";
  if (word.find_first_of(kSpecial) != std::string_view::npos) return true;
  // A leading NAME=value would read as a variable assignment.
  return first && word.find('=') != std::string_view::npos;
}

}  // namespace

void AppendShellQuoted(std::string& out, std::string_view word, bool first) {
  if (word.empty()) {
    out += "''";
    return;
  }
  if (!NeedsQuoting(word, first)) {
    out += word;
    return;
  }
  out += '\'';
  for (char c : word) {
    if (c == '\'') {
      // Close the quotes, add a double-quoted quote, reopen.
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  out += '\'';
}

}  // namespace detail

std::string ToSnakeCase(std::string_view name) {
  if (name.size() < 2) return std::string(name);
  if (name.find('_') != std::string_view::npos) {
    return absl::AsciiStrToLower(absl::string_view(name.data(), name.size()));
  }
  // Enumerator style: kExited names "exited".
  if (name[0] == 'k' && absl::ascii_isupper(name[1])) name.remove_prefix(1);

  std::string out;
  out.reserve(name.size() + 4);
  for (size_t i = 0; i < name.size(); ++i) {
    if (i > 0 && absl::ascii_isupper(name[i])) {
      const bool after_lower = absl::ascii_islower(name[i - 1]);
      const bool before_lower =
          i + 1 < name.size() && absl::ascii_islower(name[i + 1]);
      if (after_lower || before_lower) out += '_';
    }
    out += absl::ascii_tolower(name[i]);
  }
  return out;
}

std::pair<std::string, std::string> SplitOnce(std::string_view text,
                                              char separator) {
  // A separator in front belongs to the first part: "@scope/pkg@1.2".
  const size_t at =
      text.empty() ? std::string_view::npos : text.find(separator, 1);
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

}  // namespace torvy::base
