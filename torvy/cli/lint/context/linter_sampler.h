// Sampling lint sessions: instead of every (linter command, target) pair,
// a few pairs per linter, picked in a fixed pseudo-random order so that the
// same candidates always give the same picks. A picked path is linted by
// every linter that applies to it.
//
// Example:
//
//   LinterSampler sampler(2, session->GetLintContext());
//   while (!sampler.Finished()) {
//     auto picks = sampler.Sample(candidates, KeyOf);
//     ...
//   }
#pragma once

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

class LintContext;
struct LinterQueryResult;

// The minimal standard generator (multiplier 48271, modulus 2^31 - 1),
// seeded with 1, and the uniform draw over it. Written out here so the
// sequence never depends on the standard library's distribution.
class SampleRandom {
 public:
  // Uniform in [0, upper]; `upper` is at most 2^31 - 3.
  uint64_t Draw(uint64_t upper);

 private:
  uint64_t Next();

  uint64_t state_ = 1;
};

// Shuffle()
//
// For each position i but the last, draws j in [0, size - 1 - i] and swaps
// positions i and i + j, with a fresh SampleRandom.
template <typename T>
void Shuffle(std::vector<T>& items) {
  SampleRandom random;
  for (size_t i = 0; i + 1 < items.size(); ++i) {
    const size_t j = random.Draw(items.size() - 1 - i);
    if (j != 0) std::swap(items[i], items[i + j]);
  }
}

// What the sampler reads of a candidate.
struct SampleKey {
  std::string linter;
  // "{linter}:{command}", which orders candidates of one path.
  std::string name;
  std::string path;
};

class LinterSampler {
 public:
  // `sample_size` 0 turns sampling off. Otherwise each of `enabled_linters`
  // wants that many samples; throws GslException when there is nothing to
  // sample (no linter enabled).
  LinterSampler(uint64_t sample_size,
                const std::vector<std::string>& enabled_linters);
  // The same for the linters `context` enables.
  LinterSampler(uint64_t sample_size, const LintContext& context);

  bool IsSampling() const;
  // Every linter has its samples, or three calls in a row found nothing.
  bool Finished() const;

  // Sample()
  //
  // The candidates to lint now, ordered by path, then name. Off or finished:
  // all of them, in the given order.
  template <typename Candidate, typename KeyOf>
  std::vector<Candidate> Sample(const std::vector<Candidate>& candidates,
                                KeyOf key_of) {
    std::vector<SampleKey> keys;
    keys.reserve(candidates.size());
    for (const Candidate& candidate : candidates) {
      keys.push_back(key_of(candidate));
    }
    std::vector<Candidate> result;
    for (size_t index : SampleIndices(keys)) {
      result.push_back(candidates[index]);
    }
    return result;
  }

  // Sample() of lint queries, ordered by their key order.
  std::vector<LinterQueryResult> Sample(
      const std::vector<LinterQueryResult>& candidates);

  // SampleIndices()
  //
  // Sample() on the candidates' keys; returns indices into `keys`.
  std::vector<size_t> SampleIndices(const std::vector<SampleKey>& keys);

  // ReorderPaths()
  //
  // Groups `paths` by file-name extension (in byte order of the extension),
  // shuffles each group, then takes one path of every group in turn, so
  // that a sample sees every kind of file early.
  static std::vector<base::RelativePath> ReorderPaths(
      const std::vector<base::RelativePath>& paths);

  uint64_t remaining(const std::string& linter) const {
    auto it = remaining_.find(linter);
    return it == remaining_.end() ? 0 : it->second;
  }

 private:
  uint64_t sample_size_ = 0;
  // Consecutive calls that returned nothing.
  uint64_t empty_samples_ = 0;
  absl::flat_hash_map<std::string, uint64_t> remaining_;
  absl::flat_hash_set<std::string> sampled_paths_;
};

}  // namespace torvy::cli::lint
