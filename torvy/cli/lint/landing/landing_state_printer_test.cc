#include "torvy/cli/lint/landing/landing_state_printer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/tui/element.h"
#include "torvy/test_support/scoped_env.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

const fs::path kTestData = fs::absolute("testdata/landing_state");

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

LandingState ParseState(const std::string& text) {
  proto::v1::LandingState message;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &message))
      << text;
  return LandingState(message);
}

LandingState LoadState(const std::string& name) {
  return ParseState(ReadFile(kTestData / name));
}

// Standard output as the printer sees it for one scope: a terminal of the
// given width, or /dev/null for none.
class ScopedStdout {
 public:
  explicit ScopedStdout(std::optional<int> columns) {
    std::fflush(stdout);
    saved_ = dup(1);
    int target = -1;
    if (columns) {
      winsize size{};
      size.ws_col = static_cast<unsigned short>(*columns);
      size.ws_row = 50;
      EXPECT_EQ(openpty(&master_, &target, nullptr, nullptr, &size), 0);
    } else {
      target = open("/dev/null", O_WRONLY | O_CLOEXEC);
    }
    dup2(target, 1);
    close(target);
  }
  ~ScopedStdout() {
    std::fflush(stdout);
    dup2(saved_, 1);
    close(saved_);
    if (master_ >= 0) close(master_);
  }
  ScopedStdout(const ScopedStdout&) = delete;
  ScopedStdout& operator=(const ScopedStdout&) = delete;

 private:
  int saved_ = -1;
  int master_ = -1;
};

// Detail and report paths are shown relative to the current directory.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir) : saved_(fs::current_path()) {
    fs::current_path(dir);
  }
  ~ScopedCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Compares with the golden file; TORVY_UPDATE_GOLDEN=1 rewrites it.
