// Changed files against the merge base in a repository of 10,000 files with
// 100 changed (50 committed on the branch, 50 only in the working tree),
// next to the `git` program doing the same work.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <stdexcept>

#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::source_control {
namespace {

constexpr int kDirectories = 100;
constexpr int kFilesPerDirectory = 100;
constexpr int kChanged = 100;

std::string FileName(int i) {
  return fmt::format("dir{:03}/file{:03}.cc", i / kFilesPerDirectory,
                     i % kFilesPerDirectory);
}

// Built once; removed at exit with the static.
const testing::TempRepo& Repository() {
  static const testing::TempRepo repo;
  static const bool built = [] {
    for (int i = 0; i < kDirectories * kFilesPerDirectory; ++i) {
      repo.Write(FileName(i),
                 fmt::format("int f{}() {{ return {}; }}\n", i, i));
    }
    repo.CommitAll("base");
    repo.Git({"checkout", "-q", "-b", "feature"});
    // Spread the changes over the tree.
    const int step = kDirectories * kFilesPerDirectory / kChanged;
    for (int n = 0; n < kChanged / 2; ++n) {
      repo.Write(FileName(n * step), "int changed_on_branch();\n");
    }
    repo.CommitAll("branch work");
    for (int n = kChanged / 2; n < kChanged; ++n) {
      repo.Write(FileName(n * step), "int changed_in_work_tree();\n");
    }
    return true;
  }();
  (void)built;
  return repo;
}

void BM_ChangedFilesAgainstMergeBase(benchmark::State& state) {
  const testing::TempRepo& repo = Repository();
  GitSourceControl source_control(repo.root());
  // The merge-base computation logs at info level; keep that out of the
  // figures.
  spdlog::set_level(spdlog::level::warn);
  size_t changed = 0;
  for (auto _ : state) {
    auto base = source_control.GetDivergentCommit();
    PathSet added, deleted, modified;
    base->GetTree()->GetStatusFiles(
        {"."}, {},
        {.added = &added, .deleted = &deleted, .modified = &modified});
    changed = added.size() + deleted.size() + modified.size();
    benchmark::DoNotOptimize(changed);
  }
  if (changed != kChanged) {
    state.SkipWithError("wrong number of changed files");
  }
  state.counters["files"] = static_cast<double>(changed);
}
BENCHMARK(BM_ChangedFilesAgainstMergeBase)->Unit(benchmark::kMillisecond);

void BM_GitProgramDiffAndStatus(benchmark::State& state) {
  const testing::TempRepo& repo = Repository();
  for (auto _ : state) {
    std::string base = repo.Git({"merge-base", "HEAD", "main"});
    base.pop_back();
    std::string diff = repo.Git({"diff", "--name-only", base, "--"});
    std::string status = repo.Git({"status", "--porcelain"});
    benchmark::DoNotOptimize(diff);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_GitProgramDiffAndStatus)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::source_control
