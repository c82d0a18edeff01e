// The monitor on real inotify over a temporary git repository, with a short
// debounce, the default plugin's shellcheck behind a script that logs each
// target it lints, and the real result cache that sessions read.
#include "torvy/cli/lint/monitor/monitor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/file_watcher.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/lint/runner/runner_testing.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The limit for one wait, not a delay: waits end as soon as their condition holds, so a large
// value costs time only when something fails to happen.
constexpr auto kPatience = std::chrono::seconds(60);

// A copy of one OnChanged call. The lists may overlap: a file modified and then deleted within one
// batch is in both.
struct MonitorBatch {
  std::vector<std::string> changed;
  std::vector<std::string> deleted;
  bool config_updated = false;

  bool Changed(const std::string& path) const {
    return std::find(changed.begin(), changed.end(), path) != changed.end();
  }
  bool Deleted(const std::string& path) const {
    return std::find(deleted.begin(), deleted.end(), path) != deleted.end();
  }
};

// The daemon's file watchers' view: every batch, in order.
class BatchRecorder : public base::FileWatcher {
 public:
  // Called by the monitor while the test thread may be waiting, so the batch is appended under the
  // lock before the wakeup.
  void OnChanged(const std::vector<std::string>& modified,
                 const std::vector<std::string>& deleted,
                 bool config_changed) override {
    std::lock_guard lock(mutex_);
    batches_.push_back({modified, deleted, config_changed});
    cv_.notify_all();
  }

  // The first batch from `from` on that satisfies `match`; fails the test
  // after a minute. `from` then points past it.
  std::optional<MonitorBatch> WaitFor(
      const std::function<bool(const MonitorBatch&)>& match, size_t& from) {
    std::unique_lock lock(mutex_);
    std::optional<MonitorBatch> found;
    // The predicate keeps its place in `from` between wakeups, so a rejected batch is not judged
    // again, here or in a later call. With `from` at 1 and the match at index 2, batch 1 is
    // skipped for good and `from` ends at 3.
    cv_.wait_for(lock, kPatience, [&] {
      for (; from < batches_.size(); ++from) {
        if (match(batches_[from])) {
          found = batches_[from++];
          return true;
        }
      }
      return false;
    });
    // ADD_FAILURE does not end the test, so callers still check the optional before they
    // dereference it.
    if (!found) ADD_FAILURE() << "no such batch";
    return found;
  }

  // Lets a test move its cursor past the batches of an earlier monitor, which stay in the list.
  size_t size() {
    std::lock_guard lock(mutex_);
    return batches_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<MonitorBatch> batches_;
};

// The default logger's records while alive, readable while other threads
// write: "{level} {message}" per line.
class MonitorLog {
 public:
  // The old default logger is saved before it is replaced, and the destructor puts it back. A log
  // created after StartMonitor leaves out the records of the startup.
  MonitorLog() : previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("monitor-test", sink_);
    // A new spdlog logger drops records below info unless its level is lowered.
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(std::move(logger));
  }
  ~MonitorLog() { spdlog::set_default_logger(previous_); }
  MonitorLog(const MonitorLog&) = delete;
  MonitorLog& operator=(const MonitorLog&) = delete;

  std::string text() const { return sink_->text(); }

 private:
  class Sink : public spdlog::sinks::base_sink<std::mutex> {
   public:
    // base_sink holds this same mutex_ while it calls sink_it_, so a reader never sees half a
    // record.
    std::string text() {
      std::lock_guard lock(mutex_);
      return out_.str();
    }

   protected:
    // Bypasses the formatter, so a line has no time or logger name and tests can match it exactly,
    // as in "info Pausing monitor linting". The payload is not null-terminated, hence the explicit
    // size.
    void sink_it_(const spdlog::details::log_msg& msg) override {
      out_ << spdlog::level::to_string_view(msg.level).data() << " "
           << std::string_view(msg.payload.data(), msg.payload.size()) << "\n";
    }
    void flush_() override {}