void ExpectGolden(const std::string& name, const std::string& text) {
  const fs::path path = kTestData / name;
  if (std::getenv("TORVY_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path, std::ios::binary) << text;
  }
  EXPECT_EQ(text, ReadFile(path)) << "golden file " << path;
}

// Prints with the current directory "/" and no CI variables.
std::string Print(const LandingState& state, const ClientOptions& options,
                  int color = 0, int summary_only = 0,
                  std::optional<int> columns = std::nullopt,
                  uint64_t checked_file_count = 2,
                  std::optional<PrintOptions> print_options = std::nullopt) {
  ScopedCwd cwd("/");
  ScopedStdout terminal(columns);
  PrintContext context;
  context.landing_state = &state;
  context.checked_file_count = checked_file_count;
  return PrintLandingState(context, options, color, summary_only,
                           std::move(print_options));
}

ClientOptions FullOptions() {
  ClientOptions options;
  options.paths = {"src/app.py", "src/lib/util.cc", "src/gen.py",
                   "src/empty.py"};
  options.verbose = true;
  return options;
}

class LandingStatePrinterTest : public ::testing::Test {
 protected:
  ScopedEnv budget_{"TORVY_CLI_MAX_CI_BUFFER_SIZE", nullptr};
  ScopedEnv per_file_{"TORVY_CLI_MAX_ISSUES_PER_FILE", nullptr};
};

TEST_F(LandingStatePrinterTest, GoldenTexts) {
  const LandingState state = LoadState("full.textpb");
  struct Case {
    std::string golden;
    std::optional<int> columns;
    int color;
    int summary_only;
    bool show_existing;
  } cases[] = {
      // Narrower than 40 columns, like no terminal at all, lays out for 120.
      {"full_w30.txt", 30, 0, 0, false},
      {"full_w30.txt", std::nullopt, 0, 0, false},
      {"full_w80.txt", 80, 0, 0, false},
      {"full_w80_color.txt", 80, 1, 0, false},
      {"full_w200.txt", 200, 0, 0, false},
      {"full_w200_color.txt", 200, 1, 0, false},
      {"full_w80_show_existing.txt", 80, 0, 0, true},
      {"summary.txt", 80, 0, 1, false},
      {"summary_color.txt", 80, 1, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    ClientOptions options = FullOptions();
    options.show_existing = c.show_existing;
    const std::string text =
        Print(state, options, c.color, c.summary_only, c.columns);
    ExpectGolden(c.golden, text);
    if (c.color != 1) {
      EXPECT_EQ(text.find('\x1b'), std::string::npos);
    }
  }
}

TEST_F(LandingStatePrinterTest, SectionOrderAndContents) {
  const std::string text = Print(LoadState("full.textpb"), FullOptions());
  const size_t issues = text.find("  ISSUES  \n\n");
  const size_t failures = text.find("  FAILURES  \n\n");
  const size_t notices = text.find("  NOTICES  \n\n");
  const size_t actions = text.find("  ACTIONS  \n\n");
  const size_t summary = text.find("Checked 2 files\n");
  ASSERT_NE(issues, std::string::npos) << text;
  EXPECT_LT(issues, failures);
  EXPECT_LT(failures, notices);
  EXPECT_LT(notices, actions);
  EXPECT_LT(actions, summary);
  EXPECT_NE(summary, std::string::npos);
  // The first blocking new issue names the file's position; the existing
  // issue and the fixed one have no row.
  EXPECT_THAT(text, HasSubstr("src/app.py:12:5\n"));
  EXPECT_THAT(text, HasSubstr("src/lib/util.cc:3:1\n"));
  EXPECT_THAT(text, Not(HasSubstr("unused import os")));
  EXPECT_THAT(text, Not(HasSubstr("fixed by the change")));
  EXPECT_THAT(text, Not(HasSubstr("docs/README.md")));
  EXPECT_THAT(text, HasSubstr("line too long ↵ (120 > 100 characters)"));
  EXPECT_THAT(text, HasSubstr("missing docstring ↦ in module"));
  EXPECT_THAT(text,
              HasSubstr("clang-tidy error (details: repo/out/Xy7Qa.yaml)"));
  // Ignores of a path nobody asked for stay out of NOTICES.
  EXPECT_THAT(text, Not(HasSubstr("not/requested.py")));
  EXPECT_THAT(text, HasSubstr(" Hint: use --force to check ignored files\n\n"));
}

// Line numbers are right-aligned and columns left-aligned to the widest of
// the file; equal positions keep the landing state's order.
TEST_F(LandingStatePrinterTest, PositionColumns) {
  LandingState state = ParseState(R"pb(
    unformatted_files {
      file: "a.cc"
      level: LEVEL_LOW
      issue_class: ISSUE_CLASS_UNFORMATTED
      linter: "fmtr"
    }
    lint_actions { paths: "a.cc" linter: "l" verb: TORVY_VERB_CHECK }
  )pb");
  // Unsorted, as the daemon may hand them over.
  const std::pair<uint64_t, std::string> issues[] = {
      {1000, "first"}, {7, "second"}, {7, "third"}};
  for (const auto& [line, message] : issues) {
    LandingState::FileIssue issue;
    issue.file = base::RelativePath("a.cc");
    issue.line = line;
    issue.column = line == 7 ? 3 : 9;
    issue.message = message;
    issue.code = "c" + std::to_string(state.issues.size() + 1);
    issue.linter = "l";
    issue.level = message == "third" ? Level::kLow : Level::kHigh;
    issue.issue_class = IssueClass::kNew;
    state.issues.push_back(issue);
  }
  const std::string text = Print(state, ClientOptions(), 0, 0, 200);
  // The unformatted entry has line and column 0, so it comes first.
  EXPECT_THAT(text, HasSubstr("a.cc:7:3\n"
                              "    -:-  fmt           fmtr\n"
                              "    7:3  high  second  l/c2\n"
                              "    7:3  low   third   l/c3\n"
                              " 1000:9  high  first   l/c1\n\n"));
}

TEST_F(LandingStatePrinterTest, NoticeReasons) {
  struct Case {
    std::string state;
    std::string reason;
  } cases[] =
      {
          {R"pb(discards {
                  file_path: "p"
                  linter_name: "b"
                  reason: DISCARD_REASON_MODIFIED
                }
                discards {
                  file_path: "p"
                  linter_name: "a"
                  reason: DISCARD_REASON_READ_ONLY
                })pb",
           "discarded as read-only during check [a]"},
          {R"pb(discards {
                  file_path: "p"
                  linter_name: "b"
                  reason: DISCARD_REASON_MODIFIED
                }
                discards {
                  file_path: "p"
                  linter_name: "a"
                  reason: DISCARD_REASON_MODIFIED
                })pb",
           "discarded as modified during check [a,b]"},
          {R"pb(discards {
                  file_path: "p"
                  linter_name: "a"
                  reason: DISCARD_REASON_NOT_FOUND
                }
                discards {
                  file_path: "p"
                  linter_name: "b"
                  reason: DISCARD_REASON_UNKNOWN
                })pb",
           "discarded as missing during check [a]"},
          {R"pb(discards {
                  file_path: "p"
                  linter_name: "a"
                  reason: DISCARD_REASON_PATCH_FAILED
                })pb",
           "discarded as patch failed during check [a]"},
          {R"pb(discards {
                  file_path: "p"
                  linter_name: "a"
                  reason: DISCARD_REASON_UNKNOWN
                }
                ignores { linter: "a" path: "p" git_ignored: true })pb",
           "discarded during check [a]"},
          {R"pb(ignores {
                  linter: "a"
                  path: "p"
                  skip_empty: true
                  skip_too_large: true
                }
                ignores { linter: "b" path: "p" git_ignored: true })pb",
           "ignored empty file [a]"},
          {R"pb(ignores {
                  linter: "a"
                  path: "p"
                  skip_too_large: true
                  ignored: true
                })pb",
           "ignored large file [a]"},
          {R"pb(ignores {
                  linter: "z"
                  path: "p"
                  git_ignored: true
                  ignored: true
                }
                ignores { linter: "a" path: "p" ignored: true })pb",
           "ignored by .gitignore and torvy.yaml [a,z]"},
          {R"pb(ignores { linter: "a" path: "p" git_ignored: true })pb",
           "ignored by .gitignore"},
          {R"pb(ignores { linter: "a" path: "p" ignored: true })pb",
           "ignored by torvy.yaml [a]"},
      };
  ClientOptions options;
  options.paths = {"p"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string text = Print(ParseState(c.state), options, 0, 0, 200);
    EXPECT_THAT(text, HasSubstr("  NOTICES  \n\n p  " + c.reason + "\n\n"));
    const bool ignore_reason = c.state.find("ignores") != std::string::npos;
    EXPECT_EQ(text.find("Hint: use --force") != std::string::npos,
              ignore_reason);
  }
}

