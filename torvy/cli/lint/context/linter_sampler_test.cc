/*
 * Checks the random draw, the shuffle and the sampler built on them against fixed expected
 * results. The sampler tests use a small Candidate type with KeyOf() instead of real lint queries,
 * which exercises the template form of Sample(). The expected picks follow from the generator's
 * fixed sequence, so a change to the seed, the draw or the number of draws per shuffle shows up
 * here as different names.
 */
#include "torvy/cli/lint/context/linter_sampler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

struct Candidate {
  std::string linter;
  std::string path;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

SampleKey KeyOf(const Candidate& candidate) {
  // All commands are called "check", so candidates on one path sort by linter name.
  return {candidate.linter, candidate.linter + ":check", candidate.path};
}

std::vector<std::string> Names(const std::vector<Candidate>& candidates) {
  std::vector<std::string> paths;
  for (const Candidate& candidate : candidates) {
    paths.push_back(candidate.linter + " " + candidate.path);
  }
  return paths;
}

TEST(SampleRandomTest, DrawsAsTheMinimalStandardGenerator) {
  // The generator's 10000th value is fixed by the C++ standard.
  SampleRandom random;
  uint64_t value = 0;
  // This upper bound is the full range, where a draw uses exactly one output and returns it less
  // 1. That is why 1 is added back below.
  for (int i = 0; i < 10000; ++i) value = random.Draw(2147483645);
  EXPECT_EQ(value + 1, 399268537u);

  // Small ranges: rejection then division, as GCC's distribution does.
  std::minstd_rand reference;
  SampleRandom ours;
  // Both generators carry their state across all bounds, so a single extra or missing rejection
  // would also shift the draws that follow.
  for (uint64_t upper : {1u, 2u, 3u, 4u, 7u, 100u, 1000003u}) {
    for (int i = 0; i < 50; ++i) {
      SCOPED_TRACE(upper);
      EXPECT_EQ(ours.Draw(upper),
                std::uniform_int_distribution<uint64_t>(0, upper)(reference));
    }
  }
}

TEST(SampleRandomTest, ShuffleIsFixed) {
  std::vector<int> items = {0, 1, 2, 3, 4, 5, 6, 7};
  Shuffle(items);
  // The first two draws, with bounds 7 and 6, both give 0, so items 0 and 1 stay in place. The
  // third moves 5 forward.
  EXPECT_THAT(items, ElementsAre(0, 1, 5, 7, 3, 2, 4, 6));
  std::vector<int> empty;
  Shuffle(empty);
  EXPECT_TRUE(empty.empty());
}

TEST(LinterSamplerTest, SizeZeroReturnsEverythingInOrder) {
  LinterSampler sampler(0, std::vector<std::string>{});
  EXPECT_FALSE(sampler.IsSampling());
  std::vector<Candidate> candidates = {{"b", "z"}, {"a", "y"}, {"c", "x"}};
  // Repeated calls show that pass-through calls do not use up anything.
  for (int call = 0; call < 5; ++call) {
    EXPECT_EQ(sampler.Sample(candidates, KeyOf), candidates);
  }
}

TEST(LinterSamplerTest, PicksTheSamePairsOnEveryRun) {
  std::vector<Candidate> candidates = {{"lint", "a"},
                                       {"lint", "b"},
                                       {"lint", "c"},
                                       {"lint", "d"},
                                       {"lint", "e"}};
  for (int run = 0; run < 3; ++run) {
    LinterSampler sampler(2, {"lint"});
    EXPECT_TRUE(sampler.IsSampling());
    // For five candidates the first two draws give 0, so the shuffled order starts with a and b,
    // and these spend the quota of 2.
    EXPECT_THAT(Names(sampler.Sample(candidates, KeyOf)),
                ElementsAre("lint a", "lint b"));
    EXPECT_EQ(sampler.remaining("lint"), 0u);
    EXPECT_TRUE(sampler.Finished());
    EXPECT_FALSE(sampler.IsSampling());
    // Finished: everything, unchanged.
    EXPECT_EQ(sampler.Sample(candidates, KeyOf), candidates);
  }

  // Another order of the same candidates shuffles to other picks.
  LinterSampler sampler(2, {"lint"});
  // The first two positions are picked again, but now they hold e and d. The sampler's final sort
  // returns them as d, e.
  std::vector<Candidate> reversed(candidates.rbegin(), candidates.rend());
  EXPECT_THAT(Names(sampler.Sample(reversed, KeyOf)),
              ElementsAre("lint d", "lint e"));
}

TEST(LinterSamplerTest, PickedPathsAreLintedByEveryLinter) {
  LinterSampler sampler(1, {"one", "two", "three"});
  // "three" has no candidate yet, so sampling goes on after this call.
  std::vector<Candidate> first = {
      {"one", "a"}, {"two", "b"}, {"two", "a"}, {"other", "a"}, {"one", "c"}};
  // The shuffle keeps "one a" and "two b" in front, and they spend both quotas. "two a" and "other
  // a" come along because path a was picked, while "one c" has neither a quota nor a picked path.
  EXPECT_THAT(Names(sampler.Sample(first, KeyOf)),
              ElementsAre("one a", "other a", "two a", "two b"));
  EXPECT_EQ(sampler.remaining("one"), 0u);
  EXPECT_EQ(sampler.remaining("two"), 0u);
  EXPECT_EQ(sampler.remaining("other"), 0u);

  // A later call returns candidates on picked paths although their linters
  // want no more samples; the duplicate comes once.
  std::vector<Candidate> second = {
      {"two", "a"}, {"one", "d"}, {"three", "e"}, {"two", "a"}};
  // "three e" spends the last quota, "two a" returns through the path remembered from the first
  // call, and "one d" is dropped.
  EXPECT_THAT(Names(sampler.Sample(second, KeyOf)),
              ElementsAre("two a", "three e"));
  EXPECT_TRUE(sampler.Finished());
}

TEST(LinterSamplerTest, ThreeEmptyCallsFinish) {
  LinterSampler sampler(1, {"wanted"});
  // The linter "unknown" has no quota and its path is never picked, so each call comes back empty
  // while "wanted" still waits for a sample.
  std::vector<Candidate> useless = {{"unknown", "a"}};
  for (int call = 0; call < 3; ++call) {
    EXPECT_FALSE(sampler.Finished());
    EXPECT_TRUE(sampler.Sample(useless, KeyOf).empty());
  }
  // The capture starts after the loop, so the message it finds must come from the Finished() call
  // that follows.
  source_control::testing::LogCapture log;
  EXPECT_TRUE(sampler.Finished());
  EXPECT_THAT(log.text(), HasSubstr("3 consecutive sample calls yield no "
                                    "results. highly likely we won't find any "
                                    "more candidates"));
  EXPECT_EQ(sampler.Sample(useless, KeyOf), useless);
}

TEST(LinterSamplerTest, NothingToSampleIsAContractFailure) {
  try {
    LinterSampler sampler(3, std::vector<std::string>{});
    FAIL() << "no exception";
  } catch (const base::GslException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Postcondition failure: IsSampling()"));
  }
}

TEST(LinterSamplerTest, ReorderPathsTakesEachExtensionInTurn) {
  // "dir.d/README" checks that a dot in a directory name does not count as an extension.
  std::vector<base::RelativePath> paths = {
      "a.py", "b.py",     "c.py",    "d.py",         "e.py",     "x.sh",
      "y.sh", "Makefile", ".bashrc", "dir.d/README", "z.tar.gz", "w.gz"};
  std::vector<std::string> texts;
  for (const base::RelativePath& path : LinterSampler::ReorderPaths(paths)) {
    texts.push_back(path.string());
  }
  // Groups "" (shuffled: Makefile, .bashrc, dir.d/README), ".gz", ".py"
  // (a, b, d, e, c) and ".sh"; one of each per round.
  EXPECT_THAT(texts, ElementsAre("Makefile", "z.tar.gz", "a.py", "x.sh",
                                 ".bashrc", "w.gz", "b.py", "y.sh",
                                 "dir.d/README", "d.py", "e.py", "c.py"));
  EXPECT_TRUE(LinterSampler::ReorderPaths({}).empty());
}

}  // namespace
}  // namespace torvy::cli::lint
