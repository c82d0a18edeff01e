/*
 * Turns globs, file names and paths into regular expressions and keeps the distinct ones in one
 * RE2 set. Expressions are added first, each new one taking the next position; Compile then closes
 * the set, and Match reports the positions found in a path, which callers use as indexes into
 * their own value lists.
 */
#include "torvy/cli/lint/definition/trigger_set.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <re2/set.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <stdexcept>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/glob.h"

namespace torvy::cli::lint {
namespace {

RE2::Options TriggerSetOptions() {
  RE2::Options options;
  options.set_max_mem(int64_t{32} << 20);
  options.set_never_capture(true);
  return options;
}

}  // namespace

class PatternSet::Impl : public RE2::Set {
 public:
  using RE2::Set::Set;
};

PatternSet::PatternSet()
    : set_(std::make_unique<Impl>(TriggerSetOptions(), RE2::UNANCHORED)) {}

PatternSet::~PatternSet() = default;

std::optional<size_t> PatternSet::Add(std::string_view expression) {
  auto it =
      index_.find(absl::string_view(expression.data(), expression.size()));
  if (it != index_.end()) return it->second;
  std::string error;
  const int index =
      set_->Add(re2::StringPiece(expression.data(), expression.size()), &error);
  if (index < 0) {
    spdlog::warn("Failed to add regex: {}", error);
    return std::nullopt;
  }
  // RE2 gives a refused expression no number, so accepted ones run 0, 1, 2 in step with size_.
  POSTCONDITION(static_cast<std::size_t>(index) == size_);
  index_.emplace(std::string(expression), size_);
  return size_++;
}

void PatternSet::Compile() {
  if (!set_->Compile()) throw std::runtime_error("Failed to compile regex set");
  // The texts serve only to spot duplicates while adding, and RE2 takes no additions after
  // compiling.
  index_.clear();
}

std::vector<int> PatternSet::Match(std::string_view path) const {
  std::vector<int> out;
  Match(path, out);
  return out;
}

void PatternSet::Match(std::string_view path, std::vector<int>& out) const {
  out.clear();
  // An empty set cannot be compiled into anything to match against.
  if (size_ == 0) return;
  set_->Match(re2::StringPiece(path.data(), path.size()), &out);
  // RE2 promises no order for its matches; sorting yields the order of first addition.
  std::sort(out.begin(), out.end());
}

std::optional<std::string> GlobTriggerExpression(std::string_view glob) {
  try {
    return base::AnchoredGlobToRegex(glob);
  } catch (const std::runtime_error& e) {
    // A lone trailing backslash: dropped like a pattern RE2 refuses.
    spdlog::warn("Failed to add regex: {}", e.what());
    return std::nullopt;
  }
}

std::optional<std::string> FilenameTriggerExpression(std::string_view name) {
  return GlobTriggerExpression(fmt::format(
      "**/{}", RE2::QuoteMeta(re2::StringPiece(name.data(), name.size()))));
}

// "build" gives "^build(?:/.+)?$", which matches "build" and "build/x.c" but not "buildx".
std::string LiteralPathTriggerExpression(std::string_view path) {
  return fmt::format("^{}(?:/.+)?$", RE2::QuoteMeta(re2::StringPiece(
                                         path.data(), path.size())));
}

std::optional<std::string> PathTriggerExpression(std::string_view path) {
  if (base::HasWildcard(path)) return GlobTriggerExpression(path);
  return LiteralPathTriggerExpression(path);
}

}  // namespace torvy::cli::lint