// Ignores of paths nobody named stay unsaid, but for a file too large to
// check: a change no linter read must not pass unmentioned.
TEST_F(LandingStatePrinterTest, ALargeFileIsSaidWhereverItIs) {
  const std::string text = Print(
      ParseState(
          R"pb(ignores { linter: "a" path: "big" skip_too_large: true }
               ignores { linter: "a" path: "hidden" git_ignored: true })pb"),
      ClientOptions{}, 0, 0, 200);
  EXPECT_THAT(text, HasSubstr(" big  ignored large file [a]"));
  EXPECT_THAT(text, Not(HasSubstr("hidden")));
}

TEST_F(LandingStatePrinterTest, ActionsAreGroupedByFileAndSorted) {
  LandingState state = ParseState(R"pb(
    lint_actions {
      paths: "b.py"
      linter: "zeta"
      command: "lint"
      verb: TORVY_VERB_CHECK
      cache_hit: CACHE_HIT_LOCAL
    }
    lint_actions {
      paths: "b.py"
      linter: "alpha"
      command: "lint"
      verb: TORVY_VERB_CHECK
      cache_hit: CACHE_HIT_HTL_UPSTREAM
      upstream: true
    }
    lint_actions {
      paths: "b.py"
      paths: "a.py"
      linter: "alpha"
      command: "lint"
      verb: TORVY_VERB_CHECK
      cache_hit: CACHE_HIT_NONE
    }
    lint_actions {
      paths: "a.py"
      linter: "alpha"
      command: "fmt"
      verb: TORVY_VERB_FMT
      cache_hit: CACHE_HIT_NONE
      report: "/repo/out/r.log"
    }
  )pb");
  // Actions made in the daemon carry their own base directory.
  state.lint_actions[0].directory = base::RelativePath("sub");
  ClientOptions options;
  options.verbose = true;
  const std::string text = Print(state, options, 0, 0, 200);
  EXPECT_THAT(text, HasSubstr("  ACTIONS  \n\n"
                              "a.py\n"
                              " alpha  repo/out/r.log        fmt\n"
                              " alpha  [report unavailable]  lint\n\n"
                              "b.py\n"
                              " alpha  [report unavailable]  lint\n"
                              " alpha  [cached]              lint [upstream]\n"
                              "\n"
                              "sub/b.py\n"
                              " zeta  [cached]  lint\n\n"));

  options.verbose = false;
  EXPECT_THAT(Print(state, options, 0, 0, 200), Not(HasSubstr("ACTIONS")));
}

