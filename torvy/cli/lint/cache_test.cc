// The result cache with real linters: shell scripts on the session's PATH
// that log every run, run through whole task graphs on a real executor.
#include "torvy/cli/lint/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <barrier>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/process/execute.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/diagnostic.h"
#include "torvy/cli/lint/diagnostics_lint_results.h"
#include "torvy/cli/lint/linter.h"
#include "torvy/cli/lint/linter_run_testing.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using Cache = LintResultsFactoryCache;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// A batching, caching regex linter "fake" that reports one finding per file
// naming the content it saw.
std::string Config(const std::string& extra = "") {
  return R"yaml(version: 0.1
lint:
  definitions:
    - name: fake
      files: [python]
      commands:
        - name: lint
          output: regex
          run: fake ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
)yaml" + extra + R"yaml(
  enabled: [fake]
)yaml";
}

// What the stored diagnostics of the fake linter restore to.
std::shared_ptr<const LintResultsFactory> RestoreDiagnostics(
    const Linter& linter, const base::AbsolutePath&, const base::RelativePath&,
    const std::string& file_group_name,
    const proto::v1::CheckToolResult& stored) {
  if (!stored.has_diagnostics_result()) return nullptr;
  std::vector<Diagnostic> diagnostics;
  for (const auto& message : stored.diagnostics_result().diagnostics()) {
    diagnostics.push_back(DiagnosticFromProto(message));
  }
  ResultsBase base;
  base.linter_name = linter.name();
  return std::make_shared<DiagnosticsLintResults::Factory>(
      std::move(base), file_group_name, std::move(diagnostics));
}

// "path: message" of every finding of a result.
std::vector<std::string> Findings(const Cache::Result& result) {
  std::vector<std::string> out;
  const auto* factory = dynamic_cast<const DiagnosticsLintResults::Factory*>(
      result.lint_result.factory.get());
  if (factory == nullptr) return {"(no diagnostics)"};
  for (const Diagnostic& d : factory->diagnostics()) {
    out.push_back(d.file_path.path.string() + ": " + d.message);
  }
  return out;
}

class CacheTest : public testing::LinterRunTest {
 protected:
  CacheTest() {
    // Logs its arguments, then reports what each target holds; a batch of
    // files edits "edit.py" halfway when asked to.
    Script("fake", "echo \"$*\" >> '" + runs_.string() + "'\n" +
                       "if [ -f '" + edit_flag_.string() +
                       "' ]; then sleep 0.05; echo changed >> edit.py; fi\n"
                       "for f in \"$@\"; do echo \"$f:1:1: E1 saw $(cat "
                       "\"$f\")\"; done\nexit 1");
  }

  std::shared_ptr<Cache> MakeCache(Cache::Hooks hooks = {}) {
    if (!hooks.restore) hooks.restore = RestoreDiagnostics;
    return std::make_shared<Cache>(base::AbsolutePath(results_), hooks);
  }

  std::shared_ptr<ExecutionContext> NewExecution() const {
    return ExecutionContext::Create(*session_->GetLintContext(), {},
                                    repo_.string(), session_, "main", false,
                                    1);
  }

  LinterQueryResult Query(const std::string& path) const {
    LinterQueryResult query;
    query.linter = &Find("fake");
    query.path = base::RelativePath(path);
    query.file_group_name = "python";
    return query;
  }

  std::vector<LinterQueryResult> Queries(
      const std::vector<std::string>& paths) const {
    std::vector<LinterQueryResult> queries;
    for (const std::string& path : paths) queries.push_back(Query(path));
    return queries;
  }

