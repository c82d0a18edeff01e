// Discards and failed tasks: relative discard paths, the log line and the
// error-tracking event for a path outside the root, and failure records with
// their report files and suggestions, written from the task manager's
// failure callback.
#include "torvy/cli/lint/landing/task_failure.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <exception>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/sentry/reports.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Captures the default logger's records and the error-tracking events.
class Capture {
 public:
  // The logger in place is saved before it is replaced, so the destructor can put it back.
  Capture()
      : previous_(spdlog::default_logger()),
        logger_(std::make_shared<spdlog::logger>(
            "capture",
            std::make_shared<spdlog::sinks::ostream_sink_mt>(log_))) {
    // Each record starts with its level's full name, as in "error Unable to ...", which lets a
    // test pick out records by level with a prefix check.
    logger_->set_pattern("%l %v");
    spdlog::set_default_logger(logger_);
    // The callback holds `this`, so it must be unset before the object dies; the destructor does
    // that first.
    sentry::SetEventTransport([this](const nlohmann::json& event) {
      std::lock_guard lock(mutex_);
      events_.push_back(event);
      return true;
    });
  }
  ~Capture() {
    sentry::SetEventTransport({});
    spdlog::set_default_logger(previous_);
  }

  // Splits what has been logged so far into lines, so a message that holds a line break would
  // count as several entries.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    std::istringstream in(log_.str());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Returns a copy taken under the lock, so the caller can read it while the transport callback
  // goes on appending.
  std::vector<nlohmann::json> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // The sink keeps a reference to this stream. Declared before the loggers, it is built before
  // them and destroyed after them.
  std::ostringstream log_;
  std::shared_ptr<spdlog::logger> previous_;
  std::shared_ptr<spdlog::logger> logger_;
  std::mutex mutex_;
  std::vector<nlohmann::json> events_;
};

TEST(BuildDiscardTest, PathBecomesRelativeToTheRoot) {
  struct Case {
    std::string path;
    std::string root;
    std::string expected;
  };
  // The root is stripped as text: "/tmp/up/src/a.py" under "/tmp/up" leaves "src/a.py".
  // lexically_relative() does not fold "..", so the second case also needs the path normalized
  // before or after that step.
  const Case cases[] = {
      {"/repo/src/a.py", "/repo", "src/a.py"},
      {"/repo/src/../b.py", "/repo", "b.py"},
      {"/tmp/up/src/a.py", "/tmp/up", "src/a.py"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::vector<LandingState::Discard> discards;
    BuildDiscard(discards, DiscardError(c.path, DiscardReason::kModified),
                 "flake8", c.root);
    ASSERT_EQ(discards.size(), 1u);
    EXPECT_EQ(discards[0].file_path, base::RelativePath(c.expected));
    EXPECT_EQ(discards[0].linter_name, "flake8");
    EXPECT_EQ(discards[0].reason, DiscardReason::kModified);
  }
}

TEST(BuildDiscardTest, PathOutsideTheRootIsLoggedAndReportedNotRecorded) {
  struct Case {
    DiscardReason reason;
    std::string reason_name;
  };
  // The value 7 stands for a reason without a name. Its name is expected to be empty, so the
  // message has two spaces between "flake8" and "discard".
  const Case cases[] = {
      {DiscardReason::kNotFound, "not_found"},
      {DiscardReason::kPatchFailed, "patch_failed"},
      {static_cast<DiscardReason>(7), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reason_name);
    // A new capture for each case starts with no lines and no events, so the counts of one below
    // belong to this case alone.
    Capture capture;
    std::vector<LandingState::Discard> discards;
    BuildDiscard(discards, DiscardError("/elsewhere/a.py", c.reason), "flake8",
                 "/repo");
    // From "/repo", the path becomes "../elsewhere/a.py". BuildDiscard() makes the RelativePath
    // before it appends, so when that throws the list is left untouched.
    EXPECT_THAT(discards, IsEmpty());
    std::vector<std::string> errors;
    for (const std::string& line : capture.Lines()) {
      // Records of other levels may reach the same logger; the test counts just the errors.
      if (line.starts_with("error ")) errors.push_back(line);
    }
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0],
                HasSubstr("Unable to generate relative path from flake8 " +
                          c.reason_name + " discard for /elsewhere/a.py: "));
    const std::vector<nlohmann::json> events = capture.Events();
    ASSERT_EQ(events.size(), 1u);
    // The event's fixed text leaves out the reason and the path, unlike the log line, so the check
    // here stops at "discard".
    EXPECT_THAT(events[0].dump(),
                HasSubstr("Unable to generate relative path from flake8 "
                          "discard"));
    // This is the value of the callsite tag that BuildDiscard() attaches to the event.
    EXPECT_THAT(events[0].dump(), HasSubstr("runner"));
  }
}