TEST_F(LandingStatePrinterTest, ActionWithoutVerbIsAContractFailure) {
  const LandingState state =
      ParseState(R"pb(lint_actions { paths: "a.py" linter: "l" })pb");
  ClientOptions options;
  options.verbose = true;
  EXPECT_THROW(Print(state, options), base::GslException);
}

TEST_F(LandingStatePrinterTest, RequestedPathMustBeRelative) {
  ClientOptions options;
  options.paths = {"/etc/passwd"};
  EXPECT_THROW(Print(LandingState(), options), std::runtime_error);
}

// The summary lines alone, without colour.
TEST_F(LandingStatePrinterTest, SummaryCases) {
  constexpr const char* kAction =
      R"pb(lint_actions { paths: "a" linter: "l" verb: TORVY_VERB_CHECK })pb";
  constexpr const char* kNewLint = R"pb(issues {
                                          file: "a"
                                          level: LEVEL_HIGH
                                          issue_class: ISSUE_CLASS_NEW
                                          linter: "l"
                                        })pb";
  struct Case {
    std::string name;
    std::string state;
    std::function<void(ClientOptions&)> options;
    std::string summary;
    bool skip_check = false;
  } cases[] = {
      {"new lint and existing issues", std::string(kAction) + kNewLint + R"pb(
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_NEW
           linter: "l"
           autofix_options { message: "m" }
         }
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
         }
         change_stats { modified: 2 added: 1 })pb",
       [](ClientOptions&) {},
       "Checked 3 modified files\n"
       "1 existing issue (use --show-existing to see it)\n"
       "✖ 2 new lint issues (1 auto-fixable)\n"},
      {"existing auto-fixable, shown", std::string(kAction) + R"pb(
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
           autofix_options { message: "m" }
         }
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
         }
         change_stats { modified: 1 })pb",
       [](ClientOptions& o) { o.show_existing = true; },
       "Checked 1 modified file\n"
       "2 existing issues (1 auto-fixable)\n"
       "✔ No new issues\n"},
      {"only below threshold", std::string(kAction) + R"pb(
         issues {
           file: "a"
           level: LEVEL_LOW
           issue_class: ISSUE_CLASS_NEW
           linter: "l"
           below_threshold: true
         })pb",
       [](ClientOptions&) {},
       "Checked 0 modified files\n1 non-blocking issue\n✔ No new issues\n"},
      {"unformatted and security", std::string(kAction) + R"pb(
         unformatted_files {
           file: "a"
           level: LEVEL_LOW
           issue_class: ISSUE_CLASS_UNFORMATTED
           linter: "f"
         }
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_NEW
           linter: "l"
           is_security: true
         })pb",
       [](ClientOptions& o) { o.paths = {"a"}; },
       "Checked 2 files\n✖ 1 unformatted file\n✖ 1 new security issue\n"},
      {"one task failure, no issues",
       std::string(kAction) +
           R"pb(task_failures { name: "Check [l]" message: "m" })pb",
       [](ClientOptions&) {},
       "Checked 0 modified files\n✖ No issues, 1 failure\n"},
      {"no issues", kAction, [](ClientOptions& o) { o.all = true; },
       "Checked 2 files\n✔ No issues\n"},
      {"all with new and existing security issues", std::string(kAction) + R"pb(
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_NEW
           linter: "l"
           is_security: true
         }
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
           is_security: true
         }
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
           autofix_options { message: "m" }
         })pb",
       [](ClientOptions& o) { o.all = true; },
       "Checked 2 files\n✖ 2 security issues\n✖ 1 lint issue (1 "
       "auto-fixable)\n"},
      {"sampled paths count every blocking issue", std::string(kAction) + R"pb(
         issues {
           file: "a"
           level: LEVEL_LOW
           issue_class: ISSUE_CLASS_NEW
           linter: "l"
           below_threshold: true
         }
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
         })pb",
       [](ClientOptions& o) {
         o.paths = {"a"};
         o.sample = 3;
       },
       "Checked 2 files\n1 non-blocking issue\n✖ 1 lint issue\n"},
      {"invalid configuration",
       std::string(kNewLint) + kNewLint + kNewLint + R"pb(
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
         }
         bad_config: true)pb",
       [](ClientOptions&) {},
       "Unable to run check due to invalid config\n✖ 3 new issues\n"},
      {"invalid configuration without new issues", "bad_config: true",
       [](ClientOptions&) {}, "Unable to run check due to invalid config\n"},
      {"skip-check request with one new blocking issue",
       std::string(kAction) + kNewLint, [](ClientOptions&) {},
       "Checked 0 modified files\n✖ 1 new lint issue\n"
       "Note: this issue is non-blocking because `/torvy skip-check` was "
       "specified\n",
       true},
      {"skip-check request with two blocking issues",
       std::string(kAction) + kNewLint + R"pb(
         issues {
           file: "a"
           level: LEVEL_HIGH
           issue_class: ISSUE_CLASS_EXISTING
           linter: "l"
         })pb",
       [](ClientOptions&) {},
       "Checked 0 modified files\n"
       "1 existing issue (use --show-existing to see it)\n"
       "✖ 1 new lint issue\n"
       "Note: these issues are non-blocking because `/torvy skip-check` was "
       "specified\n",
       true},
      {"check skipped",
       R"pb(check_skipped: true
            discards {
              file_path: "a"
              linter_name: "l"
              reason: DISCARD_REASON_MODIFIED
            })pb",
       [](ClientOptions&) {}, "Check run skipped by user\n"},
      {"discarded",
       R"pb(discards {
              file_path: "a"
              linter_name: "l"
              reason: DISCARD_REASON_MODIFIED
            })pb",
       [](ClientOptions& o) {
         o.paths = {"a", "b"};
       },
       "Could not lint any of the requested paths\n"},
      {"one requested path without linters",
       R"pb(lint_actions {
              paths: "a"
              linter: "l"
              upstream: true
              verb: TORVY_VERB_CHECK
            })pb",
       [](ClientOptions& o) { o.paths = {"a"}; },
       "Found no applicable linters for the requested path\n"},
      {"all without linters", "", [](ClientOptions& o) { o.all = true; },
       "Found no applicable linters for anything in your repository\n"},
      {"changes without linters", "change_stats { deleted: 1 }",
       [](ClientOptions&) {},
       "Found no applicable linters for changes on your branch\n"},
      {"nothing changed", "", [](ClientOptions&) {},
       "No modified files. Nothing to do\n"},
      {"nothing changed in a hook", "",
       [](ClientOptions& o) { o.trigger = Trigger::kGitCommit; }, "\n"},
      {"new-user hint", "show_new_user_hint: true", [](ClientOptions&) {},
       "No modified files. Nothing to do\n"
       "\nIt looks like you just enabled torvy. By default, torvy check only "
       "checks\nmodified paths; try torvy check --sample 10 to sample "
       "existing issues.\n"},
      {"suppressed new-user hint", "show_new_user_hint: true",
       [](ClientOptions& o) { o.hide_new_user_hint = true; },
       "No modified files. Nothing to do\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const LandingState state = ParseState(c.state);
    ClientOptions options;
    c.options(options);
    ScopedCwd cwd("/");
    PrintContext context;
    context.landing_state = &state;
    context.checked_file_count = 2;
    context.skip_check_requested = c.skip_check;
    EXPECT_EQ(PrintLandingState(context, options, 0, 1), c.summary);
    // The full text ends with the same lines.
    const std::string full = PrintLandingState(context, options, 0, 0);
    EXPECT_TRUE(full.ends_with(c.summary)) << full;
  }
}