   private:
    std::ostringstream out_;
  };

  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<Sink> sink_ = std::make_shared<Sink>();
};

// Polls every 20 ms on the calling thread and returns false on timeout without failing the test,
// so callers wrap it in an assertion. What the condition reads must be atomic, locked or in a
// file, because the monitor's threads change it meanwhile.
bool Eventually(const std::function<bool()>& condition) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// "slow" takes Python files alone, so a test that writes just shell scripts is not held up by the
// linter that blocks until it is released.
constexpr char kMonitorConfig[] = R"yaml(version: 0.1
lint:
  definitions:
    - name: slow
      files: [python]
      commands:
        - name: lint
          output: pass_fail
          run: slow ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
  enabled: [shellcheck, slow]
)yaml";

// Runs a Monitor over a repository whose configuration is committed, with both linters replaced by
// logging scripts. A test usually prepares files, calls StartMonitor, makes a change, waits for
// the batch that reports it, then polls for the lint. That last poll is needed because the
// watchers can hear of a batch before its lints have finished. The monitor's threads reach this
// fixture through callbacks, so what they write is atomic or guarded by mutex_.
class MonitorTest : public testing::RunnerTest {
 protected:
  MonitorTest() {
    const char* path = std::getenv("PATH");
    // The background sessions' linters run with the daemon's own PATH.
    env_.Set("PATH", bin_.string() + ":" + (path != nullptr ? path : ""));
    // Logs just the runs whose first argument is --format=json; other calls pass through
    // uncounted. The loop leaves the last argument in `last`, so "--format=json bad.sh" logs
    // "bad.sh". The exec hands the same arguments to the real shellcheck, so findings are genuine.
    Script("shellcheck",
           "if [ \"$1\" = --format=json ]; then\n"
           "  for a; do last=$a; done\n"
           "  echo \"$last\" >> '" +
               runs_.string() +
               "'\n"
               "fi\n"
               "exec /usr/bin/shellcheck \"$@\"");
    // Logs "start PID TARGETS", sleeps until "release" exists, logs "end".
    Script("slow", "echo \"start $$ $*\" >> '" + slow_log_.string() +
                       "'\n"
                       "while [ ! -e '" +
                       release_.string() +
                       "' ]; do sleep 0.05; done\n"
                       "echo \"end $$\" >> '" +
                       slow_log_.string() + "'");
    // Committed so that the work tree starts clean: the first batch lints uncommitted files, and
    // tests expect to find just their own there.
    Write(".torvy/torvy.yaml", kMonitorConfig);
    source_control::testing::Git(repo_, {"add", "-A"});
    source_control::testing::Git(repo_, {"commit", "-q", "-m", "config"});
  }

  ~MonitorTest() override {
    // Let a held linter end, so destruction does not depend on killing it.
    source_control::testing::WriteFile(release_, "");
    // The monitor's destructor waits for its tasks, and its callbacks use members of this fixture,
    // so it goes while they all still exist.
    monitor_.reset();
  }

  // Starts the monitor and waits for its first batch, which reports the
  // root as changed.
  void StartMonitor(MonitorOptions options = {}) {
    // The session that reads what the monitor left, as a client's would.
    SessionOptions session;
    session.cache_enabled = true;
    StartSession(kMonitorConfig, session);
    options.debounce = debounce_;
    // An empty function would make the monitor use the daemon's real stop and kill, so each one a
    // test leaves unset gets a recorder. A test may replace one and keep the other.
    if (!options.stop_daemon) {
      options.stop_daemon = [this](const config::Paths&) {
        std::lock_guard lock(mutex_);
        daemon_calls_.push_back("stop");
      };
    }
    if (!options.kill_daemon) {
      options.kill_daemon = [this](const config::Paths&) {
        std::lock_guard lock(mutex_);
        daemon_calls_.push_back("kill");
      };
    }
    // A test may start several monitors and the counter is not reset, so the wait below is for
    // growth rather than for a fixed count.
    const int before = keep_alive_calls_;
    monitor_ = std::make_unique<Monitor>(
        *app_, cache_,
        std::vector<std::shared_ptr<base::FileWatcher>>{watcher_},
        [this] {
          // Counted before the throw, so a failing call counts too. The flag is cleared first, so
          // one setting of it fails one batch.
          ++keep_alive_calls_;
          if (keep_alive_error_) {
            keep_alive_error_ = false;
            throw std::runtime_error("keep-alive failed");
          }
        },
        std::move(options));
    first_ = watcher_->WaitFor(
        [](const MonitorBatch& b) { return b.Changed(""); }, seen_);
    // The first batch is scheduled: later changes make batches of their own.
    EXPECT_TRUE(Eventually([&] { return keep_alive_calls_ > before; }));
  }