// Runs tasks that throw what `bodies` throw, with `report_failure` set as
// given, through an executor whose failure callback is `callback`.
std::vector<std::shared_ptr<base::TaskContextBase>> RunFailing(
    const std::vector<std::function<void()>>& bodies, bool report_failure,
    const std::function<void(const std::shared_ptr<base::TaskContextBase>&)>&
        callback) {
  // The manager gets a pointer to the reporter, so the reporter is declared first and outlives it.
  base::NullStatusReporter reporter;
  base::TaskManager manager(&reporter);
  std::vector<std::shared_ptr<base::TaskContextBase>> tasks;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // The group "pylint" is what TaskName() returns and `name` is what TaskDescription() returns.
    // The jobs differ by index, "lint:0", "lint:1" and so on, while the description is the same
    // for each task.
    tasks.push_back(manager.AddTask(
        base::TaskOptions{.key = {"pylint", "lint:" + std::to_string(i)},
                          .report_failure = report_failure,
                          .name = "a.py (lint)"},
        bodies[i]));
  }
  base::TaskExecutor executor(bodies.size(), callback);
  executor.Execute(manager);
  // The callbacks refer to locals of the calling test, so the run has to be over before this
  // returns and the test reads its failures.
  executor.Wait();
  return tasks;
}

// A failure whose chain carries two details documents with a suggestion.
[[noreturn]] void ThrowWithSuggestions() {
  // Each std::throw_with_nested() runs inside a catch block, which is how it picks up the
  // exception being handled. The chain, from the outside in, is "pylint failed", then the "run
  // torvy tools install" details, then the "install pylint" details.
  try {
    try {
      YAML::Node inner;
      inner["suggestion"] = "install pylint";
      throw base::TorvyException(inner);
    } catch (...) {
      YAML::Node outer;
      outer["suggestion"] = "run torvy tools install";
      // A key besides "suggestion" shows that HandleRethrownError() takes just the suggestion out
      // of a details map.
      outer["other"] = 1;
      std::throw_with_nested(base::TorvyException(outer));
    }
  } catch (...) {
    std::throw_with_nested(std::runtime_error("pylint failed"));
  }
}

class HandleRethrownErrorTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so the files a test finds here are those of its
  // own run.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("task-failure-test");
};

TEST_F(HandleRethrownErrorTest, WritesReportAndKeepsSuggestionsInnermostFirst) {
  std::vector<TaskFailureReport> failures;
  std::mutex mutex;
  RunFailing({ThrowWithSuggestions}, true,
             [&](const std::shared_ptr<base::TaskContextBase>& task) {
               try {
                 // Rethrowing gives the handler the exception object itself, with its nested
                 // chain, which the suggestions are gathered from.
                 std::rethrow_exception(task->error());
               } catch (const std::exception& e) {
                 std::lock_guard lock(mutex);
                 HandleRethrownError(e, *task, dir_.path(), failures);
               }
             });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].name, "pylint");
  // The outermost error is a plain runtime_error with no install failure below it, so the row
  // shows the task's description; the error's own text goes to the report file.
  EXPECT_EQ(failures[0].message, "a.py (lint)");
  EXPECT_THAT(failures[0].suggestions,
              ElementsAre("install pylint", "run torvy tools install"));
  EXPECT_EQ(failures[0].detail_path.parent_path(), dir_.path());
  // The file's name varies, so its length is compared: five characters and ".yaml" make 10.
  EXPECT_EQ(failures[0].detail_path.filename().string().size(),
            std::string("XXXXX.yaml").size());
  std::ifstream in(failures[0].detail_path);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("Error while executing: a.py (lint)"));
  EXPECT_THAT(text.str(), HasSubstr("pylint failed"));
}