// A state with `files` files of `per_file` new issues each.
LandingState ManyIssues(int files, int per_file) {
  proto::v1::LandingState message;
  for (int f = 0; f < files; ++f) {
    for (int i = 1; i <= per_file; ++i) {
      proto::v1::LandingState_FileIssue* issue = message.add_issues();
      issue->set_file("file" + std::to_string(f) + ".py");
      issue->set_line(static_cast<uint64_t>(i));
      issue->set_column(1);
      issue->set_message("message " + std::to_string(i));
      issue->set_code("c");
      issue->set_linter("l");
      issue->set_level(proto::v1::LEVEL_HIGH);
      issue->set_issue_class(proto::v1::ISSUE_CLASS_NEW);
    }
  }
  return LandingState(message);
}

size_t Count(const std::string& text, const std::string& needle) {
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + 1)) {
    ++count;
  }
  return count;
}

TEST_F(LandingStatePrinterTest, PerFileLimitInCiMode) {
  const LandingState state = ManyIssues(1, 250);
  ClientOptions options;
  options.ci = true;
  std::string text = Print(state, options, 0, 0, 200);
  EXPECT_EQ(Count(text, " high "), 100u);
  EXPECT_THAT(text, HasSubstr("\n  ... 150 additional issues across 1 file "
                              "...\n\n"));

  {
    ScopedEnv limit("TORVY_CLI_MAX_ISSUES_PER_FILE", "249");
    text = Print(state, options, 0, 0, 200);
  }
  EXPECT_EQ(Count(text, " high "), 249u);
  EXPECT_THAT(text, HasSubstr("  ... 1 additional issue across 1 file ...\n"));

  // Outside CI mode there is no limit.
  options.ci = false;
  EXPECT_EQ(Count(Print(state, options, 0, 0, 200), " high "), 250u);
}