  // Builds and runs a whole graph; returns the aggregate's output.
  std::vector<Cache::Result> Run(
      Cache& cache, const std::vector<LinterQueryResult>& queries,
      std::shared_ptr<Cache::LintResultConsumer> consumer = nullptr) const {
    auto execution = NewExecution();
    auto aggregate =
        cache.MakeLintTasks(execution, queries, std::move(consumer), nullptr);
    base::TaskExecutor executor(4, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
    EXPECT_EQ(aggregate->error(), nullptr);
    return base::Output<std::vector<Cache::Result>>(aggregate).value();
  }

  // The argument lists the linter ran with, in order.
  std::vector<std::string> Runs() const {
    std::vector<std::string> runs;
    std::ifstream in(runs_);
    for (std::string line; std::getline(in, line);) runs.push_back(line);
    return runs;
  }

  // The entry files below the store, without temporary files.
  size_t StoredEntries() const {
    size_t count = 0;
    if (!fs::exists(results_)) return 0;
    for (const auto& entry : fs::recursive_directory_iterator(results_)) {
      if (entry.is_regular_file()) ++count;
    }
    return count;
  }

  const fs::path runs_ = scratch_.path() / "runs";
  const fs::path edit_flag_ = scratch_.path() / "edit";
  const fs::path results_ = scratch_.path() / "results";
};

TEST_F(CacheTest, LaterRunIsServedFromDiskUntilTheFileChanges) {
  Write("a.py", "one");
  Write("b.py", "two");
  Start(Config());
  auto cache = MakeCache();
  std::vector<Cache::Result> first = Run(*cache, Queries({"a.py", "b.py"}));
  ASSERT_EQ(first.size(), 2u);
  EXPECT_THAT(Runs(), ElementsAre("a.py b.py"));
  EXPECT_EQ(first[0].lint_result.action.cache_hit, CacheHit::kNone);
  EXPECT_THAT(Findings(first[0]), ElementsAre("a.py: saw one"));
  EXPECT_EQ(StoredEntries(), 2u);

  // A fresh cache on the same directory, as after a daemon restart.
  auto restarted = MakeCache();
  std::vector<Cache::Result> second = Run(*restarted, Queries({"a.py", "b.py"}));
  EXPECT_THAT(Runs(), ElementsAre("a.py b.py"));  // nothing ran
  ASSERT_EQ(second.size(), 2u);
  for (const Cache::Result& result : second) {
    EXPECT_EQ(result.lint_result.action.cache_hit, CacheHit::kLocal);
    EXPECT_FALSE(result.discard.has_value());
  }
  EXPECT_THAT(Findings(second[1]), ElementsAre("b.py: saw two"));

  // Only the edited file is linted again; the hit comes first.
  Write("b.py", "three");
  std::vector<Cache::Result> third = Run(*restarted, Queries({"a.py", "b.py"}));
  EXPECT_THAT(Runs(), ElementsAre("a.py b.py", "b.py"));
  ASSERT_EQ(third.size(), 2u);
  EXPECT_EQ(third[0].lint_result.action.cache_hit, CacheHit::kLocal);
  EXPECT_THAT(Findings(third[1]), ElementsAre("b.py: saw three"));
}

TEST_F(CacheTest, UncachedCommandRunsEveryTimeAndStoresNothing) {
  Write("a.py", "one");
  std::string config = Config();
  config.replace(config.find("cache_results: true"), 19, "cache_results: false");
  Start(config);
  auto cache = MakeCache();
  Run(*cache, Queries({"a.py"}));
  Run(*cache, Queries({"a.py"}));
  EXPECT_THAT(Runs(), ElementsAre("a.py", "a.py"));
  EXPECT_EQ(StoredEntries(), 0u);
}

// A damaged entry is never trusted: it is deleted, linted again and
// written whole.
TEST_F(CacheTest, DamagedEntryIsDeletedAndLintedAgain) {
  Write("a.py", "one");
  Start(Config());
  auto cache = MakeCache();
  Run(*cache, Queries({"a.py"}));
  ASSERT_EQ(StoredEntries(), 1u);
  fs::path entry;
  for (const auto& file : fs::recursive_directory_iterator(results_)) {
    if (file.is_regular_file()) entry = file.path();
  }
  std::string whole;
  {
    std::ifstream in(entry, std::ios::binary);
    whole.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::vector<std::string> damaged = {"", "garbage\xff\xff", "\x0a\x00"};
  for (size_t cut = 1; cut < whole.size(); ++cut) {
    damaged.push_back(whole.substr(0, cut));
  }
  size_t expected_runs = 1;
  for (const std::string& bytes : damaged) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    std::ofstream(entry, std::ios::binary | std::ios::trunc) << bytes;
    std::vector<Cache::Result> results = Run(*cache, Queries({"a.py"}));
    ++expected_runs;
    ASSERT_EQ(Runs().size(), expected_runs);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(Findings(results[0]), ElementsAre("a.py: saw one"));
    // Written whole again.
    std::ifstream in(entry, std::ios::binary);
    proto::v1::CheckToolResult rewritten;
    ASSERT_TRUE(rewritten.ParseFromIstream(&in));
    EXPECT_TRUE(rewritten.has_diagnostics_result());
    EXPECT_NE(rewritten.timestamp(), 0);
  }
  // And whole again, it is a hit.
  Run(*cache, Queries({"a.py"}));
  EXPECT_EQ(Runs().size(), expected_runs);
}

// Two calls that each claim one target and find the other's claimed must
// both finish: each settles its own keys before waiting.
TEST_F(CacheTest, TwoRunsHoldingEachOthersTargetsBothFinish) {
  Write("a.py", "one");
  Write("b.py", "two");
  Start(Config());
  // Each call waits after its first claim until the other made its own.
  std::barrier both_claimed(2);
  std::mutex mutex;
  std::map<std::thread::id, int> claims;
  Cache::Hooks hooks;
  hooks.on_claim = [&](const LinterQueryResult&) {
    int count;
    {
      std::lock_guard lock(mutex);
      count = ++claims[std::this_thread::get_id()];
    }
    if (count == 1) both_claimed.arrive_and_wait();
  };
  auto cache = MakeCache(hooks);
  auto forward = std::async(std::launch::async, [&] {
    return Run(*cache, Queries({"a.py", "b.py"}));
  });
  auto backward = std::async(std::launch::async, [&] {
    return Run(*cache, Queries({"b.py", "a.py"}));
  });
  ASSERT_EQ(forward.wait_for(std::chrono::seconds(60)),
            std::future_status::ready)
      << "the two runs wait on each other";
  std::vector<Cache::Result> a_first = forward.get();
  std::vector<Cache::Result> b_first = backward.get();
  // Each target was linted once, by one of the two.
  EXPECT_THAT(Runs(), UnorderedElementsAre("a.py", "b.py"));
  for (const auto* results : {&a_first, &b_first}) {
    ASSERT_EQ(results->size(), 2u);
    std::set<std::string> seen;
    for (const Cache::Result& result : *results) {
      for (const std::string& finding : Findings(result)) seen.insert(finding);
    }
    EXPECT_THAT(seen, UnorderedElementsAre("a.py: saw one", "b.py: saw two"));
  }
}

// One chunk holding the same target twice lints it once and does not wait
// on itself.
TEST_F(CacheTest, ChunkWithTheSameKeyTwiceLintsItOnce) {
  Write("a.py", "one");
  Start(Config());
  auto cache = MakeCache();
  auto done = std::async(std::launch::async, [&] {
    return Run(*cache, Queries({"a.py", "a.py"}));
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready)
      << "the chunk waits on its own key";
  std::vector<Cache::Result> results = done.get();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(Runs(), ElementsAre("a.py"));
  for (const Cache::Result& result : results) {
    EXPECT_THAT(Findings(result), ElementsAre("a.py: saw one"));
  }
}

// Targets with equal contents share an inputs hash but not a result.
TEST_F(CacheTest, EqualContentsInDifferentTargetsKeepTheirOwnResults) {
  Write("a.py", "same");
  Write("b.py", "same");
  Start(Config());
  auto cache = MakeCache();
  auto done = std::async(std::launch::async, [&] {
    return Run(*cache, Queries({"a.py", "b.py"}));
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  std::vector<Cache::Result> results = done.get();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(Findings(results[0]), ElementsAre("a.py: saw same"));
  EXPECT_THAT(Findings(results[1]), ElementsAre("b.py: saw same"));
  // Served from disk, each still gets its own.
  std::vector<Cache::Result> again = Run(*cache, Queries({"b.py", "a.py"}));
  EXPECT_THAT(Runs(), ElementsAre("a.py b.py"));
  EXPECT_THAT(Findings(again[0]), ElementsAre("b.py: saw same"));
  EXPECT_THAT(Findings(again[1]), ElementsAre("a.py: saw same"));
}

// A file edited while its linter runs: the result comes back discarded,
// is not stored, and the next run lints the new content.
TEST_F(CacheTest, FileEditedWhileLintingIsDiscardedAndNotStored) {
  Write("edit.py", "old");
  Start(Config());
  std::ofstream(edit_flag_) << "";
  auto cache = MakeCache();
  std::vector<Cache::Result> results = Run(*cache, Queries({"edit.py"}));
  ASSERT_EQ(results.size(), 1u);
  ASSERT_TRUE(results[0].discard.has_value());
  EXPECT_EQ(results[0].discard->file_path, "edit.py");
  EXPECT_EQ(results[0].discard->reason, DiscardReason::kModified);
  EXPECT_EQ(StoredEntries(), 0u);

  fs::remove(edit_flag_);
  std::vector<Cache::Result> next = Run(*cache, Queries({"edit.py"}));
  EXPECT_EQ(Runs().size(), 2u);
  ASSERT_EQ(next.size(), 1u);
  EXPECT_FALSE(next[0].discard.has_value());
  EXPECT_THAT(Findings(next[0]), ElementsAre("edit.py: saw oldchanged"));
}

// An edit after the target was hashed but before its lint started: the
// result would be the new content's under the old content's key.
TEST_F(CacheTest, FileEditedBetweenScanAndLintIsDiscarded) {
  Write("a.py", "old");
  Start(Config());
  auto cache = MakeCache();
  auto execution = NewExecution();
  auto chunks = Cache::MakeBuckets(*execution, Queries({"a.py"}));
  ASSERT_EQ(chunks.size(), 1u);
  auto scan = cache->MakeIncludeScan(execution, chunks[0], nullptr);
  auto lint = cache->MakeLint(execution, scan, nullptr, nullptr);
  ASSERT_EQ(lint.size(), 1u);
  auto edit = execution->task_manager_.AddTask(
      {.key = {"test", "edit"}}, [&] {
        // Past the file system's clock granularity.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        Write("a.py", "new");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
  scan.include_tasks[0]->AddDependency(edit);
  edit->AddDependency(lint[0]);
  base::TaskExecutor executor(2, nullptr);
  executor.Execute(execution->task_manager_);
  executor.Wait();
  ASSERT_EQ(lint[0]->error(), nullptr);
  const auto& results = base::Output<std::vector<Cache::Result>>(lint[0]);
  ASSERT_TRUE(results.has_value());
  ASSERT_EQ(results->size(), 1u);
  ASSERT_TRUE((*results)[0].discard.has_value());
  EXPECT_EQ((*results)[0].discard->reason, DiscardReason::kModified);
  EXPECT_EQ(StoredEntries(), 0u);
}


// The bucket step's run-from rules on small trees.
TEST_F(CacheTest, RunFromRulesFindTheirDirectory) {
  struct Case {
    std::string run_from;
    std::vector<std::string> dirs;
    std::vector<std::string> files;
    std::string query;
    std::string want_run_from;
    std::string want_target;
  } cases[] = {
      {"", {}, {"src/a.py"}, "src/a.py", ".", "src/a.py"},
      {"${parent}", {}, {"src/x/a.py"}, "src/x/a.py", "src/x", "a.py"},
      {"${parent}", {}, {"a.py"}, "a.py", ".", "a.py"},
      {"${root_or_parent_with_dir(node_modules)}", {"web/node_modules"},
       {"web/app/x.py"}, "web/app/x.py", "web", "app/x.py"},
      // A file of that name is not a directory.
      {"${root_or_parent_with_dir(node_modules)}", {}, {"web/node_modules",
       "web/app/x.py"}, "web/app/x.py", ".", "web/app/x.py"},
      {"${root_or_parent_with(setup.cfg)}", {}, {"pkg/setup.cfg", "pkg/m/a.py"},
       "pkg/m/a.py", "pkg", "m/a.py"},
      // A directory of that name is not a file.
      {"${root_or_parent_with(setup.cfg)}", {"pkg/setup.cfg"}, {"pkg/m/a.py"},
       "pkg/m/a.py", ".", "pkg/m/a.py"},
      {"${root_or_parent_with_regex(.*\\.toml)}", {}, {"pkg/x.toml",
       "pkg/m/a.py"}, "pkg/m/a.py", "pkg", "m/a.py"},
      {"${root_or_parent_with_regex(x\\.tom)}", {}, {"pkg/x.toml",
       "pkg/m/a.py"}, "pkg/m/a.py", ".", "pkg/m/a.py"},
      {"sub", {}, {"sub/a.py"}, "sub/a.py", "sub", "a.py"},
      {"missing", {}, {"sub/a.py"}, "sub/a.py", ".", "sub/a.py"},
      {"${target_directory}", {"pkg/sub"}, {}, "pkg/sub", "pkg/sub", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run_from + " " + c.query);
    fs::remove_all(repo_ / "src");
    for (const char* top : {"src", "web", "pkg", "sub"}) {
      fs::remove_all(repo_ / top);
    }
    for (const std::string& dir : c.dirs) fs::create_directories(repo_ / dir);
    for (const std::string& file : c.files) Write(file, "x");
    Start(Config("          run_from: '" + c.run_from + "'\n"));
    auto execution = NewExecution();
    const RunFromResult got =
        ComputeRunFrom(session_->root_, Query(c.query), *execution);
    EXPECT_EQ(got.run_from.string(), c.want_run_from);
    EXPECT_EQ(got.target.string(), c.want_target);
  }
}

TEST_F(CacheTest, BucketsGroupBatchableTargetsInChunksOf64) {
  Start(Config());
  auto execution = NewExecution();
  std::vector<std::string> paths;
  for (int i = 0; i < 65; ++i) paths.push_back("f" + std::to_string(i) + ".py");
  auto chunks = Cache::MakeBuckets(*execution, Queries(paths));
  ASSERT_EQ(chunks.size(), 2u);
  ASSERT_EQ(chunks[0].targets.size(), 64u);
  ASSERT_EQ(chunks[1].targets.size(), 1u);
  EXPECT_EQ(chunks[0].targets[63].query.path.string(), "f63.py");
  EXPECT_EQ(chunks[1].targets[0].query.path.string(), "f64.py");

  // Another file group is another bucket.
  std::vector<LinterQueryResult> queries = Queries({"a.py", "b.py", "c.py"});
  queries[1].file_group_name = "other";
  chunks = Cache::MakeBuckets(*execution, queries);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].targets.size(), 2u);
  EXPECT_EQ(chunks[1].file_group_name, "other");

  // Without batching every target is a chunk of its own.
  std::string config = Config();
  config.replace(config.find("batch: true"), 11, "batch: false");
  Start(config);
  execution = NewExecution();
  chunks = Cache::MakeBuckets(*execution, Queries({"a.py", "b.py", "c.py"}));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].targets[0].query.path.string(), "c.py");
}

// The command key is BLAKE3 over name, command, verb and path as the b3sum
// tool computes it; the inputs key follows the target's content.
TEST_F(CacheTest, KeysMatchB3sumAndFollowContent) {
  Write("src/a.py", "one");
  Start(Config());
  auto cache = MakeCache();
  auto scan_key = [&] {
    auto execution = NewExecution();
    auto chunks = Cache::MakeBuckets(*execution, Queries({"src/a.py"}));
    auto scan = cache->MakeIncludeScan(execution, chunks[0], nullptr);
    base::TaskExecutor executor(1, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
    return base::Output<Cache::IncludeScanResult>(scan.include_tasks[0])
        .value();
  };
  const Cache::IncludeScanResult first = scan_key();
  ASSERT_TRUE(first.has_cache_key);
  const fs::path bytes = scratch_.path() / "key-bytes";
  {
    std::ofstream out(bytes, std::ios::binary);
    out << "fake" << "lint" << std::string("\x01\x00\x00\x00", 4) << "src/a.py";
  }
  std::string b3sum(32, '\0');
  FILE* pipe = popen(("b3sum --length 16 --no-names '" + bytes.string() + "'").c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  b3sum.resize(fread(b3sum.data(), 1, b3sum.size(), pipe));
  pclose(pipe);
  EXPECT_EQ(first.command_hash.hex, b3sum);
  EXPECT_EQ(scan_key().inputs_hash, first.inputs_hash);
  Write("src/a.py", "two");
  const Cache::IncludeScanResult changed = scan_key();
  EXPECT_NE(changed.inputs_hash, first.inputs_hash);
  EXPECT_EQ(changed.command_hash, first.command_hash);
}

// A batch the linter refuses is linted file by file; other failures of a
// chunk leave it out of the aggregate, which still completes.
TEST_F(CacheTest, SkippedBatchFallsBackToSingleFiles) {
  Write("a.py", "one");
  Write("b.py", "two");
  Script("fake", "echo \"$*\" >> '" + runs_.string() + "'\n" +
                     "[ $# -gt 1 ] && exit 9\n"
                     "[ -f '" + edit_flag_.string() + "' ] && exit 7\n"
                     "echo \"$1:1:1: E1 saw $(cat \"$1\")\"; exit 1");
  Start(Config());
  auto cache = MakeCache();
  std::vector<Cache::Result> results = Run(*cache, Queries({"a.py", "b.py"}));
  EXPECT_THAT(Runs(), UnorderedElementsAre("a.py b.py", "a.py", "b.py"));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_THAT(Findings(results[0]), ElementsAre("a.py: saw one"));
  EXPECT_THAT(Findings(results[1]), ElementsAre("b.py: saw two"));

  // Now single runs fail too: nothing for the chunk, no failure of the run.
  std::ofstream(edit_flag_) << "";
  Write("a.py", "three");
  Write("b.py", "four");
  EXPECT_THAT(Run(*cache, Queries({"a.py", "b.py"})), ::testing::IsEmpty());
  EXPECT_THAT(Run(*cache, {}), ::testing::IsEmpty());
}

TEST_F(CacheTest, CancelledBatchStopsItsProcess) {
  Write("a.py", "one");
  Write("b.py", "two");
  const fs::path pid_file = scratch_.path() / "pid";
  Script("fake", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  Start(Config());
  auto cache = MakeCache();
  auto execution = NewExecution();
  auto aggregate =
      cache->MakeLintTasks(execution, Queries({"a.py", "b.py"}), nullptr, nullptr);
  auto chunks = Cache::MakeBuckets(*execution, Queries({"a.py", "b.py"}));
  auto scan = cache->MakeIncludeScan(execution, chunks[0], nullptr);
  // The same chunk built again is the same batch task.
  auto batch = cache->MakeLint(execution, scan, nullptr, nullptr)[0];
  base::TaskExecutor executor(4, nullptr);
  executor.Execute(execution->task_manager_);
  while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const pid_t pid = std::stoi([&] {
    std::ifstream in(pid_file);
    std::string text;
    std::getline(in, text);
    return text;
  }());
  batch->Cancel();
  executor.Wait();
  EXPECT_NE(kill(pid, 0), 0) << "the linter still runs";
  EXPECT_THAT(base::Output<std::vector<Cache::Result>>(aggregate).value(),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace torvy::cli::lint
