/*
 * Checks how MakeInitStats() merges the counts of several linters, with one table of cases that
 * gives the expected file types and total for each input.
 */
#include "torvy/cli/lsp/proxy/repo_scan_handler.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace torvy::cli::lsp {
namespace {

using Counts =
    absl::flat_hash_map<std::string, std::map<std::string, uint64_t>>;

TEST(InitStatsTest, FileTypesOnceWithTheirLargestCount) {
  struct Case {
    std::string name;
    Counts counts;
    std::vector<FileTypeCount> stats;
    uint64_t total;
  } cases[] = {
      {"two linters on one type",
       {{"a", {{"shell", 10}}}, {"b", {{"shell", 7}, {"c", 2}}}},
       {{"c", 2}, {"shell", 10}},
       19},
      {"ALL decides the total",
       {{"a", {{"shell", 10}}}, {"b", {{"ALL", 25}}}},
       {{"shell", 10}},
       25},
      {"ALL with no files",
       {{"a", {{"shell", 3}, {"python", 4}}}, {"b", {{"ALL", 0}}}},
       {{"python", 4}, {"shell", 3}},
       7},
      {"types without files are left out",
       {{"a", {{"shell", 0}, {"python", 1}}}},
       {{"python", 1}},
       1},
      {"nothing", {}, {}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    InitStats stats = MakeInitStats(c.counts);
    // The result is filled from a hash map, whose order is unspecified, so it is sorted before the
    // comparison.
    std::ranges::sort(stats.fileStats, {}, &FileTypeCount::fileType);
    EXPECT_EQ(stats.fileStats, c.stats);
    EXPECT_EQ(stats.totalFiles, c.total);
  }
}

}  // namespace
}  // namespace torvy::cli::lsp
