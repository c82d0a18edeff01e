// The result cache with real linters: shell scripts on the session's PATH
// that log every run, run through whole task graphs on a real executor.
#include "torvy/cli/lint/cache/cache.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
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

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/missing_tool.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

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
)yaml" + extra +
         R"yaml(
  enabled: [fake]
)yaml";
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

// The messages of `e` and of every exception nested in it, joined.
std::string AllMessages(const std::exception& e) {
  std::string text = e.what();
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    text += " / " + AllMessages(inner);
  } catch (...) {
  }
  return text;
}

class CacheTest : public testing::LinterRunTest {
 protected:
  CacheTest() {
    // Logs its arguments, then reports what each target holds; a batch of
    // files edits the repository's "edit.py" halfway when asked to, as a
    // user would (the run's own is a copy).
    Script("fake", "echo \"$*\" >> '" + runs_.string() + "'\n" + "if [ -f '" +
                       edit_flag_.string() +
                       "' ]; then sleep 0.05; echo changed >> '" +
                       (repo_ / "edit.py").string() +
                       "'; fi\n"
                       "for f in \"$@\"; do echo \"$f:1:1: E1 saw $(cat "
                       "\"$f\")\"; done\nexit 1");
  }

  std::shared_ptr<Cache> MakeCache(Cache::Hooks hooks = {}) {
    return std::make_shared<Cache>(base::AbsolutePath(results_), hooks);
  }

  // A cache whose `count`-th claim of a key sets `reached`: by then a later
  // call waits on a key an earlier one holds.
  std::shared_ptr<Cache> MakeCacheSignallingClaim(int count,
                                                  std::promise<void>& reached) {
    auto claims = std::make_shared<std::atomic<int>>(0);
    Cache::Hooks hooks;
    hooks.on_claim = [claims, count, &reached](const LinterQueryResult&) {
      if (++*claims == count) reached.set_value();
    };
    return MakeCache(hooks);
  }

  // The lint tasks of `paths` as one chunk of `execution`, not yet run.
  std::vector<std::shared_ptr<base::TaskContextBase>> ChunkTasks(
      Cache& cache, const std::shared_ptr<ExecutionContext>& execution,
      const std::vector<std::string>& paths) const {
    auto scan = cache.MakeIncludeScan(
        execution, Cache::MakeBuckets(*execution, Queries(paths))[0], nullptr);
    return cache.MakeLint(execution, scan, nullptr, nullptr);
  }

  // The canceller of a check of the started session.
  std::shared_ptr<Canceller> MakeCanceller() const {
    return std::make_shared<Canceller>(
        session_->GetLintContext(),
        LinterQueryOptions{.skip_file_checks = true,
                           .session_type = SessionType::kCli});
  }

  // An execution over `queries`, whose compile commands it looks up.
  std::shared_ptr<ExecutionContext> NewExecution(
      const std::vector<LinterQueryResult>& queries = {}) const {
    return ExecutionContext::Create(*session_->GetLintContext(), queries,
                                    repo_.string(), session_, "main", false, 1);
  }

  // A session that uses the result cache, as the lint service's do.
  void Start(const std::string& config) {
    SessionOptions options;
    options.cache_enabled = true;
    StartSession(config, options);
  }

  // Start() with a session of `options` instead.
  void StartSession(const std::string& config, SessionOptions options) {
    LinterRunTest::Start(config);
    options.skip_upstream = true;
    options.session_type = SessionType::kCli;
    session_ = std::make_shared<SessionContext>(*app_, options);
    session_->environment_.Set(
        "PATH",
        bin_.string() + ":" +
            std::string(base::ProgramEnvironment().Get("PATH").value_or("")));
  }

