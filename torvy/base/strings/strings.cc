#include "torvy/base/strings/strings.h"

#include <absl/strings/ascii.h>
#include <absl/strings/match.h>
#include <utf8.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <stdexcept>
#include <vector>

namespace torvy::base {

std::string WithoutStyles(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t at = 0;
  while (at < text.size()) {
    const size_t escape = text.find("\x1b[", at);
    if (escape == std::string_view::npos) break;
    size_t end = escape + 2;
    while (end < text.size() &&
           ((text[end] >= '0' && text[end] <= '9') || text[end] == ';')) {
      ++end;
    }
    if (end < text.size() && text[end] == 'm') {
      out.append(text.substr(at, escape - at));
      at = end + 1;
    } else {
      out.append(text.substr(at, end - at));
      at = end;
    }
  }
  out.append(text.substr(at));
  return out;
}

std::string HarmlessText(std::string_view text, bool keep_newlines) {
  std::string valid;
  utf8::replace_invalid(text.begin(), text.end(), std::back_inserter(valid));
  std::string out;
  out.reserve(valid.size());
  for (auto it = valid.begin(); it != valid.end();) {
    const auto start = it;
    const uint32_t code_point = utf8::next(it, valid.end());
    if (code_point == '\t' || (code_point == '\n' && !keep_newlines)) {
      out += ' ';
    } else if (code_point == '\n' ||
               (code_point >= 0x20 && code_point < 0x7f) || code_point > 0x9f) {
      out.append(start, it);
    } else {
      out += "\xef\xbf\xbd";
    }
  }
  return out;
}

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

bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  return absl::EqualsIgnoreCase(absl::string_view(a.data(), a.size()),
                                absl::string_view(b.data(), b.size()));
}

std::string ShellSingleQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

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

std::vector<std::string_view> Split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  while (true) {
    const size_t end = text.find(separator);
    pieces.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return pieces;
    text.remove_prefix(end + 1);
  }
}

std::pair<std::string, std::string> SplitOnce(std::string_view text,
                                              char separator) {
  // A separator in front belongs to the first part: "@scope/pkg@1.2".
  const size_t at =
      text.empty() ? std::string_view::npos : text.find(separator, 1);
  if (at == std::string_view::npos) return {std::string(text), std::string()};
  return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

namespace {

constexpr std::string_view kRedacted = "*****";

// Where the authority starting at `start` ends: a path, or the end of a
// word in running text.
size_t AuthorityEnd(std::string_view text, size_t start) {
  const size_t end = text.find_first_of("/ \t\r\n'\"`<>", start);
  return end == std::string_view::npos ? text.size() : end;
}

}  // namespace

std::string RedactUrlUserInfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    const size_t authority_start = scheme_end + 3;
    const size_t authority_end = url.find('/', authority_start);
    const std::string_view authority =
        url.substr(authority_start, authority_end == std::string_view::npos
                                        ? std::string_view::npos
                                        : authority_end - authority_start);
    const size_t at = authority.rfind('@');
    if (at == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, authority_start)) +
           std::string(kRedacted) +
           std::string(url.substr(authority_start + at));
  }
  // The scp-like form "user@host:path"; a local path has a "/" first.
  const size_t at = url.find('@');
  const size_t colon = url.find(':');
  if (at == std::string_view::npos || colon == std::string_view::npos ||
      colon < at || url.find('/') < at) {
    return std::string(url);
  }
  return std::string(kRedacted) + std::string(url.substr(at));
}

std::string RedactUrlsInText(std::string_view text) {
  std::string out;
  size_t done = 0;
  for (size_t mark = text.find("://"); mark != std::string_view::npos;
       mark = text.find("://", mark + 3)) {
    const size_t start = mark + 3;
    const size_t end = AuthorityEnd(text, start);
    const size_t at = text.substr(start, end - start).rfind('@');
    if (at == std::string_view::npos || at == 0) continue;
    out.append(text.substr(done, start - done));
    out.append(kRedacted);
    done = start + at;
  }
  if (done == 0) return std::string(text);
  out.append(text.substr(done));
  return out;
}

size_t EditDistance(std::string_view a, std::string_view b) {
  // Three rows of the table: two back for a swap of neighbours.
  std::vector<size_t> before(b.size() + 1), previous(b.size() + 1),
      current(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) previous[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    current[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      current[j] = std::min(
          {previous[j] + 1, current[j - 1] + 1, previous[j - 1] + cost});
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        current[j] = std::min(current[j], before[j - 2] + 1);
      }
    }
    std::swap(before, previous);
    std::swap(previous, current);
  }
  return previous[b.size()];
}

}  // namespace torvy::base
