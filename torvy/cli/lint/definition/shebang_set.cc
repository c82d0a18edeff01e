#include "torvy/cli/lint/definition/shebang_set.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>

#include "torvy/base/exceptions.h"

namespace torvy::cli::lint {
namespace {

RE2::Options ShebangSetOptions() {
  RE2::Options options;
  options.set_never_capture(true);
  return options;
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
  std::vector<int> matches;
  set_->Match(re2::StringPiece(first_line.data(), first_line.size()), &matches);
  std::sort(matches.begin(), matches.end());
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