TEST_F(LandingStatePrinterTest, CiBudgetDropsWholeTables) {
  const LandingState state = ManyIssues(4, 3);
  ClientOptions options;
  options.ci = true;
  const std::string whole = Print(state, options, 0, 0, 200);
  const size_t second_table_end = whole.find("file2.py:1:1\n");
  ASSERT_NE(second_table_end, std::string::npos);
  // Room for the header and two files, not for the third table.
  const std::string budget = std::to_string(second_table_end + 10);
  ScopedEnv limit("TORVY_CLI_MAX_CI_BUFFER_SIZE", budget.c_str());
  const std::string text = Print(state, options, 0, 0, 200);
  EXPECT_EQ(text.substr(0, second_table_end),
            whole.substr(0, second_table_end));
  EXPECT_THAT(text, Not(HasSubstr("file2.py")));
  EXPECT_THAT(text, Not(HasSubstr("file3.py")));
  EXPECT_THAT(text, HasSubstr("\n  ... 6 additional issues across 2 files "
                              "...\n\n"));
}

// Failure rows keep their paths whole: not on a terminal each row is one
// line however long; a narrow terminal gives the cells lines of their own
// and wraps the message between words only.
TEST_F(LandingStatePrinterTest, FailureRowsKeepPathsWhole) {
  const std::string path =
      "some/very/long/directory/name/that/goes/on/and/on/for/quite/a/while/"
      "script_with_a_long_name.sh";
  const std::string report = "/repo/.torvy/out/AbCd1.yaml";
  const std::string words =
      "ghostlint is not installed: ghostlint-bin is not on the PATH (put it "
      "there)";
  proto::v1::LandingState message;
  for (const std::string& text : {path, words}) {
    proto::v1::LandingState_TaskFailure* failure = message.add_task_failures();
    failure->set_name("ghostlint");
    failure->set_message(text);
    failure->set_detail_path(report);
  }
  const LandingState state(message);
  const std::string whole = Print(state, ClientOptions());
  const std::vector<std::string_view> plain = base::Split(whole, '\n');
  ASSERT_GT(path.size(), words.size());
  EXPECT_THAT(plain, Contains(" ghostlint  " + path + "  " + report));
  EXPECT_THAT(plain, Contains(" ghostlint  " + words +
                              std::string(path.size() - words.size(), ' ') +
                              "  " + report));

  const std::string narrow = Print(state, ClientOptions(), 0, 0, 60);
  const std::string indent(12, ' ');
  EXPECT_THAT(narrow,
              HasSubstr(" ghostlint  " + path + "\n" + indent + report + "\n"));
  EXPECT_THAT(narrow,
              HasSubstr(" ghostlint  ghostlint is not installed: ghostlint-bin "
                        "is not\n" +
                        indent + "on the PATH (put it there)\n" + indent +
                        report + "\n"));
  for (std::string_view line : base::Split(narrow, '\n')) {
    if (line.find(path) == std::string::npos) {
      EXPECT_LE(tui::DisplayWidth(line), 60) << line;
    }
  }
  // Rows that fit the terminal keep the table.
  EXPECT_EQ(Print(state, ClientOptions(), 0, 0, 250), whole);
}