  // The targets shellcheck linted, in order.
  std::vector<std::string> Runs() const { return Lines(runs_); }
  std::vector<std::string> SlowLog() const { return Lines(slow_log_); }
  // A file that does not exist yet gives an empty list, so callers can poll before the first
  // linter has run.
  static std::vector<std::string> Lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::vector<std::string> DaemonCalls() {
    std::lock_guard lock(mutex_);
    return daemon_calls_;
  }

  // Whether the result cache holds a finished entry.
  bool CacheHasEntries() const {
    // With the error code, a missing directory or a failed step ends the walk instead of throwing.
    // The answer is then false and the caller's poll tries again.
    std::error_code error;
    for (fs::recursive_directory_iterator it(results_, error), end;
         !error && it != end; it.increment(error)) {
      if (it->is_regular_file() && it->path().extension() != ".tmp") {
        return true;
      }
    }
    return false;
  }

  // Moves seen_ forward, so a test must wait for batches in the order in which they come.
  std::optional<MonitorBatch> WaitFor(
      const std::function<bool(const MonitorBatch&)>& match) {
    return watcher_->WaitFor(match, seen_);
  }

  // These paths are initialised before the constructor's body runs, which writes them into the
  // scripts.
  const fs::path runs_ = scratch_.path() / "shellcheck-runs";
  const fs::path slow_log_ = scratch_.path() / "slow-log";
  const fs::path release_ = scratch_.path() / "release";
  // Read by StartMonitor, so a test sets it beforehand. Tests that need several changes in one
  // batch raise it, since a pause longer than this between two events would split them.
  std::chrono::milliseconds debounce_{100};
  std::shared_ptr<BatchRecorder> watcher_ = std::make_shared<BatchRecorder>();
  std::atomic<int> keep_alive_calls_ = 0;
  std::atomic<bool> keep_alive_error_ = false;
  // Guards daemon_calls_, which the monitor's callbacks fill while the test reads.
  std::mutex mutex_;
  std::vector<std::string> daemon_calls_;
  // Index of the first batch in watcher_ that no wait has looked at yet.
  size_t seen_ = 0;
  std::optional<MonitorBatch> first_;
  std::unique_ptr<Monitor> monitor_;
};

TEST_F(MonitorTest, FirstBatchLintsTheChangedFilesSoASessionHitsTheCache) {
  // Committed and clean: not linted. Untracked: linted.
  Write("clean.sh", "#!/bin/sh\necho \"$1\"\n");
  source_control::testing::Git(repo_, {"add", "-A"});
  source_control::testing::Git(repo_, {"commit", "-q", "-m", "clean"});
  Write("bad.sh", "#!/bin/sh\necho $1\n");
  StartMonitor();
  ASSERT_TRUE(first_);
  // The first batch reports the root itself as changed, which counts as a configuration update.
  EXPECT_TRUE(first_->config_updated);
  ASSERT_TRUE(Eventually([&] { return CacheHasEntries(); }));
  EXPECT_THAT(Runs(), ElementsAre("bad.sh"));
  EXPECT_GE(keep_alive_calls_, 1);

  // A session of the lint service lints it from the cache.
  MakeRunner();
  Queue({"bad.sh"});
  runner_->Lint();
  EXPECT_THAT(Findings("shellcheck", "bad.sh"), ElementsAre("bad.sh:2 SC2086"));
  // Still a single run, so the finding above came from the cache and not from a second shellcheck.
  EXPECT_THAT(Runs(), ElementsAre("bad.sh"));
}

