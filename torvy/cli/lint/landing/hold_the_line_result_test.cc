/*
 * Tests the steps that turn lint results and parsed ignore directives into a landing state, at
 * three levels. Small files go through ApplyNoCheck and FilterTorvy to see which directives are
 * reported as unused. Lint contexts built from a config check the key conversion, the path index
 * and the keep predicate. A git repository with a session over it drives FinishIssues in both
 * comparison modes. Linter findings are built by hand, so the expected lines and columns follow
 * from the texts in the tests alone.
 */
#include "torvy/cli/lint/landing/hold_the_line_result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fmt/format.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/landing/issue_steps.h"
#include "torvy/cli/lint/landing/unused_directives.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using source_control::testing::Git;
using source_control::testing::WriteFile;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

// The parser contexts below store its address, so it lives at namespace scope and outlasts them.
const CommentFormat kHash{"hash", "#", ""};

// "code@line:column" of each finding of a factory.
std::vector<std::string> Findings(const LintResultsFactory* factory) {
  std::vector<std::string> out;
  const auto* diagnostics =
      dynamic_cast<const DiagnosticsLintResults::Factory*>(factory);
  // The cast gives null for another kind of factory and also for a null pointer; both return a
  // marker that no expected list contains.
  if (diagnostics == nullptr) return {"<not diagnostics>"};
  for (const Diagnostic& d : diagnostics->diagnostics()) {
    out.push_back(fmt::format("{}@{}:{}", d.diagnostic_name, d.line, d.column));
  }
  return out;
}

// The published "torvy" result of `path`; null when there is none.
const LintResult* TorvyResult(const HtlResults& results,
                              const std::string& path) {
  // Linter and command stay empty because they take no part in finding a key: the key text and the
  // path identify a result.
  auto it = results.find(HtlResultKey{"", "", "torvy", path});
  return it == results.end() ? nullptr : &it->second;
}

// A test parses its files, fills the two path maps, calls Filter() once and then reads the results
// with Published() or TorvyResult().
class FilterTorvyTest : public ::testing::Test {
 protected:
  FilterTorvyTest() {
    context_.linters = {{"flake8", true}, {"eslint", true}, {"pylint", true}};
    context_.comment_formats[kHash.name] = &kHash;
    fs::create_directories(root_.path());
  }

  // Writes the file before parsing, since ApplyNoCheck gets only the path. The returned record is
  // the one inside `nocheck_`, so a test can change its entries before Filter() and inspect them
  // afterwards.
  FileNoCheck& Parse(const std::string& path, const std::string& text) {
    fs::create_directories((root_ / path).path().parent_path());
    // The temporary stream closes at the end of this statement, so the text is on disk when the
    // next line parses it.
    std::ofstream((root_ / path).path(), std::ios::binary) << text;
    return nocheck_.ApplyNoCheck(path, context_).first;
  }

  // Linters named in `rejected` get false from the keep predicate, and every other name gets true.
  void Filter(const absl::flat_hash_set<std::string>& rejected = {}) {
    FilterTorvy(
        results_, nocheck_,
        [&](const std::string& linter) { return !rejected.contains(linter); },
        paths_by_linter_, exact_paths_by_linter_);
  }

  std::vector<std::string> Published(const std::string& path) {
    const LintResult* result = TorvyResult(results_, path);
    // A missing result is told apart from an empty one, which comes back as an empty list.
    if (result == nullptr) return {"<none>"};
    return Findings(result->factory.get());
  }

  // The order of these members matters: `root_` is built from `dir_`, and `nocheck_` from `root_`.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("filter-torvy");
  base::AbsolutePath root_ = base::AbsolutePath(dir_.path()) / "root";
  NoCheckContext context_;
  NoCheck nocheck_{root_};
  HtlResults results_;
  absl::flat_hash_map<std::string, absl::flat_hash_set<std::string>>
      paths_by_linter_;
  // True means a linter's paths count only as the files they name; false means that they may also
  // be directories above a file.
  absl::flat_hash_map<std::string, bool> exact_paths_by_linter_;
};

