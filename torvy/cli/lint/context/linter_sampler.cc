/*
 * Picks a small, repeatable subset of lint candidates. The constructor gives each linter a quota;
 * SampleIndices() shuffles the candidates, spends the quotas, remembers the picked paths and
 * returns indices that both Sample() forms turn back into candidates. Quotas, picked paths and the
 * count of empty calls persist, so a result depends on the calls before it. Once Finished() is
 * true, further calls pass their input through unfiltered. ReorderPaths() uses the same shuffle
 * but none of this state.
 */
#include "torvy/cli/lint/context/linter_sampler.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <map>
#include <tuple>

#include "torvy/base/exceptions.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter_query.h"

namespace torvy::cli::lint {
namespace {

constexpr uint64_t kModulus = 2147483647;
constexpr uint64_t kMultiplier = 48271;
// The generator yields 1 .. kModulus - 1.
constexpr uint64_t kMin = 1;
constexpr uint64_t kRange = kModulus - 1 - kMin;

}  // namespace

uint64_t SampleRandom::Next() {
  // The product stays below 2^47, so 64 bits cannot overflow. The state never becomes 0, because
  // the modulus is prime and divides neither factor.
  state_ = state_ * kMultiplier % kModulus;
  return state_;
}

uint64_t SampleRandom::Draw(uint64_t upper) {
  if (upper == 0) return 0;
  // Wider ranges would need several outputs per draw; no list is that long.
  PRECONDITION(upper <= kRange);
  // The general path would get a scaling and a past of 0 here, as buckets exceeds kRange, and
  // would then reject every value forever.
  if (upper == kRange) return Next() - kMin;
  // Rejection then division: every value of [0, upper] is reached by the
  // same number of generator outputs.
  const uint64_t buckets = upper + 1;
  // For upper 2 there are 3 buckets, scaling is 715827881 and past is 2147483643, so the values
  // 2147483643 to 2147483645 are drawn again. A new generator's first value, 48270, gives 0.
  const uint64_t scaling = kRange / buckets;
  const uint64_t past = buckets * scaling;
  uint64_t value = 0;
  do {
    value = Next() - kMin;
  } while (value >= past);
  return value / scaling;
}

LinterSampler::LinterSampler(uint64_t sample_size,
                             const std::vector<std::string>& enabled_linters)
    : sample_size_(sample_size) {
  if (sample_size_ == 0) return;
  for (const std::string& linter : enabled_linters) {
    remaining_[linter] = sample_size_;
  }
  // With no linters the quota map is empty, which Finished() counts as done, so this check fails.
  POSTCONDITION(IsSampling());
}

namespace {

std::vector<std::string> EnabledNames(const LintContext& context) {
  std::vector<std::string> names;
  for (const Linter* linter : context.EnabledLinterSet()) {
    names.push_back(linter->name());
  }
  return names;
}

}  // namespace

LinterSampler::LinterSampler(uint64_t sample_size, const LintContext& context)
    : LinterSampler(sample_size, sample_size == 0 ? std::vector<std::string>{}
                                                  : EnabledNames(context)) {}

bool LinterSampler::IsSampling() const {
  return sample_size_ != 0 && !Finished();
}

bool LinterSampler::Finished() const {
  if (empty_samples_ >= 3) {
    spdlog::info(
        "3 consecutive sample calls yield no results. highly likely we won't "
        "find any more candidates");
    return true;
  }
  return std::all_of(remaining_.begin(), remaining_.end(),
                     [](const auto& entry) { return entry.second == 0; });
}

std::vector<size_t> LinterSampler::SampleIndices(
    const std::vector<SampleKey>& keys) {
  std::vector<size_t> order(keys.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  if (sample_size_ == 0 || Finished()) return order;

  Shuffle(order);
  std::vector<bool> chosen(keys.size(), false);
  for (size_t index : order) {
    // A linter without a quota gets an entry of 0 here, which neither picks anything nor holds up
    // Finished(). The reference must not outlive the iteration, because a later insertion can
    // rehash the map.
    uint64_t& remaining = remaining_[keys[index].linter];
    if (remaining > 0) {
      --remaining;
      chosen[index] = true;
      sampled_paths_.insert(keys[index].path);
    }
  }
  std::vector<size_t> result;
  // A second pass is needed because a path may be picked only after other candidates on it were
  // passed over.
  for (size_t index : order) {
    if (chosen[index] || sampled_paths_.contains(keys[index].path)) {
      result.push_back(index);
    }
  }
  empty_samples_ = result.empty() ? empty_samples_ + 1 : 0;
  std::sort(result.begin(), result.end(), [&](size_t a, size_t b) {
    return std::tie(keys[a].path, keys[a].name) <
           std::tie(keys[b].path, keys[b].name);
  });
  // Equal keys are one candidate.
  result.erase(std::unique(result.begin(), result.end(),
                           [&](size_t a, size_t b) {
                             return keys[a].path == keys[b].path &&
                                    keys[a].name == keys[b].name;
                           }),
               result.end());
  return result;
}

std::vector<LinterQueryResult> LinterSampler::Sample(
    const std::vector<LinterQueryResult>& candidates) {
  // Read before the call below, which may spend the last quota. Asking afterwards would skip the
  // sort for that final sample.
  const bool sampling = sample_size_ != 0 && !Finished();
  std::vector<LinterQueryResult> result =
      Sample(candidates, [](const LinterQueryResult& query) {
        return SampleKey{query.linter->name(), query.KeyText(),
                         query.path.string()};
      });
  // Paths order by component, not by text.
  if (sampling) std::sort(result.begin(), result.end());
  return result;
}

std::vector<base::RelativePath> LinterSampler::ReorderPaths(
    const std::vector<base::RelativePath>& paths) {
  std::map<std::string, std::vector<base::RelativePath>> groups;
  for (const base::RelativePath& path : paths) {
    // Makefile and .bashrc both have an empty extension and share a group, while z.tar.gz falls
    // under .gz.
    groups[path.path().filename().extension().string()].push_back(path);
  }
  size_t longest = 0;
  for (auto& [extension, group] : groups) {
    Shuffle(group);
    longest = std::max(longest, group.size());
  }
  std::vector<base::RelativePath> result;
  result.reserve(paths.size());
  for (size_t round = 0; round < longest; ++round) {
    for (const auto& [extension, group] : groups) {
      if (round < group.size()) result.push_back(group[round]);
    }
  }
  return result;
}

}  // namespace torvy::cli::lint