TEST_F(LandingStatePrinterTest, CiBudgetLimitsFailures) {
  proto::v1::LandingState message;
  for (int i = 0; i < 5; ++i) {
    proto::v1::LandingState_TaskFailure* failure = message.add_task_failures();
    failure->set_name("Check [l" + std::to_string(i) + "]");
    failure->set_message("failed");
  }
  const LandingState state(message);
  ClientOptions options;
  options.ci = true;
  const std::string whole = Print(state, options, 0, 0, 200);
  EXPECT_EQ(Count(whole, "Check [l"), 5u);
  // The header and a table of two rows.
  const size_t two_rows = std::string("  FAILURES  \n\n").size() +
                          2 * std::string(" Check [l0]  failed\n").size() + 1;
  for (const auto& [budget, rows, more] :
       {std::tuple{two_rows, 2u, "  ... 3 additional failures ...\n\n"},
        std::tuple{two_rows + 20, 3u, "  ... 2 additional failures ...\n\n"}}) {
    SCOPED_TRACE(budget);
    ScopedEnv limit("TORVY_CLI_MAX_CI_BUFFER_SIZE",
                    std::to_string(budget).c_str());
    const std::string text = Print(state, options, 0, 0, 200);
    EXPECT_EQ(Count(text, "Check [l"), rows) << text;
    EXPECT_THAT(text, HasSubstr(more));
    EXPECT_EQ(text.find('\x1b'), std::string::npos);
  }
  // Four rows fit, the fifth does not.
  ScopedEnv limit("TORVY_CLI_MAX_CI_BUFFER_SIZE", "100");
  EXPECT_THAT(Print(state, options, 0, 0, 200),
              HasSubstr("  ... 1 additional failure ...\n\n"));
}

TEST(GetEnvOverrideTest, ValuesAndInvalidValues) {
  auto previous = spdlog::default_logger();
  std::ostringstream log;
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(log);
  sink->set_pattern("%l %v");
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink));
  struct Case {
    const char* value;
    uint64_t result;
    bool logged;
  } cases[] = {
      {nullptr, 7, false},  {"12", 12, false},
      {"  12", 12, false},  {"+12", 12, false},
      {"12abc", 12, false}, {"abc", 7, true},
      {"", 7, true},        {"99999999999999999999999", 7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "unset");
    log.str("");
    ScopedEnv env("TORVY_TEST_OVERRIDE", c.value);
    EXPECT_EQ(GetEnvOverride("TORVY_TEST_OVERRIDE", 7), c.result);
    EXPECT_EQ(log.str(), c.logged ? fmt::format("error Invalid value for "
                                                "TORVY_TEST_OVERRIDE: {}\n",
                                                c.value)
                                  : "");
  }
  spdlog::set_default_logger(previous);
}

TEST(TruncateUtf8Test, NeverCutsInsideACharacter) {
  struct Case {
    std::string text;
    size_t max;
    std::string expected;
  } cases[] = {
      {"abc", 5, "abc"}, {"abc", 2, "ab"}, {"aé", 2, "a"}, {"aé", 3, "aé"},
      {"a↵b", 3, "a"},   {"a↵b", 2, "a"},  {"😀x", 3, ""},  {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TruncateUtf8(c.text, c.max), c.expected);
  }
}

class DetailFilesTest : public LandingStatePrinterTest {
 protected:
  std::string PrintWithDetails(const LandingState& state) {
    PrintOptions print_options;
    print_options.details_directory = dir_.path().string();
    return Print(state, ClientOptions(), 0, 0, 400, 1, print_options);
  }

  std::vector<fs::path> Files() const {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      files.push_back(entry.path());
    }
    return files;
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("details");
};

LandingState WithMessages(const std::vector<std::string>& messages) {
  proto::v1::LandingState message;
  uint64_t line = 1;
  for (const std::string& text : messages) {
    proto::v1::LandingState_FileIssue* issue = message.add_issues();
    issue->set_file("a.py");
    issue->set_line(line++);
    issue->set_message(text);
    issue->set_linter("l");
    issue->set_level(proto::v1::LEVEL_HIGH);
    issue->set_issue_class(proto::v1::ISSUE_CLASS_NEW);
  }
  return LandingState(message);
}