TEST_F(FilterTorvyTest, ReportsUnusedDirectivesOfCoveringLinters) {
  FileNoCheck& record =
      Parse("a.py",
            "x = 1  # torvy-ignore(flake8/E501)\n"  // unused: reported
            "y = 2  # torvy-ignore(flake8/W291)\n"  // used
            "# torvy-ignore(eslint/no-console)\n"   // eslint never looked
            "z = 3\n"
            "w = 4  # torvy-ignore(pylint)\n");  // rejected by keep
  // Plays the part of a suppressed W291 finding: a used entry must not be reported.
  for (auto& [entry, usage] : record.nochecks()) {
    if (entry.issue == "W291") usage.used = true;
  }
  // No path is listed for eslint, so its directive cannot be judged. Both others cover the file,
  // which leaves the keep predicate as the only reason for pylint's directive to go unreported.
  paths_by_linter_ = {{"flake8", {"a.py"}}, {"pylint", {"a.py"}}};
  exact_paths_by_linter_ = {{"flake8", true}, {"pylint", true}};
  Filter({"pylint"});

  // The column is where the keyword starts: "x = 1" takes columns 1 to 5, two blanks follow, "#"
  // is at 8 and "torvy-ignore" begins at 10.
  EXPECT_THAT(Published("a.py"), ElementsAre("ignore-does-nothing@1:10"));
  const LintResult* result = TorvyResult(results_, "a.py");
  const auto& factory =
      dynamic_cast<const DiagnosticsLintResults::Factory&>(*result->factory);
  const Diagnostic& issue = factory.diagnostics()[0];
  EXPECT_EQ(issue.message,
            "torvy-ignore(flake8/E501) is not suppressing a lint issue");
  EXPECT_EQ(issue.level, Level::kNote);
  EXPECT_EQ(issue.file_path.path.string(), "a.py");
  EXPECT_EQ(factory.base().linter_name, "torvy");
  EXPECT_EQ(factory.file_group_name(), "ALL");
  EXPECT_TRUE(result->exact_paths);
  // The file that holds the directive is the result's only known input.
  EXPECT_THAT(result->known_inputs,
              ElementsAre(std::pair<const std::string, LinterInputType>(
                  "a.py", LinterInputType::kInferredFromDiagnostic)));
  // Coverage is recorded whatever the keep predicate says: pylint is listed although its directive
  // was not reported.
  EXPECT_THAT(record.covering_linters(),
              UnorderedElementsAre("flake8", "pylint"));
  // The record keeps its own copy of the published issues.
  EXPECT_EQ(record.issues_by_line().at(1).size(), 1u);
}

TEST_F(FilterTorvyTest, LabelsNameTheDirectiveKeyword) {
  Parse("a.py",
        "# torvy-ignore-all(flake8)\n"
        "# torvy-ignore-begin(eslint/no-console)\n"
        "x\n"
        "# torvy-ignore-end(eslint/no-console)\n");
  // The exact map stays empty, so "." counts as a directory and covers a.py for both linters.
  paths_by_linter_ = {{"flake8", {"."}}, {"eslint", {"."}}};
  Filter();
  const auto& factory = dynamic_cast<const DiagnosticsLintResults::Factory&>(
      *TorvyResult(results_, "a.py")->factory);
  std::vector<std::string> messages;
  for (const Diagnostic& d : factory.diagnostics()) {
    messages.push_back(d.message);
  }
  // A directive for a whole linter is shown by the linter's name alone, one for a single code as
  // linter/code. The end directive gets no report of its own, so three directives give two
  // messages, in line order.
  EXPECT_THAT(messages,
              ElementsAre("torvy-ignore-all(flake8) is not suppressing a lint "
                          "issue",
                          "torvy-ignore-begin(eslint/no-console) is not "
                          "suppressing a lint issue"));
}