// A failed preparation names the linter it kept from running, not the
// task's "Preparing workspace".
TEST_F(HandleRethrownErrorTest, AFailedPreparationIsToldByItsMessage) {
  std::vector<TaskFailureReport> failures;
  const auto prepare = [] {
    try {
      throw std::runtime_error("'prep' exited with exit_code=4");
    } catch (...) {
      // The thrown object derives from PreparationException as well as std::nested_exception, so
      // the handler's dynamic_cast on the outermost error finds it and uses its message for the
      // row.
      std::throw_with_nested(PreparationException("Failed to prepare pylint"));
    }
  };
  RunFailing({prepare}, true,
             [&](const std::shared_ptr<base::TaskContextBase>& task) {
               try {
                 std::rethrow_exception(task->error());
               } catch (const std::exception& e) {
                 HandleRethrownError(e, *task, dir_.path(), failures);
               }
             });
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].message, "Failed to prepare pylint");
  std::ifstream in(failures[0].detail_path);
  std::stringstream text;
  text << in.rdbuf();
  // The cause is missing from the row's message, so the report file has to carry it.
  EXPECT_THAT(text.str(), HasSubstr("exit_code=4"));
}

// A program that is not installed fails every run of its linter: one row
// with its own message stands for them all; other failures keep theirs.
TEST_F(HandleRethrownErrorTest, AMissingProgramIsOneFailurePerLinter) {
  std::vector<TaskFailureReport> failures;
  std::mutex mutex;
  // The exception is thrown without a wrapper because the handler tests the outermost error's type
  // for this case and does not search the nested chain.
  const auto missing = [] {
    throw ToolNotInstalledException(
        "pylint is not installed: pylint is not on the PATH");
  };
  RunFailing(
      {missing, missing, missing,
       [] { throw std::runtime_error("pylint exited with exit_code=32"); }},
      true, [&](const std::shared_ptr<base::TaskContextBase>& task) {
        try {
          std::rethrow_exception(task->error());
        } catch (const std::exception& e) {
          // Looking for an equal row and appending one must happen as one step; otherwise two
          // callbacks could both find no row and both add one.
          std::lock_guard lock(mutex);
          HandleRethrownError(e, *task, dir_.path(), failures);
        }
      });
  std::vector<std::string> messages;
  for (const TaskFailureReport& failure : failures) {
    messages.push_back(failure.message);
  }
  // The tasks may finish in any order, so the rows are compared without regard to it. The fourth
  // failure has another type and no tool output, so it is not folded into the first row.
  EXPECT_THAT(
      messages,
      UnorderedElementsAre("pylint is not installed: pylint is not on the PATH",
                           "a.py (lint)"));
  // Two files for four failures: the repeated missing-program errors return before a report is
  // written.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path()),
                          fs::directory_iterator()),
            2);
}

TEST_F(HandleRethrownErrorTest, TaskNotAskingForReportsRecordsNothing) {
  std::vector<TaskFailureReport> failures;
  RunFailing({ThrowWithSuggestions}, false,
             [&](const std::shared_ptr<base::TaskContextBase>& task) {
               try {
                 std::rethrow_exception(task->error());
               } catch (const std::exception& e) {
                 HandleRethrownError(e, *task, dir_.path(), failures);
               }
             });
  // With report_failure unset, HandleRethrownError() returns at its first check, before it writes
  // a report or adds a row, so the directory stays empty too.
  EXPECT_THAT(failures, IsEmpty());
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

}  // namespace
}  // namespace torvy::cli::lint