TEST_F(DetailFilesTest, LongMessageMovesToAFileCutBetweenCharacters) {
  // 200 bytes: "é" (2 bytes) repeated, so a cut at an odd byte count would
  // fall inside a character.
  std::string message;
  while (message.size() < 200) message += "é";
  const std::string text = PrintWithDetails(WithMessages({message}));
  const std::vector<fs::path> files = Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(ReadFile(files[0]), message);
  EXPECT_EQ(files[0].filename().string().size(), 7u);  // "abc.txt"
  const std::string display = files[0].lexically_relative("/").string();
  const size_t room = 180 - display.size();
  const std::string prefix(TruncateUtf8(message, room));
  EXPECT_LE(prefix.size(), room);
  EXPECT_GE(prefix.size() + 1, room);
  EXPECT_THAT(text, HasSubstr(prefix + "... " + display));
}

// The shortened text is 184 bytes long, so only longer messages move.
TEST_F(DetailFilesTest, MessagesUpTo184BytesStayWhole) {
  for (size_t size : {183, 184}) {
    SCOPED_TRACE(size);
    const std::string message(size, 'm');
    const std::string text = PrintWithDetails(WithMessages({message}));
    EXPECT_TRUE(Files().empty());
    EXPECT_THAT(text, HasSubstr(message));
  }
  PrintWithDetails(WithMessages({std::string(185, 'm')}));
  EXPECT_EQ(Files().size(), 1u);
}

TEST_F(DetailFilesTest, NoDetailsDirectoryKeepsMessagesWhole) {
  const std::string message(300, 'm');
  EXPECT_THAT(Print(WithMessages({message}), ClientOptions(), 0, 0, 400),
              HasSubstr(message));
}

// Three-character names collide within a few hundred files; none may
// replace another's details.
TEST_F(DetailFilesTest, ManyLongMessagesKeepDistinctFiles) {
  std::vector<std::string> messages;
  for (int i = 0; i < 2000; ++i) {
    messages.push_back(fmt::format("{:04} {}", i, std::string(300, 'x')));
  }
  PrintWithDetails(WithMessages(messages));
  std::set<std::string> contents;
  for (const fs::path& file : Files()) contents.insert(ReadFile(file));
  EXPECT_EQ(contents, std::set<std::string>(messages.begin(), messages.end()));
}

TEST_F(LandingStatePrinterTest, FailureIssueMessages) {
  struct Case {
    std::string message;
    std::string shown;
  } cases[] = {
      {"", "l error (details: repo/d.yaml)"},
      {"0123456789", "0123456789 (details: repo/d.yaml)"},
      {std::string(146, 'a'),
       std::string(146, 'a') + " (details: repo/d.yaml)"},
      {std::string(147, 'a'),
       std::string(143, 'a') + "... (details: repo/d.yaml)"},
      // A character across byte 143 is left out whole.
      {std::string(142, 'a') + "ééé",
       std::string(142, 'a') + "... (details: repo/d.yaml)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message.size());
    proto::v1::LandingState message;
    proto::v1::LandingState_FileIssue* issue = message.add_issues();
    issue->set_file("a.py");
    issue->set_message(c.message);
    issue->set_detail_path("/repo/d.yaml");
    issue->set_linter("l");
    issue->set_level(proto::v1::LEVEL_HIGH);
    issue->set_issue_class(proto::v1::ISSUE_CLASS_FAILURE);
    ScopedCwd cwd("/");
    const LandingState state(message);
    PrintContext context;
    context.landing_state = &state;
    // Wide enough that the message is not wrapped.
    ScopedStdout terminal(400);
    const std::string text = PrintLandingState(context, ClientOptions(), 0, 0);
    EXPECT_THAT(text, HasSubstr("failure  " + c.shown + "  l/\n"));
  }
}

TEST_F(LandingStatePrinterTest, BorderAndDecoratorsFrameEveryTable) {
  PrintOptions print_options;
  print_options.border = true;
  const LandingState state = ParseState(R"pb(
    notices { name: "n" message: "a notice" })pb");
  const std::string text =
      Print(state, ClientOptions(), 0, 0, 80, 0, print_options);
  EXPECT_THAT(text, HasSubstr("  NOTICES  \n\n"
                              "╭─────────╮\n"
                              "│ a notice│\n"
                              "╰─────────╯\n\n"));
}

}  // namespace
}  // namespace torvy::cli::lint