TEST_F(FilterTorvyTest, CoveringTestMatchesWholePathComponents) {
  // A directory covers a file only at a component boundary: "src" covers src/a.py, but neither
  // src_util.py nor lib/src_util.py. "." and the empty path cover the whole tree. With `exact`
  // set, only an equal path covers, so "a" and "." no longer reach a/b.py.
  struct {
    std::string result_path;
    bool exact;
    std::string file;
    bool covers;
  } cases[] = {
      {"src", false, "src/a.py", true},
      {"src", false, "lib/src_util.py", false},
      {"src", false, "src_util.py", false},
      {"lib/src", false, "lib/src/deep/a.py", true},
      {".", false, "any/where.py", true},
      {"", false, "any/where.py", true},
      {"a/b.py", false, "a/b.py", true},
      {"a/b.py", true, "a/b.py", true},
      {"a", true, "a/b.py", false},
      {".", true, "a/b.py", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result_path + " " + c.file);
    // Several cases use a/b.py, and the record collects covering linters, so each case starts with
    // a NoCheck of its own.
    NoCheck nocheck(root_);
    fs::create_directories((root_ / c.file).path().parent_path());
    std::ofstream((root_ / c.file).path()) << "x  # torvy-ignore(flake8/E1)\n";
    FileNoCheck& record = nocheck.ApplyNoCheck(c.file, context_).first;
    HtlResults results;
    FilterTorvy(results, nocheck, [](const std::string&) { return true; },
                {{"flake8", {c.result_path}}}, {{"flake8", c.exact}});
    EXPECT_EQ(record.covering_linters().contains("flake8"), c.covers);
    // A parsed file has a torvy result even when no linter covers it, so the lookup is non-null in
    // both outcomes and only the number of findings differs.
    EXPECT_EQ(Findings(TorvyResult(results, c.file)->factory.get()).size(),
              c.covers ? 1u : 0u);
  }
}

// "src" can cover src/a.py only as a directory. If a missing entry counted as exact, nothing would
// match and the published list would be empty.
TEST_F(FilterTorvyTest, LinterMissingFromTheExactMapIsNotExact) {
  Parse("src/a.py", "x  # torvy-ignore(flake8/E1)\n");
  paths_by_linter_ = {{"flake8", {"src"}}};
  Filter();
  EXPECT_THAT(Published("src/a.py"), ElementsAre("ignore-does-nothing@1:6"));
}