TEST_F(MonitorTest, ASavedFileIsLintedInTheBackground) {
  fs::create_directories(repo_ / "sub");
  StartMonitor();
  Write("sub/saved.sh", "#!/bin/sh\necho $1\n");
  auto batch =
      WaitFor([](const MonitorBatch& b) { return b.Changed("sub/saved.sh"); });
  ASSERT_TRUE(batch);
  EXPECT_FALSE(batch->config_updated);
  EXPECT_TRUE(Eventually([&] { return CacheHasEntries(); }));
  EXPECT_THAT(Runs(), ElementsAre("sub/saved.sh"));
}

TEST_F(MonitorTest, EventsOfOneBurstMakeOneBatchWithEachPathOnce) {
  // The quiet time restarts with each event, so the four changes below share a batch unless two of
  // them are 1.5 s apart.
  debounce_ = std::chrono::milliseconds(1500);
  StartMonitor();
  Write("a.txt", "1\n");
  Write("a.txt", "2\n");
  Write("gone.txt", "x\n");
  fs::remove(repo_ / "gone.txt");
  auto batch =
      WaitFor([](const MonitorBatch& b) { return b.Changed("a.txt"); });
  ASSERT_TRUE(batch);
  // Modified, then deleted within the batch: in both lists.
  EXPECT_THAT(batch->changed, UnorderedElementsAre("a.txt", "gone.txt"));
  EXPECT_THAT(batch->deleted, ElementsAre("gone.txt"));
}

TEST_F(MonitorTest, ConfigurationChangesReloadTheWholeRepository) {
  const struct {
    std::string path;
    bool config_updated;
  } cases[] = {{".torvy/user.yaml", true},
               {".torvy/user_torvy.yaml", true},
               {".torvy/torvy.yaml", true},
               {".torvy/notes.yaml", false},
               {"torvy.yaml", false}};
  // Ignored files are not watched: let the test see .torvy's.
  Write(".gitignore", "");
  StartMonitor();
  // config_updated belongs to a whole batch, so each case waits for its own batch before the next
  // file is written. Otherwise one path's true would hide another's false.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The main configuration gets its full text again, so the reload it causes finds the same
    // linters.
    Write(c.path,
          c.path == ".torvy/torvy.yaml" ? kMonitorConfig : "version: 0.1\n");
    auto batch =
        WaitFor([&](const MonitorBatch& b) { return b.Changed(c.path); });
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->config_updated, c.config_updated);
  }
  // A new .torvy directory is a configuration update too.
  fs::rename(repo_ / ".torvy", scratch_.path() / "torvy-aside");
  // Moving the directory away and back produces events for ".torvy" itself rather than for a file
  // in it.
  fs::rename(scratch_.path() / "torvy-aside", repo_ / ".torvy");
  auto batch =
      WaitFor([](const MonitorBatch& b) { return b.Changed(".torvy"); });
  ASSERT_TRUE(batch);
  EXPECT_TRUE(batch->config_updated);
}