  LinterQueryResult Query(const std::string& path,
                          const std::string& linter = "fake") const {
    LinterQueryResult query;
    query.linter = &Find(linter);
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
    auto execution = NewExecution(queries);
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

  // The lint tasks of `queries`, run; their failures are theirs to tell.
  std::vector<std::shared_ptr<base::TaskContextBase>> RunLintTasks(
      Cache& cache, const std::vector<LinterQueryResult>& queries) const {
    auto execution = NewExecution(queries);
    std::vector<std::shared_ptr<base::TaskContextBase>> tasks;
    for (const auto& chunk : Cache::MakeBuckets(*execution, queries)) {
      auto scan = cache.MakeIncludeScan(execution, chunk, nullptr);
      for (auto& task : cache.MakeLint(execution, scan, nullptr, nullptr)) {
        tasks.push_back(std::move(task));
      }
    }
    base::TaskExecutor executor(4, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
    return tasks;
  }

  // The one entry file of the store.
  fs::path OnlyEntry() const {
    std::vector<fs::path> entries;
    for (const auto& file : fs::recursive_directory_iterator(results_)) {
      if (file.is_regular_file()) entries.push_back(file.path());
    }
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? fs::path() : entries[0];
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
  std::vector<Cache::Result> second =
      Run(*restarted, Queries({"a.py", "b.py"}));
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

// An entry older than the command's time-to-live is deleted and linted
// again; without one, age does not matter.
TEST_F(CacheTest, ExpiredEntryIsLintedAgain) {
  struct Case {
    std::string extra;
    bool relinted;
  } cases[] = {{"          cache_ttl: 1h\n", true}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.extra);
    fs::remove_all(results_);
    fs::remove(runs_);
    Write("a.py", "one");
    Start(Config(c.extra));
    auto cache = MakeCache();
    Run(*cache, Queries({"a.py"}));
    const fs::path entry = OnlyEntry();
    proto::v1::CheckToolResult stored;
    {
      std::ifstream in(entry, std::ios::binary);
      ASSERT_TRUE(stored.ParseFromIstream(&in));
    }
    const auto two_hours_ago = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::system_clock::now().time_since_epoch() -
        std::chrono::hours(2));
    stored.set_timestamp(two_hours_ago.count());
    {
      std::ofstream out(entry, std::ios::binary | std::ios::trunc);
      ASSERT_TRUE(stored.SerializeToOstream(&out));
    }
    std::vector<Cache::Result> results = Run(*cache, Queries({"a.py"}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(Runs().size(), c.relinted ? 2u : 1u);
    EXPECT_EQ(results[0].lint_result.action.cache_hit,
              c.relinted ? CacheHit::kNone : CacheHit::kLocal);
    EXPECT_THAT(Findings(results[0]), ElementsAre("a.py: saw one"));
    // A fresh entry replaced the expired one.
    proto::v1::CheckToolResult now;
    std::ifstream in(OnlyEntry(), std::ios::binary);
    ASSERT_TRUE(now.ParseFromIstream(&in));
    EXPECT_EQ(now.timestamp() > two_hours_ago.count(), c.relinted);
  }
}

TEST_F(CacheTest, UncachedCommandRunsEveryTimeAndStoresNothing) {
  Write("a.py", "one");
  std::string config = Config();
  config.replace(config.find("cache_results: true"), 19,
                 "cache_results: false");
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

// Two concurrent calls over the same targets, in either order, never split
// them (each running the linter on a part, as a repository reader on the
// work tree and an equal upstream tree did): one claims every key, the
// other waits, and both finish.
TEST_F(CacheTest, TwoCallsOverTheSameTargetsRunOnceAndBothFinish) {
  Write("a.py", "one");
  Write("b.py", "two");
  Start(Config());
  // Each call waits after its first claim until the other made its own:
  // the second claims while the first holds its keys.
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
  // One run of both targets, by one of the two calls.
  EXPECT_THAT(Runs(), ::testing::AnyOf(ElementsAre("a.py b.py"),
                                       ElementsAre("b.py a.py")));
  for (const auto* results : {&a_first, &b_first}) {
    ASSERT_EQ(results->size(), 2u);
    std::set<std::string> seen;
    for (const Cache::Result& result : *results) {
      for (const std::string& finding : Findings(result)) seen.insert(finding);
      // The awaited result is stored as the owner's is, so the waiter's run
      // may be kept as a memo too.
      EXPECT_TRUE(result.lint_result.kept_in_cache)
          << result.lint_result.target.path.string();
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

// A finding on a name outside the repository that is no file is no input
// that changed: the result stands and is stored. (Inside the repository a
// finding for no target and no file fails the run.)
TEST_F(CacheTest, FindingOnANameThatIsNoFileKeepsTheResult) {
  Script("fake",
         "for f in \"$@\"; do echo \"$f:1:1: E1 saw $(cat \"$f\")\"; done\n"
         "echo '/nofile:1:1: E2 too many configurations'\nexit 1");
  Write("a.py", "one");
  Start(Config());
  auto cache = MakeCache();
  std::vector<Cache::Result> results = Run(*cache, Queries({"a.py"}));
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].discard.has_value());
  EXPECT_THAT(Findings(results[0]), ::testing::Contains("a.py: saw one"));
  EXPECT_EQ(StoredEntries(), 1u);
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
  auto edit = execution->task_manager_.AddTask({.key = {"test", "edit"}}, [&] {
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
      {"${root_or_parent_with_dir(node_modules)}",
       {"web/node_modules"},
       {"web/app/x.py"},
       "web/app/x.py",
       "web",
       "app/x.py"},
      // A file of that name is not a directory.
      {"${root_or_parent_with_dir(node_modules)}",
       {},
       {"web/node_modules", "web/app/x.py"},
       "web/app/x.py",
       ".",
       "web/app/x.py"},
      {"${root_or_parent_with(setup.cfg)}",
       {},
       {"pkg/setup.cfg", "pkg/m/a.py"},
       "pkg/m/a.py",
       "pkg",
       "m/a.py"},
      // A directory of that name is not a file.
      {"${root_or_parent_with(setup.cfg)}",
       {"pkg/setup.cfg"},
       {"pkg/m/a.py"},
       "pkg/m/a.py",
       ".",
       "pkg/m/a.py"},
      {"${root_or_parent_with_regex(.*\\.toml)}",
       {},
       {"pkg/x.toml", "pkg/m/a.py"},
       "pkg/m/a.py",
       "pkg",
       "m/a.py"},
      {"${root_or_parent_with_regex(x\\.tom)}",
       {},
       {"pkg/x.toml", "pkg/m/a.py"},
       "pkg/m/a.py",
       ".",
       "pkg/m/a.py"},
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

// Buckets are made before the compile commands are queried: until then a
// file runs from the root, after it from its command's directory.
TEST_F(CacheTest, RunFromTheCompileCommandOnceItIsKnown) {
  Write("src/a.py", "x");
  Write("src/b.py", "x");
  Write("compile_commands.json",
        R"([{"directory": ")" + (repo_ / "build").string() +
            R"(", "file": "../src/a.py", "command": "cc -c ../src/a.py"}])");
  Start(Config("          run_from: ${compile_command}\n"));
  auto execution = NewExecution();
  RunFromResult got =
      ComputeRunFrom(session_->root_, Query("src/a.py"), *execution);
  EXPECT_EQ(got.run_from.string(), ".");
  EXPECT_EQ(got.target.string(), "src/a.py");

  execution->compile_commands_database_->Query({"src/a.py", "src/b.py"});
  got = ComputeRunFrom(session_->root_, Query("src/a.py"), *execution);
  EXPECT_EQ(got.run_from.string(), "build");
  EXPECT_EQ(got.target.string(), "../src/a.py");
  // No command of its own: the root.
  got = ComputeRunFrom(session_->root_, Query("src/b.py"), *execution);
  EXPECT_EQ(got.run_from.string(), ".");
  EXPECT_EQ(got.target.string(), "src/b.py");
}

// Chunks of at most 64 targets, as many as keep every processor of the
// session busy alike, and not so small that starting the linter dominates.
TEST_F(CacheTest, BucketsSpreadBatchableTargetsOverTheProcessors) {
  struct Case {
    int targets;
    uint32_t jobs;
    std::vector<size_t> sizes;
    // As many targets of another file group, linted in the same run.
    int others = 0;
    // How many parts of this size the run comes in.
    size_t parts = 1;
  };
  const std::vector<Case> cases = {
      {65, 1, {33, 32}},
      {133, 6, {23, 23, 23, 23, 23, 18}},
      {133, 2, {34, 34, 34, 31}},
      {300, 2, {50, 50, 50, 50, 50, 50}},
      {10, 6, {4, 4, 2}},
      {3, 6, {3}},
      // Three quarters of the run: three of the four jobs.
      {120, 4, {40, 40, 40, 40}, 40},
      // Both groups in full chunks already fill every job.
      {512,
       8,
       {64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64, 64},
       512},
      // One part of ten of a run: full chunks, as the whole run would have
      // them, rather than chunks that fill every job with this part alone.
      {256, 9, {64, 64, 64, 64}, 0, 10},
      {256, 9, {29, 29, 29, 29, 29, 29, 29, 29, 24}},
  };
  for (const Case& c : cases) {
    SessionOptions options;
    options.cache_enabled = true;
    options.num_jobs = c.jobs;
    StartSession(Config(), options);
    auto execution = NewExecution();
    execution->run_parts_ = c.parts;
    std::vector<std::string> paths;
    for (int i = 0; i < c.targets + c.others; ++i) {
      paths.push_back("f" + std::to_string(i) + ".py");
    }
    std::vector<LinterQueryResult> all = Queries(paths);
    for (int i = c.targets; i < c.targets + c.others; ++i) {
      all[i].file_group_name = "other";
    }
    auto chunks = Cache::MakeBuckets(*execution, all);
    std::vector<size_t> sizes;
    for (const auto& chunk : chunks) sizes.push_back(chunk.targets.size());
    EXPECT_EQ(sizes, c.sizes) << c.targets << " targets, " << c.jobs << " jobs";
    // In order, each target once.
    std::vector<std::string> seen;
    for (const auto& chunk : chunks) {
      for (const auto& target : chunk.targets) {
        seen.push_back(target.query.path.string());
      }
    }
    EXPECT_EQ(seen, paths);
  }

  Start(Config());
  auto execution = NewExecution();
  std::vector<LinterQueryResult> queries;
  std::vector<LintResultsFactoryCache::MakeBucketsResult> chunks;
  // Another file group shares the run; each target keeps its group.
  queries = Queries({"a.py", "b.py", "c.py"});
  queries[1].file_group_name = "other";
  chunks = Cache::MakeBuckets(*execution, queries);
  ASSERT_EQ(chunks.size(), 1u);
  ASSERT_EQ(chunks[0].targets.size(), 3u);
  EXPECT_EQ(chunks[0].targets[1].query.file_group_name, "other");
  EXPECT_NE(chunks[0].targets[0].query.file_group_name, "other");

  // Without batching every target is a chunk of its own.
  std::string config = Config();
  config.replace(config.find("batch: true"), 11, "batch: false");
  Start(config);
  execution = NewExecution();
  chunks = Cache::MakeBuckets(*execution, Queries({"a.py", "b.py", "c.py"}));
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2].targets[0].query.path.string(), "c.py");
}

// A target whose contents match runs_alone_if_contents gets a chunk of its
// own, made first, as does one that cannot be read; the others still share
// one.
TEST_F(CacheTest, TargetsWhoseContentsMatchRunAlone) {
  const auto sizes_by_first = [&](const std::vector<std::string>& paths) {
    auto execution = NewExecution();
    std::vector<std::pair<std::string, size_t>> out;
    for (const auto& chunk : Cache::MakeBuckets(*execution, Queries(paths))) {
      out.emplace_back(chunk.targets[0].query.path.string(),
                       chunk.targets.size());
    }
    return out;
  };
  Write("a.py", "plain");
  Write("b.py", "x = 1\nimport this  # ALONE\n");
  Write("c.py", "plain");
  Write("d.py", "alone, but in lower case");
  Start(Config("          runs_alone_if_contents: '(?m)^import.*ALONE'\n"));
  using Sizes = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(sizes_by_first({"a.py", "b.py", "c.py", "d.py", "gone.py"}),
            (Sizes{{"b.py", 1}, {"gone.py", 1}, {"a.py", 3}}));

  // An edit is seen also where the earlier contents were remembered, with
  // the modification time they had.
  const auto settled = fs::file_time_type::clock::now() - std::chrono::hours(1);
  fs::last_write_time(repo_ / "a.py", settled);
  EXPECT_EQ(sizes_by_first({"a.py", "c.py"}), (Sizes{{"a.py", 2}}));
  Write("a.py", "import ALONE");
  fs::last_write_time(repo_ / "a.py", settled);
  EXPECT_EQ(sizes_by_first({"a.py", "c.py"}),
            (Sizes{{"a.py", 1}, {"c.py", 1}}));
}

// Runs start longest first: the targets taken out of their batch by their
// contents (they cannot be split), then the larger chunks before the
// smaller, equal ones in their order.
TEST_F(CacheTest, RunsThatCannotBeSplitStartBeforeTheBatches) {
  std::vector<std::string> paths;
  for (int i = 0; i < 10; ++i) {
    paths.push_back(fmt::format("f{}.py", i));
    Write(paths.back(), i == 3 || i == 7 ? "import ALONE" : "plain");
  }
  SessionOptions options;
  options.cache_enabled = true;
  options.num_jobs = 6;
  StartSession(Config("          runs_alone_if_contents: 'ALONE'\n"), options);
  auto execution = NewExecution();
  const std::vector<Cache::MakeBucketsResult> chunks =
      Cache::MakeBuckets(*execution, Queries(paths));
  std::vector<std::pair<std::string, size_t>> started;
  for (const size_t index : LongestFirst(chunks)) {
    started.emplace_back(chunks[index].targets[0].query.path.string(),
                         chunks[index].targets.size());
  }
  using Sizes = std::vector<std::pair<std::string, size_t>>;
  EXPECT_EQ(started,
            (Sizes{{"f3.py", 1}, {"f7.py", 1}, {"f0.py", 4}, {"f5.py", 4}}));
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
    out << "fake"
        << "lint" << std::string("\x01\x00\x00\x00", 4) << "src/a.py";
  }
  std::string b3sum(32, '\0');
  FILE* pipe = popen(
      ("b3sum --length 16 --no-names '" + bytes.string() + "'").c_str(), "r");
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
                     "[ -f '" +
                     edit_flag_.string() +
                     "' ] && exit 7\n"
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

// With an executor to start them later, a chunk's single runs are made
// only when the batch is refused, and still give one result per file; a
// single run that fails is that file's failure alone.
TEST_F(CacheTest, SingleRunsOfARefusedBatchAreMadeWhenItIsRefused) {
  Write("a.py", "one");
  Write("b.py", "two");
  Write("c.py", "three");
  struct Case {
    std::string script;
    std::vector<std::string> runs;
    std::vector<std::vector<std::string>> findings;
    std::vector<std::string> failed;
  };
  const std::string log = "echo \"$*\" >> '" + runs_.string() + "'\n";
  const std::vector<Case> cases = {
      {log + "for f in \"$@\"; do echo \"$f:1:1: E1 saw $(cat \"$f\")\"; "
             "done\nexit 1",
       {"a.py b.py c.py"},
       {{"a.py: saw one"}, {"b.py: saw two"}, {"c.py: saw three"}},
       {}},
      {log + "[ $# -gt 1 ] && exit 9\n[ \"$1\" = b.py ] && exit 7\n"
             "echo \"$1:1:1: E1 saw $(cat \"$1\")\"; exit 1",
       {"a.py b.py c.py", "a.py", "b.py", "c.py"},
       {{"a.py: saw one"}, {"c.py: saw three"}},
       {"b.py"}},
  };
  Start(Config());
  for (const Case& test : cases) {
    SCOPED_TRACE(test.script);
    fs::remove(runs_);
    fs::remove_all(results_);
    Script("fake", test.script);
    auto cache = MakeCache();
    const std::vector<LinterQueryResult> queries =
        Queries({"a.py", "b.py", "c.py"});
    auto execution = NewExecution(queries);
    std::mutex mutex;
    std::vector<std::shared_ptr<base::TaskContextBase>> failed;
    base::TaskExecutor executor(
        4, [&](const std::shared_ptr<base::TaskContextBase>& task) {
          std::lock_guard lock(mutex);
          failed.push_back(task);
        });
    std::vector<std::string> late;
    execution->execute_later_ = [&](base::TaskManager& manager) {
      for (const auto& task : manager.tasks()) {
        std::lock_guard lock(mutex);
        late.push_back(task->options().paths.at(0));
      }
      executor.Execute(manager);
    };
    auto aggregate = cache->MakeLintTasks(execution, queries, nullptr, nullptr);
    for (const auto& task : execution->task_manager_.tasks()) {
      EXPECT_NE(task->options().paths.size(), 1u)
          << "a single run made before the batch ran: " << task->options().name;
    }
    executor.Execute(execution->task_manager_);
    executor.Wait();
    EXPECT_THAT(Runs(), ::testing::UnorderedElementsAreArray(test.runs));
    std::vector<std::string> expected_late;
    if (test.runs.size() > 1) expected_late = {"a.py", "b.py", "c.py"};
    EXPECT_THAT(late, ::testing::UnorderedElementsAreArray(expected_late));
    std::vector<std::vector<std::string>> findings;
    for (const Cache::Result& result :
         base::Output<std::vector<Cache::Result>>(aggregate).value()) {
      findings.push_back(Findings(result));
    }
    EXPECT_THAT(findings, ::testing::UnorderedElementsAreArray(test.findings));
    std::vector<std::string> failed_paths;
    for (const auto& task : failed) {
      if (task->options().paths.size() == 1) {
        failed_paths.push_back(task->options().paths[0]);
      }
    }
    EXPECT_THAT(failed_paths,
                ::testing::UnorderedElementsAreArray(test.failed));
  }
}

TEST_F(CacheTest, CancelledBatchStopsItsProcess) {
  Write("a.py", "one");
  Write("b.py", "two");
  const fs::path pid_file = scratch_.path() / "pid";
  Script("fake", "echo $$ > '" + pid_file.string() + "'\nexec sleep 60");
  Start(Config());
  auto cache = MakeCache();
  auto execution = NewExecution();
  auto aggregate = cache->MakeLintTasks(execution, Queries({"a.py", "b.py"}),
                                        nullptr, nullptr);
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

// The single runs of a refused batch run after the batch is done, when
// cancelling it no longer reaches them: cancelling the run stops each of
// their processes, whether they were made with the batch or when it was
// refused.
TEST_F(CacheTest, CancellingTheRunStopsTheSingleRunsOfARefusedBatch) {
  Write("a.py", "one");
  Write("b.py", "two");
  const fs::path pids = scratch_.path() / "pids";
  const std::string dir = pids.string();
  Script("fake",
         "[ $# -gt 1 ] && exit 9\n"
         "echo $$ > '" +
             dir +
             "'/\"$1\".tmp\n"
             "mv '" +
             dir + "'/\"$1\".tmp '" + dir +
             "'/\"$1\"\n"
             "exec sleep 60");
  Start(Config());
  for (const bool late : {false, true}) {
    SCOPED_TRACE(late ? "made when refused" : "made with the batch");
    fs::remove_all(pids);
    fs::create_directories(pids);
    fs::remove_all(results_);
    const auto queries = Queries({"a.py", "b.py"});
    auto execution = NewExecution(queries);
    base::TaskExecutor executor(4, nullptr);
    if (late) {
      execution->execute_later_ = [&](base::TaskManager& manager) {
        executor.Execute(manager);
      };
    }
    auto canceller = MakeCanceller();
    auto aggregate =
        MakeCache()->MakeLintTasks(execution, queries, nullptr, canceller);
    executor.Execute(execution->task_manager_);
    // No more linter processes at once than processors: on one, the second
    // single run waits for the first, and must then never start.
    const size_t at_once = std::min<size_t>(2, base::UsableProcessors());
    const auto started = [&pids] {
      std::vector<fs::path> files;
      for (const auto& entry : fs::directory_iterator(pids)) {
        if (entry.path().extension() != ".tmp") files.push_back(entry.path());
      }
      return files;
    };
    for (int i = 0; i < 1000 && started().size() < at_once; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::vector<fs::path> files = started();
    ASSERT_EQ(files.size(), at_once) << "the single runs did not start";
    std::vector<pid_t> running;
    for (const fs::path& file : files) {
      std::ifstream in(file);
      pid_t pid = 0;
      in >> pid;
      running.push_back(pid);
    }
    canceller->CancelAll();
    for (const pid_t pid : running) {
      // The run reaps its child once it is killed.
      bool gone = false;
      for (int i = 0; i < 1000 && !gone; ++i) {
        gone = kill(pid, 0) != 0;
        if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      EXPECT_TRUE(gone) << "single run " << pid << " still runs";
    }
    executor.Wait();
    EXPECT_EQ(started().size(), at_once) << "a single run started after";
    EXPECT_THAT(base::Output<std::vector<Cache::Result>>(aggregate).value(),
                ::testing::IsEmpty());
  }
}

// A run waiting on a key whose owner is cancelled by its own session (the
// file monitor superseding a lint) lints the target itself and stores it.
TEST_F(CacheTest, AWaiterWhoseOwnerIsCancelledLintsItself) {
  Write("a.py", "one");
  const fs::path pid_file = scratch_.path() / "pid";
  const fs::path settled = scratch_.path() / "settled";
  // The first run hangs until it is killed; later ones lint.
  Script("fake", "if [ ! -e '" + settled.string() + "' ]; then echo $$ > '" +
                     pid_file.string() +
                     "'; exec sleep 60; fi\n"
                     "for f in \"$@\"; do echo \"$f:1:1: E1 saw $(cat "
                     "\"$f\")\"; done\nexit 1");
  Start(Config());
  std::promise<void> waiting;
  auto cache = MakeCacheSignallingClaim(2, waiting);

  auto owner = NewExecution();
  auto batch = ChunkTasks(*cache, owner, {"a.py"})[0];
  base::TaskExecutor owner_executor(2, nullptr);
  owner_executor.Execute(owner->task_manager_);
  while (!fs::exists(pid_file) || fs::file_size(pid_file) == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto waiter = std::async(std::launch::async,
                           [&] { return Run(*cache, Queries({"a.py"})); });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  std::ofstream(settled) << "";
  batch->Cancel();
  owner_executor.Wait();
  EXPECT_NE(batch->error(), nullptr) << "the owner was not cancelled";

  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  std::vector<Cache::Result> results = waiter.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(Findings(results[0]), ElementsAre("a.py: saw one"));
  EXPECT_EQ(StoredEntries(), 1u);
}

// A run of one file that waits on a key held by another session's batch,
// which the linter then refuses, lints the file itself: the refusal was of
// the batch. It once gave the file neither a result nor a failure, and the
// check was green for a file nothing had checked.
TEST_F(CacheTest, AWaiterWhoseOwnerBatchIsRefusedLintsItself) {
  Write("a.py", "one");
  Write("b.py", "two");
  const fs::path started = scratch_.path() / "started";
  const fs::path go = scratch_.path() / "go";
  // A batch waits (a minute at most) to be let go and is then refused; a
  // file alone is linted.
  Script("fake", "echo \"$*\" >> '" + runs_.string() +
                     "'\nif [ $# -gt 1 ]; then touch '" + started.string() +
                     "'; i=0; while [ ! -e '" + go.string() +
                     "' ] && [ $i -lt 6000 ]; do sleep 0.01; i=$((i+1)); "
                     "done; exit 9; fi\n"
                     "echo \"$1:1:1: E1 saw $(cat \"$1\")\"; exit 1");
  Start(Config());
  // The owner claims two keys, then the waiter finds the first one taken.
  std::promise<void> waiting;
  auto cache = MakeCacheSignallingClaim(3, waiting);

  auto owner = NewExecution();
  auto owner_tasks = ChunkTasks(*cache, owner, {"a.py", "b.py"});
  base::TaskExecutor owner_executor(4, nullptr);
  owner_executor.Execute(owner->task_manager_);
  while (!fs::exists(started)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  auto waiter = std::async(std::launch::async,
                           [&] { return Run(*cache, Queries({"a.py"})); });
  ASSERT_EQ(waiting.get_future().wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  std::ofstream(go) << "";
  owner_executor.Wait();
  ASSERT_NE(owner_tasks[0]->error(), nullptr);
  EXPECT_THROW(std::rethrow_exception(owner_tasks[0]->error()),
               BatchFailureException);

  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(60)),
            std::future_status::ready);
  std::vector<Cache::Result> results = waiter.get();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_THAT(Findings(results[0]), ElementsAre("a.py: saw one"));
  // The refused batch, then each file once, by whichever call claimed it.
  EXPECT_THAT(Runs(), UnorderedElementsAre("a.py b.py", "a.py", "b.py"));
}

// Two C linters that scan headers with the compiler: a file's key follows
// its headers, its configuration files and its compile command, the header
// scan is shared, and the linter sees exactly those inputs.
TEST_F(CacheTest, HeadersConfigurationAndCompileCommandDecideTheKey) {
  const fs::path scans = scratch_.path() / "scans";
  const fs::path seen = scratch_.path() / "seen";
  Script("countcc", "case \" $* \" in *' -M'*) echo \"$*\" >> '" +
                        scans.string() + "';; esac\nexec cc \"$@\"");
  Script("cfake", "echo \"$*\" >> '" + runs_.string() + "'\n" +
                      "find . -name '*.h' | sort > '" + seen.string() + "'\n" +
                      "for f in \"$@\"; do echo \"$f:1:1: E1 saw\"; done\n"
                      "exit 1");
  std::string config = "version: 0.1\nlint:\n  definitions:\n";
  for (const char* name : {"cfake", "cfake2"}) {
    config += std::string("    - name: ") + name + R"yaml(
      files: [c-source]
      include_scanner_type: compile_command
      query_compile_commands: true
      direct_configs: [.cfakerc]
      commands:
        - name: lint
          output: regex
          run: cfake ${target}
          cache_results: true
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
)yaml";
  }
  config += "  enabled: [cfake, cfake2]\n";
  Write("src/a.c", "#include \"../include/b.h\"\n#include <stdlib.h>\n");
  Write("include/b.h", "#define B 1\n");
  Write("include/unused.h", "");
  Write(".cfakerc", "strict");
  auto compile_command = [&](const std::string& flags) {
    Write("compile_commands.json", "[{\"directory\": \"" + repo_.string() +
                                       "\", \"file\": \"src/a.c\", "
                                       "\"command\": \"" +
                                       (bin_ / "countcc").string() + flags +
                                       " -c src/a.c\"}]");
  };
  compile_command("");
  Start(config);
  auto cache = MakeCache();
  auto run = [&] {
    std::vector<Cache::Result> results =
        Run(*cache, {Query("src/a.c", "cfake"), Query("src/a.c", "cfake2")});
    EXPECT_EQ(results.size(), 2u);
    return Runs().size();
  };
  ASSERT_EQ(run(), 2u);
  {
    std::ifstream in(scans);
    std::string line;
    size_t count = 0;
    while (std::getline(in, line)) ++count;
    EXPECT_EQ(count, 1u) << "one header scan serves both linters";
  }
  EXPECT_EQ(base::ReadRegularFile(seen), "./include/b.h\n");

  struct Step {
    std::string what;
    std::function<void()> change;
    bool relinted;
  } steps[] = {
      {"nothing", [] {}, false},
      {"a header", [&] { Write("include/b.h", "#define B 2\n"); }, true},
      {"an unused header", [&] { Write("include/unused.h", "x"); }, false},
      {"a configuration file", [&] { Write(".cfakerc", "lax"); }, true},
      {"a nearer configuration file", [&] { Write("src/.cfakerc", ""); }, true},
      {"the compile command", [&] { compile_command(" -DX=1"); }, true},
  };
  size_t runs = Runs().size();
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const size_t now = run();
    EXPECT_EQ(now, runs + (step.relinted ? 2 : 0));
    runs = now;
  }

  // A file without a compile command: the linter's own task says so (this
  // command cannot infer one), and nothing runs.
  Write("src/b.c", "");
  auto tasks = RunLintTasks(*cache, {Query("src/b.c", "cfake")});
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_FALSE(tasks[0]->skipped());
  ASSERT_NE(tasks[0]->error(), nullptr);
  try {
    std::rethrow_exception(tasks[0]->error());
  } catch (const std::exception& e) {
    EXPECT_THAT(
        AllMessages(e),
        ::testing::HasSubstr("No compile commands found for file src/b.c"));
  }
  EXPECT_EQ(Runs().size(), runs);

  // A header the build has not generated stops the compiler's scan: the
  // linter runs all the same, on the whole tree, and its result is never
  // served, as the header may appear.
  Write("src/c.c", "#include \"gen/missing.h\"\n");
  Write("compile_commands.json", "[{\"directory\": \"" + repo_.string() +
                                     "\", \"file\": \"src/c.c\", "
                                     "\"command\": \"" +
                                     (bin_ / "countcc").string() +
                                     " -c src/c.c\"}]");
  for (int i = 1; i <= 2; ++i) {
    SCOPED_TRACE(i);
    std::vector<Cache::Result> results =
        Run(*cache, {Query("src/c.c", "cfake")});
    ASSERT_EQ(results.size(), 1u);
    EXPECT_THAT(Findings(results[0]), ElementsAre("src/c.c: saw"));
    EXPECT_EQ(Runs().size(), runs + i);
    EXPECT_EQ(base::ReadRegularFile(seen),
              "./include/b.h\n./include/unused.h\n");
  }
}

// Cancelling a file stops the work of a chunk of that file alone; a chunk
// of several files stops only with the whole run.
TEST_F(CacheTest, CancellingAFileReachesOnlyItsOwnChunk) {
  Write("a.py", "one");
  Write("b.py", "two");
  struct Case {
    bool batch;
    bool cancel_all;
    std::vector<std::string> want_runs;
  } cases[] = {
      {false, false, {"b.py"}},
      {true, false, {"a.py b.py"}},
      {true, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.batch << c.cancel_all);
    fs::remove(runs_);
    fs::remove_all(results_);
    std::string config = Config();
    if (!c.batch)
      config.replace(config.find("batch: true"), 11, "batch: false");
    Start(config);
    const auto queries = Queries({"a.py", "b.py"});
    auto execution = NewExecution(queries);
    auto canceller = MakeCanceller();
    auto aggregate =
        MakeCache()->MakeLintTasks(execution, queries, nullptr, canceller);
    if (c.cancel_all) {
      canceller->CancelAll();
    } else {
      canceller->CancelFiles({base::RelativePath("a.py")});
    }
    base::TaskExecutor executor(4, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
    EXPECT_THAT(Runs(), ::testing::ElementsAreArray(c.want_runs));
    size_t want_results = 0;
    for (const std::string& run : c.want_runs) {
      want_results += std::count(run.begin(), run.end(), ' ') + 1;
    }
    EXPECT_EQ(base::Output<std::vector<Cache::Result>>(aggregate)->size(),
              want_results);
  }
}

// What a configuration file beside or above a target, or in the hidden
// configuration directory, changes; a directory target is keyed by the
// files it holds too, which its sandbox shows.
TEST_F(CacheTest, KeysFollowConfigurationFiles) {
  Write("pkg/a.py", "one");
  Write("other/.fakerc", "");
  Start(Config("          direct_configs: [.fakerc]\n"));
  auto cache = MakeCache();
  auto key = [&](const std::string& path) {
    auto execution = NewExecution();
    auto chunks = Cache::MakeBuckets(*execution, Queries({path}));
    auto scan = cache->MakeIncludeScan(execution, chunks.at(0), nullptr);
    base::TaskExecutor executor(1, nullptr);
    executor.Execute(execution->task_manager_);
    executor.Wait();
    EXPECT_EQ(scan.include_tasks[0]->error(), nullptr);
    return base::Output<Cache::IncludeScanResult>(scan.include_tasks[0])
        .value()
        .inputs_hash;
  };
  struct Step {
    std::string what;
    std::function<void()> change;
    bool file_key_changes;
    bool dir_key_changes;
  } steps[] = {
      {"beside", [&] { Write("pkg/.fakerc", "1"); }, true, true},
      {"at the root", [&] { Write(".fakerc", "1"); }, true, true},
      {"in .torvy/configs", [&] { Write(".torvy/configs/.fakerc", "1"); }, true,
       true},
      {"in a sibling directory", [&] { Write("other/.fakerc", "1"); }, false,
       false},
      // A run on the directory reads the files it holds.
      {"the file itself", [&] { Write("pkg/a.py", "two"); }, true, true},
      {"a new file in it", [&] { Write("pkg/b.py", "new"); }, false, true},
  };
  base::ContentHash file_key = key("pkg/a.py");
  base::ContentHash dir_key = key("pkg");
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const base::ContentHash file_now = key("pkg/a.py");
    const base::ContentHash dir_now = key("pkg");
    EXPECT_EQ(file_now != file_key, step.file_key_changes);
    EXPECT_EQ(dir_now != dir_key, step.dir_key_changes);
    file_key = file_now;
    dir_key = dir_now;
  }
}

// The session decides whether results are cached, which commands run, how
// long a run may take and what its actions record.
TEST_F(CacheTest, SessionOptionsShapeTheRun) {
  Write("a.py", "one");
  {
    SessionOptions options;
    options.cache_enabled = false;
    StartSession(Config(), options);
    auto cache = MakeCache();
    Run(*cache, Queries({"a.py"}));
    Run(*cache, Queries({"a.py"}));
    EXPECT_THAT(Runs(), ElementsAre("a.py", "a.py"));
    EXPECT_EQ(StoredEntries(), 0u);
  }
  {
    // The monitor only fills the cache: an uncached command is left out.
    SessionOptions options;
    options.cache_enabled = true;
    options.lint_all_commands = false;
    options.monitor = true;
    std::string uncached = Config();
    uncached.replace(uncached.find("cache_results: true"), 19,
                     "cache_results: false");
    StartSession(uncached, options);
    EXPECT_THAT(Cache::MakeBuckets(*NewExecution(), Queries({"a.py"})),
                ::testing::IsEmpty());
    StartSession(Config(), options);
    std::vector<Cache::Result> results = Run(*MakeCache(), Queries({"a.py"}));
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].lint_result.action.origin, ActionOrigin::kMonitor);
  }
  {
    // The session's time limit replaces the definition's.
    Script("fake", "exec sleep 30");
    Write("c.py", "three");
    SessionOptions options;
    options.action_timeout = 300;
    StartSession(Config(), options);
    auto tasks = RunLintTasks(*MakeCache(), Queries({"c.py"}));
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_NE(tasks[0]->error(), nullptr);
    try {
      std::rethrow_exception(tasks[0]->error());
    } catch (const std::exception& e) {
      EXPECT_THAT(AllMessages(e), ::testing::HasSubstr("timed out"));
    }
  }
}

// A command's concurrency limit holds across the chunks of a run.
TEST_F(CacheTest, ConcurrencyLimitKeepsRunsApart) {
  const fs::path lock = scratch_.path() / "lock";
  const fs::path overlaps = scratch_.path() / "overlaps";
  Script("fake", "mkdir '" + lock.string() + "' || echo \"$1\" >> '" +
                     overlaps.string() + "'\nsleep 0.1\nrmdir '" +
                     lock.string() + "'\necho \"$1:1:1: E1 x\"; exit 1");
  std::string config = Config("          max_concurrency: 1\n");
  config.replace(config.find("batch: true"), 11, "batch: false");
  for (const char* file : {"a.py", "b.py", "c.py", "d.py"}) Write(file, "x");
  Start(config);
  auto tasks =
      RunLintTasks(*MakeCache(), Queries({"a.py", "b.py", "c.py", "d.py"}));
  ASSERT_EQ(tasks.size(), 4u);
  for (const auto& task : tasks) {
    EXPECT_EQ(task->error(), nullptr);
    ASSERT_NE(task->options().resource, nullptr);
    EXPECT_EQ(task->options().resource->limit(), 1u);
  }
  EXPECT_FALSE(fs::exists(overlaps)) << base::ReadRegularFile(overlaps);
}

// The linter's workspace step runs before its files are scanned; when it
// fails, nothing of the linter runs.
TEST_F(CacheTest, WorkspaceStepRunsFirst) {
  const fs::path prepared = scratch_.path() / "prepared";
  Script("prep", "echo ran >> '" + prepared.string() + "'");
  Script("fake",
         "[ -f '" + prepared.string() +
             "' ] || exit 7\n"
             "echo \"$*\" >> '" +
             runs_.string() +
             "'\n"
             "for f in \"$@\"; do echo \"$f:1:1: E1 ok\"; done; exit 1");
  Write("a.py", "one");
  Write("b.py", "two");
  Start(Config("          prepare_run: prep\n"));
  std::vector<Cache::Result> results =
      Run(*MakeCache(), Queries({"a.py", "b.py"}));
  EXPECT_EQ(results.size(), 2u);
  EXPECT_EQ(base::ReadRegularFile(prepared), "ran\n");
  EXPECT_THAT(Runs(), ElementsAre("a.py b.py"));

  Script("prep", "exit 3");
  fs::remove(prepared);
  Write("a.py", "three");
  auto tasks = RunLintTasks(*MakeCache(), Queries({"a.py"}));
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_TRUE(tasks[0]->skipped());
  EXPECT_THAT(Runs(), ElementsAre("a.py b.py"));
}

// A run whose program is missing from the PATH: no later run finds it, so
// the failure says what is missing, whatever the definition offers.
TEST_F(CacheTest, MissingProgramFailureSaysWhatToDo) {
  struct Case {
    std::string definition_extra;
  } cases[] = {
      {"      version_command: {run: fake --version, parse_regex: "
       "'${semver}'}\n"},
      {"      plugin_url: https://plugins.example.com\n"},
      {""},
  };
  fs::remove(bin_ / "fake");
  Write("a.py", "one");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.definition_extra);
    std::string config = Config();
    config.insert(config.find("      commands:"), c.definition_extra);
    Start(config);
    auto tasks = RunLintTasks(*MakeCache(), Queries({"a.py"}));
    ASSERT_EQ(tasks.size(), 1u);
    ASSERT_NE(tasks[0]->error(), nullptr);
    try {
      std::rethrow_exception(tasks[0]->error());
    } catch (const ToolNotInstalledException& e) {
      EXPECT_EQ(std::string(e.what()),
                "fake is not installed: fake is not on the PATH");
    } catch (const std::exception& e) {
      ADD_FAILURE() << "not a missing tool: " << e.what();
    }
  }
}

}  // namespace
}  // namespace torvy::cli::lint