TEST_F(FilterTorvyTest, TorvyDirectivesRemoveMetaIssuesByScope) {
  struct {
    std::string name;
    std::string text;
    std::vector<std::string> remaining;
  } cases[] = {
      {"whole file from its own line on",
       "a  # torvy-ignore(flake8/E1)\n"
       "# torvy-ignore-all(torvy/ignore-does-nothing)\n"
       "b  # torvy-ignore(flake8/E2)\n",
       {"ignore-does-nothing@1:6"}},
      {"preceding line",
       "a  # torvy-ignore(flake8/E1)\n"
       "# torvy-ignore(torvy/ignore-does-nothing)\n"
       "b  # torvy-ignore(flake8/E2)\n",
       // The parser's own finding on line 3 has another code and stays.
       {"ignore-does-nothing@1:6", "ignore-style-inconsistent@3:6"}},
      {"preceding lines stop at the first line with a match",
       "# torvy-ignore(torvy/ignore-does-nothing)\n"
       "# torvy-ignore(flake8/E1)\n"
       "b  # torvy-ignore(flake8/E2)\n",
       {"ignore-does-nothing@3:6", "ignore-style-inconsistent@3:6"}},
      {"end of line",
       "a  # torvy-ignore(flake8/E1)\n"
       "b  # torvy-ignore(flake8/E2,torvy/ignore-does-nothing)\n",
       {"ignore-does-nothing@1:6"}},
      {"block",
       "# torvy-ignore-begin(torvy)\n"
       "a  # torvy-ignore(flake8/E1)\n"
       "# torvy-ignore-end(torvy)\n"
       "b  # torvy-ignore(flake8/E2)\n",
       {"ignore-does-nothing@4:6"}},
      {"other code stays",
       "a  # torvy-ignore(flake8/E1,torvy/ignore-unknown-linter)\n",
       {"ignore-does-nothing@1:6"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases rewrite the same a.py, so a new NoCheck makes sure that the record comes from this
    // text and not from the previous one.
    NoCheck nocheck(root_);
    std::ofstream((root_ / "a.py").path(), std::ios::trunc) << c.text;
    FileNoCheck& record = nocheck.ApplyNoCheck("a.py", context_).first;
    HtlResults results;
    // Only flake8 is listed as having looked at the file; torvy directives take effect without a
    // path entry of their own.
    FilterTorvy(results, nocheck, [](const std::string&) { return true; },
                {{"flake8", {"a.py"}}}, {{"flake8", true}});
    EXPECT_THAT(Findings(TorvyResult(results, "a.py")->factory.get()),
                UnorderedElementsAreArray(c.remaining));
    // A torvy entry that removed something is marked used.
    for (const auto& [entry, usage] : record.nochecks()) {
      if (entry.linter == "torvy") {
        // The expectation hangs on the case's name, as does the check below, so renaming a case
        // changes what is tested. In "other code stays" the torvy entry names a code that no
        // finding has, so it remains unused.
        EXPECT_EQ(usage.used, c.name != "other code stays") << entry.issue;
      }
      // The stacked directive reaches both following lines, so the kept
      // report on line 3 shows that the removal stopped.
      if (c.name.starts_with("preceding lines") && entry.linter == "torvy") {
        EXPECT_EQ(entry.begin_line, 2u);
        EXPECT_EQ(entry.end_line, 4u);
      }
    }
  }
}

TEST_F(FilterTorvyTest, PublishesEveryParsedFileAndKeepsExistingEntries) {
  Parse("clean.py", "x = 1\n");
  Parse("kept.py", "x  # torvy-ignore(flake8/E1)\n");
  paths_by_linter_ = {{"flake8", {"."}}};
  // False serves as a marker here: a result that FilterTorvy builds itself has exact_paths true,
  // so finding false afterwards proves that this entry was not replaced.
  LintResult existing;
  existing.exact_paths = false;
  results_.emplace(HtlResultKey{"torvy", "unspecified", "torvy", "kept.py"},
                   existing);
  Filter();
  // A file without meta issues still gets its (empty) result.
  EXPECT_THAT(Published("clean.py"), IsEmpty());
  EXPECT_FALSE(TorvyResult(results_, "kept.py")->exact_paths);
  // A file no result referred to was never parsed: nothing at all.
  EXPECT_EQ(TorvyResult(results_, "other.py"), nullptr);
  // One entry is the new result of clean.py, the other the existing one of kept.py.
  EXPECT_EQ(results_.size(), 2u);
}

// Lint contexts with the default plugin's linters and one on a runtime.
class HtlContextTest : public testing::LintContextTest {
 protected:
  // nodey has two commands, so that results of one linter can differ by command, and a runtime, so
  // that a linter can be rejected through its runtime's name. flake8 and shellcheck serve as
  // linters that the node runtime does not affect.
  HtlContextTest() {
    WriteConfig(
        "downloads:\n"
        "  - name: node-dl\n"
        "    downloads: [{url: 'https://example.invalid/node-${version}'}]\n"
        "runtimes:\n"
        "  definitions:\n"
        "    - {type: node, download: node-dl, version: 18.0.0, enabled: "
        "true, system_version: ignored}\n"
        "lint:\n"
        "  definitions:\n"
        "    - name: nodey\n"
        "      files: [python]\n"
        "      runtime: node\n"
        "      commands:\n"
        "        - {name: lint, output: pass_fail, run: x, success_codes: [0, "
        "1]}\n"
        "        - {name: more, output: pass_fail, run: y, success_codes: [0, "
        "1]}\n"
        "  enabled: [flake8, shellcheck, nodey]\n");
  }

  // `first_value` does not count towards a query's identity; it lets a test build two queries that
  // differ and still compare equal.
  static LinterQueryResult Query(const Linter* linter, const std::string& path,
                                 uint64_t first_value = 0) {
    LinterQueryResult query;
    query.linter = linter;
    query.path = path;
    query.first_value = first_value;
    return query;
  }
};

TEST_F(HtlContextTest, ConvertsAndIndexesResults) {
  auto context = Build();
  const Linter* flake8 = Find(*context, "flake8");
  const Linter* nodey = Find(*context, "nodey", "lint");
  const Linter* nodey_more = Find(*context, "nodey", "more");
  // The conversion reads each query's linter, so a failed lookup has to end the test here.
  ASSERT_TRUE(flake8 && nodey && nodey_more);
  auto result = [](const LinterQueryResult& query, bool exact) {
    LintResult r;
    r.query = query;
    r.exact_paths = exact;
    return r;
  };
  QueryResults queries;
  queries.emplace(Query(flake8, "a.py"), result(Query(flake8, "a.py"), true));
  queries.emplace(Query(flake8, "b.py"), result(Query(flake8, "b.py"), true));
  queries.emplace(Query(nodey, "a.py"), result(Query(nodey, "a.py"), true));
  // The one inexact result: its path is a directory, and it comes from nodey's second command.
  queries.emplace(Query(nodey_more, "src"),
                  result(Query(nodey_more, "src"), false));
  HtlResults converted = ToHtlResults(queries);
  ASSERT_EQ(converted.size(), 4u);
  // The key text joins linter and command, which keeps nodey's two commands apart. The lookup
  // leaves the first two fields empty, yet the stored key has them filled in, as the next checks
  // show.
  auto it = converted.find(HtlResultKey{"", "", "nodey:more", "src"});
  ASSERT_NE(it, converted.end());
  EXPECT_EQ(it->first.linter, "nodey");
  EXPECT_EQ(it->first.command, "more");

  LinterPathIndex index = IndexResultPaths(converted);
  EXPECT_THAT(index.paths_by_linter["flake8"],
              UnorderedElementsAre("a.py", "b.py"));
  // The index goes by linter name alone, so the paths of the commands "lint" and "more" end up in
  // one set.
  EXPECT_THAT(index.paths_by_linter["nodey"],
              UnorderedElementsAre("a.py", "src"));
  EXPECT_TRUE(index.exact_paths_by_linter["flake8"]);
  // One inexact result makes the whole linter inexact.
  EXPECT_FALSE(index.exact_paths_by_linter["nodey"]);
}

TEST_F(HtlContextTest, QueriesOfOneIdentityKeepTheFirst) {
  auto context = Build();
  const Linter* flake8 = Find(*context, "flake8");
  QueryResults queries;
  LintResult one;
  one.exact_paths = true;
  // This query and the next differ only in `first_value`, 1 against 2.
  queries.emplace(Query(flake8, "a.py", 1), one);
  // Equal identity: the map itself keeps one of them.
  EXPECT_FALSE(queries.emplace(Query(flake8, "a.py", 2), LintResult{}).second);
  EXPECT_EQ(ToHtlResults(queries).size(), 1u);
}

TEST_F(HtlContextTest, KeepRejectsUnsupportedAndUnselectedLinters) {
  auto context = Build();
  std::shared_ptr<const LintContext> shared = std::move(context);
  const Linter* nodey = Find(*shared, "nodey");
  ASSERT_NE(nodey, nullptr);
  // The cases with "node" below mean something only if nodey really resolved to a runtime.
  ASSERT_NE(nodey->resolved_runtime(), nullptr);
  // A name in `unsupported` may be a linter's or a runtime's. A runtime's name rejects just the
  // linters that run on it: "node" rejects nodey and leaves flake8 alone. "torvy" is kept even
  // when it is listed itself.
  struct {
    std::string name;
    absl::flat_hash_set<std::string> unsupported;
    std::string linter;
    bool keep;
  } cases[] = {
      {"plain", {}, "flake8", true},
      {"torvy always", {"torvy"}, "torvy", true},
      {"linter unsupported", {"flake8"}, "flake8", false},
      {"other linter unsupported", {"shellcheck"}, "flake8", true},
      {"runtime unsupported", {"node"}, "nodey", false},
      {"runtime of another linter", {"node"}, "flake8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(KeepNoCheckDiagnostic(shared, c.unsupported)(c.linter), c.keep);
  }
  // A name that the context does not know throws when the predicate is called; it is not treated
  // as a rejected linter.
  EXPECT_THROW(KeepNoCheckDiagnostic(shared, {})("nosuch"), base::GslException);
}

TEST_F(HtlContextTest, KeepRejectsLintersOutsideTheFilter) {
  std::shared_ptr<const LintContext> context = Build("flake8");
  EXPECT_TRUE(KeepNoCheckDiagnostic(context, {})("flake8"));
  // The config enables shellcheck, so the context knows the name and the filter alone causes the
  // rejection.
  EXPECT_FALSE(KeepNoCheckDiagnostic(context, {})("shellcheck"));
}

// A git repository on "main" with a change on the branch "topic", and a
// session over its working tree.
class ComputeHtlResultTest : public ::testing::Test {
 protected:
  ComputeHtlResultTest() {
    // The cache and home directories point into the temporary directory, so the tests do not
    // depend on the developer's own.
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").string());
    env_.Set("TORVY_PLUGINS_CACHE", std::nullopt);
    env_.Set("HOME", (dir_.path() / "home").string());
    env_.Set("XDG_CACHE_HOME", std::nullopt);
    env_.Set("XDG_CONFIG_HOME", std::nullopt);
    fs::create_directories(repo_ / ".torvy");
    Git(repo_, {"init", "-q", "-b", "main"});
    // Keeps everything in .torvy out of git except the config, which the `add -A` below has to
    // commit.
    WriteFile(repo_ / ".gitignore", ".torvy/*\n!.torvy/torvy.yaml\n");
    WriteFile(repo_ / ".torvy" / "torvy.yaml",
              "version: 0.1\nlint:\n  enabled: [flake8]\n");
    WriteFile(repo_ / "a.py", "import os\nx = 1\n");
    Git(repo_, {"add", "-A"});
    Git(repo_, {"commit", "-q", "-m", "first"});
    // The topic branch starts at main's only commit, and the edit below stays uncommitted, so the
    // difference exists in the working tree alone.
    Git(repo_, {"checkout", "-q", "-b", "topic"});
    // The upstream's line 2 moves to line 3; an unused directive on line 1.
    WriteFile(repo_ / "a.py",
              "import sys  # torvy-ignore(flake8/E999)\nimport os\nx = 1\n");
  }

  // The fixture owns the AppContext, so it outlives a session held by the test body. A second call
  // would destroy the first session's AppContext, hence one session per test.
  std::shared_ptr<SessionContext> Start(SessionOptions options) {
    app_ = std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
    return std::make_shared<SessionContext>(*app_, std::move(options));
  }

  struct Run {
    // Holds the result of the mode that ran last, which is kLine.
    HoldTheLineResult result;
    std::vector<std::string> issues;  // "class:linter:code@line"
  };

  // Results as a run would collect them: F401 on the import of os on both
  // sides, and the directives of a.py parsed on each side.
  Run Compute(const std::shared_ptr<SessionContext>& session,
              bool has_task_failures, bool skip_ignore_step,
              std::deque<LandingState::Notice> notices = {}) {
    const Linter* flake8 = nullptr;
    for (const auto& [name, linter] : session->GetLintContext()->linters()) {
      if (name == "flake8") flake8 = linter.get();
    }
    EXPECT_NE(flake8, nullptr);
    // Builds the finding by hand; only `line` differs between the two sides, so the comparison has
    // to match them by content and not by position.
    auto make = [&](uint64_t line) {
      Diagnostic d;
      d.line = line;
      d.column = 1;
      d.diagnostic_name = "F401";
      d.message = "'os' imported but unused";
      d.file_path = DiagnosticPath{false, "a.py"};
      ResultsBase base;
      base.linter_name = "flake8";
      LintResult r;
      r.query.linter = flake8;
      r.query.path = "a.py";
      r.exact_paths = true;
      r.factory = std::make_shared<DiagnosticsLintResults::Factory>(
          base, "file", std::vector<Diagnostic>{d});
      return r;
    };
    LinterQueryResult query;
    query.linter = flake8;
    query.path = "a.py";
    QueryResults current{{query, make(2)}};
    QueryResults upstream{{query, make(1)}};
    NoCheckContext nocheck_context;
    nocheck_context.linters = {{"flake8", true}};
    nocheck_context.comment_formats[kHash.name] = &kHash;
    NoCheck current_nocheck(session->root_);
    current_nocheck.ApplyNoCheck("a.py", nocheck_context);
    // Without an upstream there is no shadow tree, and both records are parsed from the working
    // tree.
    const base::AbsolutePath upstream_root =
        session->upstream_info_ ? session->upstream_info_->shadow_root
                                : session->root_;
    NoCheck upstream_nocheck(upstream_root);
    upstream_nocheck.ApplyNoCheck("a.py", nocheck_context);

    Run run;
    // kWord has to come first: its issues are stored and the kLine pass is checked against them.
    // The other way round, kLine would be compared with an empty list.
    for (HoldTheLineMode mode :
         {HoldTheLineMode::kWord, HoldTheLineMode::kLine}) {
      // Filtering writes coverage and usage into the records, so each mode gets fresh copies and
      // the second pass does not see marks left by the first.
      NoCheck current_copy = current_nocheck;
      NoCheck upstream_copy = upstream_nocheck;
      run.result =
          FinishIssues(session, current, upstream, current_copy, upstream_copy,
                       mode, notices, has_task_failures, skip_ignore_step);
      std::vector<std::string> issues;
      for (const auto& issue : run.result.landing_state.issues) {
        issues.push_back(fmt::format("{}:{}:{}@{}",
                                     static_cast<int>(issue.issue_class),
                                     issue.linter, issue.code, issue.line));
      }
      // Sorting the texts makes the expected lists independent of the order of issues. The class
      // digit leads: 0 is unspecified, 1 new and 2 existing.
      std::sort(issues.begin(), issues.end());
      if (mode == HoldTheLineMode::kWord) {
        run.issues = issues;
      } else {
        EXPECT_EQ(issues, run.issues) << "line and word mode differ";
      }
    }
    return run;
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("htl-result-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
  std::unique_ptr<context::AppContext> app_;
};

TEST_F(ComputeHtlResultTest, ComparesWithTheUpstreamAndReportsDirectives) {
  // The directive names E999, while the only flake8 finding is F401, so it suppresses nothing.
  auto session = Start({});
  ASSERT_TRUE(session->upstream_info_.has_value());
  Run run = Compute(session, false, false);
  EXPECT_TRUE(run.result.landing_state.compare_to_upstream);
  // The moved import stays existing; the unused directive is new.
  EXPECT_THAT(run.issues,
              ElementsAre("1:torvy:ignore-does-nothing@1", "2:flake8:F401@2"));
}

TEST_F(ComputeHtlResultTest, NoDirectiveReportsWhenTheRunCannotVouchForThem) {
  auto session = Start({});
  // A failed task, the streaming call, and a linter whose runtime or name
  // a notice marks unsupported.
  EXPECT_THAT(Compute(session, true, false).issues,
              ElementsAre("2:flake8:F401@2"));
  EXPECT_THAT(Compute(session, false, true).issues,
              ElementsAre("2:flake8:F401@2"));
  // The last field of the notice marks flake8 as unsupported, which drops the report about its
  // directive but keeps its finding.
  EXPECT_THAT(Compute(session, false, false,
                      {LandingState::Notice{"flake8", "not here", true}})
                  .issues,
              ElementsAre("2:flake8:F401@2"));
  // The same linter with the flag off: a notice alone does not silence the directive report.
  EXPECT_THAT(Compute(session, false, false,
                      {LandingState::Notice{"flake8", "fine", false}})
                  .issues,
              ElementsAre("1:torvy:ignore-does-nothing@1", "2:flake8:F401@2"));
}

TEST_F(ComputeHtlResultTest, UploadingSessionGetsNoTorvyResults) {
  // The maker is needed while the session is built, so it is set before Start().
  SetCheckRunTargetMaker([](const UploadOptions& upload, context::AppContext&,
                            source_control::SourceControl&) {
    return CheckRunTarget{.api_token = upload.api_token,
                          .replace = true,
                          .commit_hash = "0",
                          .repo_id = "repo"};
  });
  SessionOptions options;
  options.upload_options.emplace();
  options.upload_options->api_token = "token";
  auto session = Start(options);
  // Takes the maker away again as soon as the session exists, so that it does not reach other
  // tests.
  SetCheckRunTargetMaker(nullptr);
  // The finding is still compared and stays existing; only the report on the unused directive is
  // absent.
  EXPECT_THAT(Compute(session, false, false).issues,
              ElementsAre("2:flake8:F401@2"));
}

TEST_F(ComputeHtlResultTest, WithoutUpstreamEverythingIsUnspecified) {
  SessionOptions options;
  options.skip_upstream = true;
  auto session = Start(options);
  ASSERT_FALSE(session->upstream_info_.has_value());
  Run run = Compute(session, false, false);
  EXPECT_FALSE(run.result.landing_state.compare_to_upstream);
  EXPECT_THAT(run.result.existing_diagnostics, IsEmpty());
  EXPECT_THAT(run.issues,
              ElementsAre("0:flake8:F401@2", "0:torvy:ignore-does-nothing@1"));
}

}  // namespace
}  // namespace torvy::cli::lint