TEST_F(MonitorTest, DeletingTheConfigurationStopsTheDaemon) {
  const struct {
    std::string name;
    std::function<void(const fs::path&)> change;
    std::string seen;
    std::vector<std::string> calls;
  } cases[] = {
      {"configuration deleted",
       [](const fs::path& repo) { fs::remove(repo / ".torvy/torvy.yaml"); },
       ".torvy/torvy.yaml",
       {"stop", "kill"}},
      {"configuration replaced",
       [](const fs::path& repo) {
         // Both steps fit within the quiet time, so the file is back when its deletion is
         // processed and the daemon is left alone.
         fs::remove(repo / ".torvy/torvy.yaml");
         source_control::testing::WriteFile(repo / ".torvy/torvy.yaml",
                                            kMonitorConfig);
       },
       ".torvy/torvy.yaml",
       {}},
      {"user configuration deleted",
       [](const fs::path& repo) { fs::remove(repo / ".torvy/user.yaml"); },
       ".torvy/user.yaml",
       {}},
      // Its files first, so the configuration's stop comes before the
      // directory's kill.
      {"settings directory deleted",
       [](const fs::path& repo) { fs::remove_all(repo / ".torvy"); },
       ".torvy",
       {"stop", "kill", "kill"}},
  };
  Write(".gitignore", "");
  // Each change must make one batch, even on a busy machine.
  debounce_ = std::chrono::milliseconds(1000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores what the previous case deleted, before the new monitor starts, so these writes are
    // not part of the batch under test.
    Write(".torvy/torvy.yaml", kMonitorConfig);
    Write(".torvy/user.yaml", "version: 0.1\n");
    {
      std::lock_guard lock(mutex_);
      daemon_calls_.clear();
    }
    // The recorder outlives each monitor. Without this, StartMonitor could take a root change from
    // an earlier case for its own first batch.
    seen_ = watcher_->size();
    StartMonitor();
    MonitorLog log;
    c.change(repo_);
    auto batch =
        WaitFor([&](const MonitorBatch& b) { return b.Deleted(c.seen); });
    ASSERT_TRUE(batch);
    // Needs no polling, because deletions are processed before the watchers are told of the batch.
    EXPECT_EQ(DaemonCalls(), c.calls);
    EXPECT_EQ(log.text().find("Shutting down daemon from deleting") !=
                  std::string::npos,
              !c.calls.empty());
    // Stopped before the next case rewrites the files, or this monitor would report those writes
    // as well.
    monitor_.reset();
  }
}

TEST_F(MonitorTest, AFailingKillIsLoggedAndTheBatchGoesOn) {
  Write(".gitignore", "");
  debounce_ = std::chrono::milliseconds(1000);
  // Just the kill is replaced, so StartMonitor still installs the recorder for the stop.
  StartMonitor({.kill_daemon = [](const config::Paths&) {
    throw std::runtime_error("no such process");
  }});
  MonitorLog log;
  // Written before the deletion so that both share a batch. Seeing this path reported then proves
  // that the batch went on after the kill threw.
  Write("after.sh", "#!/bin/sh\necho $1\n");
  fs::remove(repo_ / ".torvy/torvy.yaml");
  // The watchers hear of the batch after its deletions.
  auto batch =
      WaitFor([](const MonitorBatch& b) { return b.Changed("after.sh"); });
  ASSERT_TRUE(batch);
  EXPECT_THAT(DaemonCalls(), ElementsAre("stop"));
  EXPECT_THAT(log.text(),
              HasSubstr("error Failed to kill daemon no such process"));
  EXPECT_THAT(
      log.text(),
      HasSubstr("info Shutting down daemon from deleting .torvy/torvy.yaml"));
}

TEST_F(MonitorTest, PausingStopsBackgroundLintingButNotTheWatchers) {
  StartMonitor();
  MonitorLog log;
  monitor_->SetPaused(true);
  // The repeated call must not log a second time; the comparison of find and rfind below checks
  // that.
  monitor_->SetPaused(true);
  Write("paused.sh", "#!/bin/sh\necho $1\n");
  ASSERT_TRUE(
      WaitFor([](const MonitorBatch& b) { return b.Changed("paused.sh"); }));
  // Unpaused only once the paused batch has been reported, since the flag is applied batch by
  // batch.
  monitor_->SetPaused(false);
  Write("later.sh", "#!/bin/sh\necho $1\n");
  ASSERT_TRUE(
      WaitFor([](const MonitorBatch& b) { return b.Changed("later.sh"); }));
  ASSERT_TRUE(Eventually([&] { return !Runs().empty(); }));
  // The paused batch linted nothing and kept nothing alive: the first
  // batch and "later.sh"'s did.
  EXPECT_EQ(keep_alive_calls_, 2);
  EXPECT_THAT(Runs(), ElementsAre("later.sh"));
  const std::string text = log.text();
  EXPECT_EQ(text.find("info Pausing monitor linting"),
            text.rfind("info Pausing monitor linting"));
  EXPECT_THAT(text, HasSubstr("info Unpausing monitor linting"));
}

