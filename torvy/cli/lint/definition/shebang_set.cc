#include "torvy/cli/lint/definition/shebang_set.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "torvy/base/exceptions.h"

namespace torvy::cli::lint {
namespace {

RE2::Options ShebangSetOptions() {
  RE2::Options options;
  options.set_never_capture(true);
  return options;
}

bool Blank(char c) { return c == ' ' || c == '\t'; }

std::deque<std::string_view> Words(std::string_view text) {
  std::deque<std::string_view> words;
  size_t at = 0;
  while (at < text.size()) {
    while (at < text.size() && Blank(text[at])) ++at;
    size_t end = at;
    while (end < text.size() && !Blank(text[end])) ++end;
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end;
  }
  return words;
}

// Whether `name` abbreviates one of env's long options that take the next
// word as their value.
bool LongOptionTakesValue(std::string_view name) {
  for (std::string_view option : {"unset", "chdir", "argv0"}) {
    if (!name.empty() && option.starts_with(name)) return true;
  }
  return false;
}

// "#!/usr/bin/env -S bash -eu" as the line "#!/usr/bin/env bash -eu": the
// program env runs once its options and assignments are passed over, read
// word by word as env -S and the kernels that split the line read it.
// Nothing when the line runs no env or env runs no program.
std::optional<std::string> WithoutEnvOptions(std::string_view line) {
  std::deque<std::string_view> words = Words(line.substr(2));
  if (words.empty()) return std::nullopt;
  const std::string_view env = words.front();
  const size_t slash = env.rfind('/');
  if ((slash == std::string_view::npos ? env : env.substr(slash + 1)) !=
      "env") {
    return std::nullopt;
  }
  words.pop_front();
  bool options = true;
  while (!words.empty()) {
    const std::string_view word = words.front();
    if (options && word == "--") {
      options = false;
      words.pop_front();
    } else if (options && word.starts_with("--")) {
      words.pop_front();
      const size_t equals = word.find('=');
      const std::string_view name = word.substr(2, equals - 2);
      if (equals != std::string_view::npos) {
        // The split string's first word is env's next argument.
        if (std::string_view("split-string").starts_with(name) &&
            equals + 1 < word.size()) {
          words.push_front(word.substr(equals + 1));
        }
      } else if (LongOptionTakesValue(name) && !words.empty()) {
        words.pop_front();
      }
    } else if (options && word.size() > 1 && word[0] == '-') {
      words.pop_front();
      for (size_t i = 1; i < word.size(); ++i) {
        const char c = word[i];
        if (c == 'S') {
          if (i + 1 < word.size()) words.push_front(word.substr(i + 1));
          break;
        }
        if (c == 'u' || c == 'C' || c == 'a' || c == 'P') {
          if (i + 1 == word.size() && !words.empty()) words.pop_front();
          break;
        }
      }
    } else if (options && word == "-") {
      words.pop_front();
    } else if (word.find('=') != std::string_view::npos && word[0] != '=') {
      words.pop_front();
    } else {
      break;
    }
  }
  if (words.empty()) return std::nullopt;
  std::string out = "#!";
  out += env;
  for (const std::string_view word : words) {
    out += ' ';
    out += word;
  }
  return out;
}

}  // namespace

class ShebangSet::Impl : public RE2::Set {
 public:
  using RE2::Set::Set;
};

ShebangSet::ShebangSet()
    : set_(std::make_unique<Impl>(ShebangSetOptions(), RE2::ANCHOR_BOTH)) {}

ShebangSet::~ShebangSet() = default;

void ShebangSet::Add(std::string_view pattern, Entry entry) {
  const int index =
      set_->Add(re2::StringPiece(pattern.data(), pattern.size()), nullptr);
  if (index < 0) return;
  POSTCONDITION(static_cast<std::size_t>(index) == map_.size());
  map_.push_back(std::move(entry));
}

bool ShebangSet::Compile() {
  compiled_ = set_->Compile();
  return compiled_;
}

std::vector<const ShebangSet::Entry*> ShebangSet::Match(
    std::string_view first_line) const {
  std::vector<const Entry*> out;
  if (!compiled_ || map_.empty()) return out;
  // A file saved with CR LF line ends still runs its interpreter under the
  // tools that read it.
  while (first_line.ends_with('\r')) first_line.remove_suffix(1);
  std::vector<int> matches;
  set_->Match(re2::StringPiece(first_line.data(), first_line.size()), &matches);
  if (first_line.starts_with("#!")) {
    if (const std::optional<std::string> line = WithoutEnvOptions(first_line)) {
      std::vector<int> more;
      set_->Match(*line, &more);
      matches.insert(matches.end(), more.begin(), more.end());
    }
  }
  std::sort(matches.begin(), matches.end());
  matches.erase(std::unique(matches.begin(), matches.end()), matches.end());
  for (int index : matches) out.push_back(&map_[index]);
  return out;
}

std::string InterpreterLinePattern(std::string_view interpreter) {
  const std::string name = interpreter == "ALL"
                               ? std::string("\\w+")
                               : RE2::QuoteMeta(re2::StringPiece(
                                     interpreter.data(), interpreter.size()));
  return fmt::format("#!.*(?:/|/env ){}(?:[ \t].*)?", name);
}

}  // namespace torvy::cli::lint