TEST_F(MonitorTest, AFileChangedAgainCancelsItsEarlierBackgroundLint) {
  StartMonitor();
  Write("held.py", "x = 1\n");
  ASSERT_TRUE(Eventually([&] { return SlowLog().size() == 1; }));
  // "start " is six characters long, so the PID begins at index 6. In "start 4321 held.py" the
  // next space is at 10, and 10 - 6 gives the four characters "4321".
  const std::string first_pid =
      SlowLog()[0].substr(6, SlowLog()[0].find(' ', 6) - 6);
  Write("held.py", "x = 2\n");
  // The release file does not exist yet, so the first run cannot end by itself. A second start
  // therefore comes from the new change.
  ASSERT_TRUE(Eventually([&] { return SlowLog().size() >= 2; }));
  // The first run was stopped, never finished, and its process is gone.
  EXPECT_THAT(SlowLog()[1], HasSubstr("start "));
  EXPECT_THAT(SlowLog()[1], HasSubstr("held.py"));
  EXPECT_THAT(SlowLog(), Not(Contains("end " + first_pid)));
  // Signal 0 delivers nothing and just tests whether the process exists; ESRCH means it is gone.
  // This is polled because a killed process still counts as existing until its parent has reaped
  // it.
  EXPECT_TRUE(Eventually(
      [&] { return ::kill(std::stoi(first_pid), 0) != 0 && errno == ESRCH; }));
}

TEST_F(MonitorTest, AnExceptionLosesOneBatchOnly) {
  StartMonitor();
  MonitorLog log;
  // Set after StartMonitor, whose first batch would otherwise use up the failure.
  keep_alive_error_ = true;
  Write("lost.sh", "#!/bin/sh\necho $1\n");
  ASSERT_TRUE(
      WaitFor([](const MonitorBatch& b) { return b.Changed("lost.sh"); }));
  // The watchers may hear of the batch before the keep-alive throws, so the log is polled. Waiting
  // here also keeps "next.sh" out of the failing batch.
  ASSERT_TRUE(Eventually([&] {
    return log.text().find(
               "Uncaught exception in monitor: keep-alive failed") !=
           std::string::npos;
  }));
  Write("next.sh", "#!/bin/sh\necho $1\n");
  ASSERT_TRUE(
      WaitFor([](const MonitorBatch& b) { return b.Changed("next.sh"); }));
  ASSERT_TRUE(Eventually([&] { return !Runs().empty(); }));
  // "lost.sh" is absent: a batch that failed is not linted again along with the next one.
  EXPECT_THAT(Runs(), ElementsAre("next.sh"));
}

TEST_F(MonitorTest, RecordsPathsRelativeToTheRootAndNothingOutsideIt) {
  debounce_ = std::chrono::milliseconds(1000);
  StartMonitor();
  const std::string root = repo_.string();
  // Calls the recording methods directly, as the watcher would, with paths that need not exist.
  // The root becomes "" and root + "/d/y.txt" becomes "d/y.txt".
  monitor_->OnDirectoryChanged(root);
  monitor_->OnFileChanged(root + "/x.txt");
  // A sibling whose name merely begins with the root's: a plain prefix comparison would accept it.
  monitor_->OnFileChanged(root + "2/outside.txt");
  monitor_->OnFileDeleted(root + "/d/y.txt");
  monitor_->OnDirectoryDeleted(root + "/d");
  auto batch =
      WaitFor([](const MonitorBatch& b) { return b.Changed("x.txt"); });
  ASSERT_TRUE(batch);
  EXPECT_THAT(batch->changed, UnorderedElementsAre("", "x.txt"));
  EXPECT_THAT(batch->deleted, UnorderedElementsAre("d", "d/y.txt"));
  EXPECT_TRUE(batch->config_updated);
}

}  // namespace
}  // namespace torvy::cli::lint
