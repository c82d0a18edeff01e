/*
 * Checks GetLintersFor against a real git repository in a scratch directory, from the way files
 * are matched to linters to the state bits, filters and seen set. The fixture's constructor sets
 * up the repository and a shared configuration; a test then writes its files, builds a context
 * with Context() and queries it. Show() turns results into one line of text each, so that most
 * expectations are plain lists of lines. RecordingGit sits between the context and git and notes
 * each ignore and LFS question, which lets tests check what was asked as well as what came back.
 * Tests that change the configuration do so before they build the context.
 */
#include "torvy/cli/lint/context/linter_query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/source_control/git_source_control.h"

namespace torvy::cli::lint {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

namespace fs = std::filesystem;

// Each file type stands for one way to match: script by name or interpreter line, conf by
// extension plus top-level YAML keys, text by extension or path pattern, odd by extension or zsh
// line. The linters add one special case each: dir targets the parent directory, big takes LFS
// files, old is deprecated, off is defined but not enabled, and bad has a target template that
// cannot be resolved. The expected lines below depend on these names and limits, so a change here
// reaches many tests.
constexpr char kQueryConfig[] = R"(lint:
  files:
    - {name: script, filenames: [Makefile], shebangs: [sh]}
    - {name: conf, extensions: [conf], required_yaml_keys: [a, b]}
    - {name: text, extensions: [txt], regexes: ['^notes/[a-z]+$']}
    - {name: odd, extensions: [odd], shebangs: [zsh]}
  definitions:
    - name: sh
      files: [shell]
      commands:
        - {name: lint, output: pass_fail, run: s, success_codes: [0, 1]}
    - name: mk
      files: [script]
      commands:
        - {name: lint, output: pass_fail, run: m, success_codes: [0, 1]}
    - name: dir
      files: [python]
      commands:
        - {name: lint, output: pass_fail, run: d, success_codes: [0, 1], target: "${parent}"}
    - name: cf
      files: [conf]
      commands:
        - {name: lint, output: pass_fail, run: c, success_codes: [0, 1]}
    - name: tx
      files: [text]
      commands:
        - {name: lint, output: pass_fail, run: t, success_codes: [0, 1], is_security: true}
        - {name: style, output: pass_fail, run: t, success_codes: [0, 1], run_when: [ci], allow_empty_files: false, max_file_size: 4}
    - name: big
      files: [text]
      include_lfs: true
      commands:
        - {name: lint, output: pass_fail, run: b, success_codes: [0, 1]}
    - name: old
      files: [text]
      deprecated: use tx
      commands:
        - {name: lint, output: pass_fail, run: o, success_codes: [0, 1]}
    - name: off
      files: [text]
      commands:
        - {name: lint, output: pass_fail, run: f, success_codes: [0, 1]}
    - name: bad
      files: [odd]
      commands:
        - {name: lint, output: pass_fail, run: x, success_codes: [0, 1], target: "${bogus}"}
  enabled: [sh, mk, dir, cf, tx, big, bad]
  ignore:
    - {linters: [sh], paths: [vendor, "!vendor/keep"]}
)";

// Records what the query asks source control.
class RecordingGit : public source_control::GitSourceControl {
 public:
  using GitSourceControl::GitSourceControl;
  using GitSourceControl::IsIgnored;
  // Records before it forwards, so a question is noted whatever git answers. The using-declaration
  // above keeps the base's other IsIgnored overloads visible, which this override would otherwise
  // hide.
  bool IsIgnored(const base::RelativePath& path) override {
    asked.push_back("ignored " + path.string());
    return GitSourceControl::IsIgnored(path);
  }
  bool IsLfsFile(const base::RelativePath& path) override {
    asked.push_back("lfs " + path.string());
    return GitSourceControl::IsLfsFile(path);
  }
  // One entry per call, in call order, as "ignored PATH" or "lfs PATH". Tests either look for
  // single entries or sort them first, so they do not depend on the order of the questions.
  std::vector<std::string> asked;
};

// Gives each test its own repository and keeps the last context made, with the git object that the
// context asks.
class QueryTest : public testing::LintContextTest {
 protected:
  QueryTest() {
    Git("init -q");
    // As git-lfs sets itself up: without a configured filter git stores a
    // file the attributes give to LFS as it is.
    Git("config filter.lfs.clean 'git-lfs clean -- %f'");
    Git("config filter.lfs.process 'git-lfs filter-process'");
    fs::create_directories(repo_ / "vendor" / "keep");
    WriteConfig(kQueryConfig);
  }

  // Returns void because ASSERT_EQ needs it. A failed command ends only this function and a
  // calling test body runs on, but a failure in the fixture's constructor keeps gtest from running
  // the test. Git's output is thrown away, so the message shows just the command.
  void Git(const std::string& args) {
    const std::string command =
        "git -C '" + repo_.string() + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  // Replaces any earlier content. Binary mode keeps the byte count exact, which the size tests
  // rely on: "1234" is 4 bytes on disk. The temporary stream closes at the end of its statement,
  // so the text is there for the next call.
  void Write(const std::string& path, const std::string& text) {
    fs::create_directories((repo_ / path).parent_path());
    std::ofstream(repo_ / path, std::ios::binary) << text;
  }

  // Replaces both git_ and context_, so a reference from an earlier call is no longer valid and
  // `asked` starts empty again. Loops over cases call it once per case for that reason.
  LintContext& Context(std::optional<std::string> filter = std::nullopt) {
    git_ = std::make_shared<RecordingGit>(repo_.string());
    context_ = std::make_unique<LintContext>(
        App(), App().GetTorvyContext(), Lint(), git_, SessionType::kCli,
        std::move(filter), false, std::vector<std::string>{});
    return *context_;
  }

  // The usual choice of a local run. enabled_only leaves out off and the linters the configuration
  // does not enable, such as codespell; the session type leaves out tx:style, which runs only in
  // ci.
  static LinterQueryOptions Cli() {
    return {.enabled_only = true, .session_type = SessionType::kCli};
  }

  // "linter:command path num_files state group" per result, plus " dir"
  // when the target is no regular file.
  static std::vector<std::string> Show(
      const std::vector<LinterQueryResult>& results) {
    std::vector<std::string> out;
    for (const LinterQueryResult& r : results) {
      out.push_back(fmt::format(
          "{} {} {} {} {}{}", r.KeyText(), r.path.string(), r.num_files,
          r.linter_applies_state, r.file_group_name, r.is_file ? "" : " dir"));
      // Checked here so that every test that uses Show() also proves the file query leaves these
      // two at zero. EXPECT rather than ASSERT, as the function returns a value.
      EXPECT_EQ(r.first_value, 0u);
      EXPECT_EQ(r.second_value, 0u);
    }
    return out;
  }

  // Shared with the context, so a test can read `asked` after a query. Null until Context() is
  // called.
  std::shared_ptr<RecordingGit> git_;
  std::unique_ptr<LintContext> context_;
};

TEST_F(QueryTest, MatchRoutesAndOrder) {
  Write("run.sh", "#!/bin/sh\necho\n");
  Write("Makefile", "#!/bin/sh\nall:\n");
  Write("pkg/a.py", "x = 1\n");
  Write("pkg/b.py", "y = 2\n");
  Write("notes/todo", "plain\n");
  Write("notes/Todo", "plain\n");
  LintContext& context = Context();
  LinterQueryOptions options = Cli();
  options.skip_file_checks = true;
  base::LogCapture log;
  EXPECT_THAT(
      Show(context.GetLintersFor({"run.sh", "pkg/b.py", "Makefile", "pkg/a.py",
                                  "notes/todo", "notes/Todo", "missing"},
                                 options)),
      ElementsAre(
          // Reached by name and by interpreter line: counted twice, once
          // reported. The interpreter line also makes it a shell file.
          "mk:lint Makefile 2 1 script", "sh:lint Makefile 1 1 shell",
          "big:lint notes/todo 1 1 text", "tx:lint notes/todo 1 1 text",
          // Both files lead to their directory.
          "dir:lint pkg 2 1 python",
          // Only by extension: the interpreter line is not read.
          "sh:lint run.sh 1 1 shell"));
  // A missing file is passed over in silence.
  EXPECT_THAT(log.text(), Not(HasSubstr("Could not read")));
}

// The zsh line makes tool an odd file, whose linter has the unresolvable target "${bogus}". As the
// type was found by reading the file, the error is logged and the file passed over, and script
// still gets its linters. TargetTemplateErrorsReachTheCaller shows the other outcome, for a match
// by extension.
TEST_F(QueryTest, ShebangTargetFailureIsLoggedAndSkipped) {
  Write("tool", "#!/bin/zsh\n");
  Write("script", "#!/bin/sh\n");
  LintContext& context = Context();
  LinterQueryOptions options = Cli();
  options.skip_file_checks = true;
  base::LogCapture log;
  EXPECT_THAT(
      Show(context.GetLintersFor({"tool", "script"}, options)),
      ElementsAre("mk:lint script 1 1 script", "sh:lint script 1 1 shell"));
  EXPECT_THAT(log.text(),
              HasSubstr("debug GetLintersFor Could not read tool and "
                        "skipping: "));
}

TEST_F(QueryTest, AnotherTreeIsReadInPlaceOfTheRoot) {
  // The work tree lacks the script and has the file without its keys; the
  // checked tree has both as they are to be typed.
  Write("keys.conf", "a: 1\n");
  // Beside the repository, not in it, so nothing in the work tree can supply these files.
  const fs::path tree = repo_.parent_path() / "checked";
  fs::create_directories(tree);
  std::ofstream(tree / "tool", std::ios::binary) << "#!/bin/sh\necho\n";
  std::ofstream(tree / "keys.conf", std::ios::binary) << "a: 1\nb: 2\n";
  LintContext& context = Context();
  const std::vector<base::RelativePath> files = {"tool", "keys.conf"};
  // Neither file matches yet: tool does not exist under the default root, and keys.conf there
  // lacks the key b.
  EXPECT_THAT(context.GetLintersFor(files, Cli()), IsEmpty());
  LinterQueryOptions options = Cli();
  // Options hold only a pointer to the root, so the path needs a named variable that lives through
  // the query.
  const base::AbsolutePath root(tree);
  options.root = &root;
  EXPECT_THAT(Show(context.GetLintersFor(files, options)),
              ElementsAre("cf:lint keys.conf 1 1 conf",
                          "mk:lint tool 1 1 script", "sh:lint tool 1 1 shell"));
}

TEST_F(QueryTest, UnreadableFileIsLoggedAndSkipped) {
  // Permission bits do not stop root from reading, so the failure this test needs would not
  // happen.
  if (geteuid() == 0) GTEST_SKIP() << "root reads every file";
  // The name has no extension, so the file can be typed only by its interpreter line and has to be
  // opened. Unlike a missing file, one that cannot be opened is logged.
  Write("locked", "#!/bin/sh\n");
  fs::permissions(repo_ / "locked", fs::perms::none);
  LintContext& context = Context();
  base::LogCapture log;
  EXPECT_THAT(context.GetLintersFor({"locked"}, Cli()), IsEmpty());
  EXPECT_THAT(log.text(), HasSubstr("Could not read locked and skipping"));
}

// The keys must be present at the top level of a mapping; their values do not matter, so "a:" with
// nothing after it counts. Broken, empty or non-mapping documents are no match and no error. The
// two deep cases do have both keys at the top, but their nesting, 200,000 brackets or 1,500 block
// levels, makes them no match as well.
TEST_F(QueryTest, RequiredYamlKeys) {
  struct Case {
    std::string name;
    std::string text;
    bool matches;
  } cases[] = {
      {"both.conf", "a: 1\nb: {c: 2}\nd: 3\n", true},
      {"null_value.conf", "a:\nb:\n", true},
      {"only_a.conf", "a: 1\nc: 2\n", false},
      {"nested.conf", "x:\n  a: 1\n  b: 2\n", false},
      {"sequence.conf", "- a\n- b\n", false},
      {"syntax.conf", "a: [1\nb: 2\n", false},
      {"empty.conf", "", false},
      {"deep_flow.conf",
       "a: 1\nb: " + std::string(200000, '[') + std::string(200000, ']') + "\n",
       false},
      {"deep_block.conf",
       "a: 1\nb:\n" +
           [] {
             // Line i is indented by i spaces, so every "- " opens a sequence inside the one
             // before it.
             std::string text;
             for (int i = 0; i < 1500; ++i)
               text += std::string(i, ' ') + "- \n";
             return text;
           }(),
       false},
  };
  std::vector<base::RelativePath> files;
  std::vector<std::string> expected;
  for (const Case& c : cases) {
    Write(c.name, c.text);
    files.emplace_back(c.name);
    if (c.matches) expected.push_back("cf:lint " + c.name + " 1 1 conf");
  }
  // Results come ordered by path, so the comparison skips the 8 characters of "cf:lint ". This
  // keeps the expectation right when cases are added in any order.
  std::sort(expected.begin(), expected.end(),
            [](auto& a, auto& b) { return a.substr(8) < b.substr(8); });
  LintContext& context = Context();
  EXPECT_EQ(Show(context.GetLintersFor(files, Cli())), expected);
}

// The first file is 111 bytes, over the limit of 50, and gets no result although it has both keys.
// File checks are skipped and exclude_too_large is unset, so it is the matching that rejects it,
// not a state bit. Cut to 10 bytes it matches, on the same context, so the first outcome must not
// be remembered.
TEST_F(QueryTest, LargerThanMaxFileSizeIsNoYamlCandidate) {
  Write("big.conf", "a: 1\nb: 2\n" + std::string(100, '#') + "\n");
  // A copy, so the limit applies to this test's context alone. Context() would build from the
  // unchanged configuration, hence the context made by hand below.
  proto::v1::LintConfig lint = Lint();
  for (auto& definition : *lint.mutable_definitions()) {
    if (definition.name() == "cf") {
      definition.mutable_commands(0)->set_max_file_size(50);
    }
  }
  LintContext context(App(), App().GetTorvyContext(), lint, nullptr,
                      SessionType::kCli, std::nullopt, false, {});
  LinterQueryOptions options = Cli();
  options.skip_file_checks = true;
  EXPECT_THAT(context.GetLintersFor({"big.conf"}, options), IsEmpty());
  Write("big.conf", "a: 1\nb: 2\n");
  EXPECT_EQ(context.GetLintersFor({"big.conf"}, options).size(), 1u);
}

// The state field of a line of Show().
int State(const std::string& line) {
  // The state is the fourth word: "tx:style five.txt 1 33 text" gives 33. This holds only while
  // paths have no spaces.
  std::istringstream words(line);
  std::string word;
  for (int i = 0; i < 4; ++i) words >> word;
  return std::stoi(word);
}

// States are sums of bits, and kApplies stays set beside the reasons against linting. For
// tx:style, empty.txt is 1 + 16 = 17, five.txt at 5 bytes is 1 + 32 = 33, and store.bin.txt, 13
// bytes and in LFS, is 1 + 8 + 32 = 41. big:lint has 1 for store.bin.txt because it includes LFS
// files. gen.sh is 1 + 4, vendor/a.sh 1 + 2, and vendor/keep/b.sh is taken back in by the "!"
// rule.
TEST_F(QueryTest, StateBitsAndOptions) {
  Write(".gitignore", "gen.sh\n");
  Write(".gitattributes", "*.bin.txt filter=lfs diff=lfs merge=lfs -text\n");
  Write("gen.sh", "echo\n");
  Write("vendor/a.sh", "echo\n");
  Write("vendor/keep/b.sh", "echo\n");
  Write("store.bin.txt", "oid sha256:0\n");
  Write("empty.txt", "");
  Write("four.txt", "1234");
  Write("five.txt", "12345");
  const std::vector<base::RelativePath> files = {
      "gen.sh",    "vendor/a.sh", "vendor/keep/b.sh", "store.bin.txt",
      "empty.txt", "four.txt",    "five.txt"};

  // In CI the style command runs too: no empty files, at most 4 bytes.
  const std::vector<std::string> all = {
      "big:lint empty.txt 1 1 text",       "tx:lint empty.txt 1 1 text",
      "tx:style empty.txt 1 17 text",      "big:lint five.txt 1 1 text",
      "tx:lint five.txt 1 1 text",         "tx:style five.txt 1 33 text",
      "big:lint four.txt 1 1 text",        "tx:lint four.txt 1 1 text",
      "tx:style four.txt 1 1 text",        "sh:lint gen.sh 1 5 shell",
      "big:lint store.bin.txt 1 1 text",   "tx:lint store.bin.txt 1 9 text",
      "tx:style store.bin.txt 1 41 text",  "sh:lint vendor/a.sh 1 3 shell",
      "sh:lint vendor/keep/b.sh 1 1 shell"};
  struct Case {
    std::string name;
    bool LinterQueryOptions::*flag;
    int bit;
  } cases[] = {
      {"none", nullptr, 0},
      {"exclude_ignored", &LinterQueryOptions::exclude_ignored,
       kIgnoredByConfig},
      {"exclude_git_ignored", &LinterQueryOptions::exclude_git_ignored,
       kIgnoredByGit},
      {"exclude_lfs", &LinterQueryOptions::exclude_lfs, kLfsFile},
      {"exclude_empty", &LinterQueryOptions::exclude_empty, kEmptyFile},
      {"exclude_too_large", &LinterQueryOptions::exclude_too_large, kTooLarge},
  };
  LintContext& context = Context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LinterQueryOptions options{.enabled_only = true,
                               .session_type = SessionType::kCi};
    if (c.flag) options.*c.flag = true;
    std::vector<std::string> expected;
    for (const std::string& line : all) {
      // One matching bit is enough to drop a line: state 41 goes under exclude_lfs and also under
      // exclude_too_large. The "none" case has bit 0 and keeps everything.
      if ((State(line) & c.bit) == 0) expected.push_back(line);
    }
    EXPECT_EQ(Show(context.GetLintersFor(files, options)), expected);
  }
  // The file checks skipped: only the configuration's ignore rules remain.
  LinterQueryOptions options{.skip_file_checks = true,
                             .enabled_only = true,
                             .session_type = SessionType::kCi};
  // The queries in the loop used the same git object, so their questions must go before the next
  // check.
  git_->asked.clear();
  std::vector<std::string> shown = Show(context.GetLintersFor(files, options));
  EXPECT_THAT(git_->asked, IsEmpty());
  // With no exclude flag set nothing is dropped, so positions are those in `all`. gen.sh falls
  // from 5 to 1 and five.txt from 33 to 1, while vendor/a.sh keeps its 3.
  EXPECT_EQ(shown[9], "sh:lint gen.sh 1 1 shell");
  EXPECT_EQ(shown[13], "sh:lint vendor/a.sh 1 3 shell");
  EXPECT_EQ(shown[5], "tx:style five.txt 1 1 text");
}

// LFS is asked about once per directory whose attribute files can set a
// filter, wherever git reads them from; the others hold no LFS file.
TEST_F(QueryTest, LfsFilesAreFoundWhereverAFilterIsSet) {
  Write("top.txt", "1\n");
  Write("sub/a.txt", "2\n");
  Write("sub/deep/b.txt", "3\n");
  const std::vector<base::RelativePath> files = {"top.txt", "sub/a.txt",
                                                 "sub/deep/b.txt"};
  struct Case {
    std::string name;
    // Attribute files to write: path, text, and whether only the index
    // keeps it.
    std::vector<std::tuple<std::string, std::string, bool>> attributes;
    std::vector<std::string> lfs;
    std::vector<std::string> asked;
  };
  const std::string rule = "*.txt filter=lfs diff=lfs merge=lfs -text\n";
  const std::vector<Case> cases = {
      {"none", {}, {}, {}},
      {"no filter", {{".gitattributes", "*.txt text eol=lf\n", false}}, {}, {}},
      {"in a directory",
       {{"sub/.gitattributes", rule, false}},
       {"sub/a.txt", "sub/deep/b.txt"},
       {"lfs sub/a.txt", "lfs sub/deep/b.txt"}},
      {"in a subdirectory only",
       {{"sub/deep/.gitattributes", rule, false}},
       {"sub/deep/b.txt"},
       {"lfs sub/deep/b.txt"}},
      {"of the repository",
       {{".git/info/attributes", rule, false}},
       {"sub/a.txt", "sub/deep/b.txt", "top.txt"},
       {"lfs sub/a.txt", "lfs sub/deep/b.txt", "lfs top.txt"}},
      {"only in the index",
       {{"sub/.gitattributes", rule, true}},
       {"sub/a.txt", "sub/deep/b.txt"},
       {"lfs sub/a.txt", "lfs sub/deep/b.txt"}},
      {"through a macro",
       {{".gitattributes", "[attr]big filter=lfs\nsub/*.txt big\n", false}},
       {"sub/a.txt"},
       {"lfs sub/a.txt", "lfs sub/deep/b.txt", "lfs top.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [path, text, index_only] : c.attributes) {
      Write(path, text);
      if (index_only) {
        // With the work tree copy removed after staging, git takes the attributes from the index.
        Git("add -f " + path);
        fs::remove(repo_ / path);
      }
    }
    LintContext& context = Context();
    std::vector<std::string> lfs;
    for (const LinterQueryResult& result :
         context.GetLintersFor(files, Cli())) {
      // big includes LFS files and so does not carry the bit; tx:lint gives one line per file.
      if (result.KeyText() == "tx:lint" &&
          (result.linter_applies_state & kLfsFile) != 0) {
        lfs.push_back(result.path.string());
      }
    }
    std::sort(lfs.begin(), lfs.end());
    EXPECT_EQ(lfs, c.lfs);
    std::vector<std::string> asked;
    for (const std::string& question : git_->asked) {
      if (question.starts_with("lfs ")) asked.push_back(question);
    }
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, c.asked);
    for (const auto& [path, text, index_only] : c.attributes) {
      // Undoes the case, or its rules would apply to the next one. --ignore-unmatch makes git
      // succeed for files that were never staged, and fs::remove accepts a file that is already
      // gone.
      Git("rm -q -f --cached --ignore-unmatch " + path);
      fs::remove(repo_ / path);
    }
  }
}

// A committed link to an endless device is no attribute file to read to
// its end: the per-file question is asked instead.
TEST_F(QueryTest, AnAttributeFileThatIsADeviceIsNotReadToItsEnd) {
  Write("top.txt", "1\n");
  fs::create_symlink("/dev/zero", repo_ / ".gitattributes");
  LintContext& context = Context();
  for (const LinterQueryResult& result :
       context.GetLintersFor({"top.txt"}, Cli())) {
    EXPECT_EQ(result.linter_applies_state & kLfsFile, 0u) << result.KeyText();
  }
  // An attribute file that was not read may still set a filter, so the question goes to git, whose
  // answer here is no.
  EXPECT_THAT(git_->asked, Contains("lfs top.txt"));
}

TEST_F(QueryTest, RootTargetAndDirectoriesAreNoRegularFiles) {
  // The added text starts at the indentation of "ignore:", which makes triggers another key of
  // lint.
  WriteConfig(std::string(kQueryConfig) + R"(  triggers:
    - {linters: [tx], files: [Makefile], targets: [".", pkg]}
)");
  Write("Makefile", "all:\n");
  // Written only to create the directory pkg.
  Write("pkg/empty", "");
  // Some filter, so that LFS is asked about at all.
  Write(".gitattributes", "*.bin filter=lfs\n");
  LintContext& context = Context();
  LinterQueryOptions options{.enabled_only = true,
                             .session_type = SessionType::kCi};
  // Both directories have state 1 even for tx:style, which refuses empty files and anything over 4
  // bytes: those limits are for regular files. Makefile leads to the two trigger targets and also
  // to itself, through mk.
  EXPECT_THAT(
      Show(context.GetLintersFor({"Makefile"}, options)),
      ElementsAre("tx:lint . 1 1 custom dir", "tx:style . 1 1 custom dir",
                  "mk:lint Makefile 1 1 script", "tx:lint pkg 1 1 custom dir",
                  "tx:style pkg 1 1 custom dir"));
  // The repository's root is never put to the ignore check, while pkg is; the LFS question is
  // asked for the root too.
  for (const std::string& question : git_->asked) {
    EXPECT_NE(question, "ignored .");
  }
  EXPECT_THAT(git_->asked, ::testing::Contains("lfs ."));
  EXPECT_THAT(git_->asked, ::testing::Contains("ignored pkg"));
}

// Shows which linters are chosen when only options and filter change. Without enabled_only,
// linters the test configuration does not define, such as shellcheck, appear too. An unspecified
// session type chooses nothing. The filter "sh" is a whole name: shellcheck and shfmt begin with
// it but are left out.
TEST_F(QueryTest, LinterFilters) {
  Write("a.txt", "text\n");
  Write("b.sh", "echo\n");
  const std::vector<base::RelativePath> files = {"a.txt", "b.sh"};
  struct Case {
    std::string name;
    std::optional<std::string> filter;
    LinterQueryOptions options;
    std::vector<std::string> expected;
  } cases[] = {
      {"cli: style runs only in ci, off is not enabled but still chosen",
       std::nullopt,
       {.session_type = SessionType::kCli},
       {"codespell:lint a.txt 1 1 ALL", "big:lint a.txt 1 1 text",
        "off:lint a.txt 1 1 text", "tx:lint a.txt 1 1 text",
        "codespell:lint b.sh 1 1 ALL", "sh:lint b.sh 1 1 shell",
        "shellcheck:lint b.sh 1 1 shell", "shfmt:format b.sh 1 1 shell"}},
      {"enabled only",
       std::nullopt,
       {.enabled_only = true, .session_type = SessionType::kCli},
       {"big:lint a.txt 1 1 text", "tx:lint a.txt 1 1 text",
        "sh:lint b.sh 1 1 shell"}},
      {"security scope",
       std::nullopt,
       {.session_type = SessionType::kCi,
        .session_scope = QueryScope::kSecurity},
       {"tx:lint a.txt 1 1 text"}},
      {"ci",
       std::nullopt,
       {.enabled_only = true, .session_type = SessionType::kCi},
       {"big:lint a.txt 1 1 text", "tx:lint a.txt 1 1 text",
        "tx:style a.txt 1 1 text", "sh:lint b.sh 1 1 shell"}},
      {"unspecified session type", std::nullopt, {}, {}},
      {"filter",
       "sh",
       {.session_type = SessionType::kCli},
       {"sh:lint b.sh 1 1 shell"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LintContext& context = Context(c.filter);
    LinterQueryOptions options = c.options;
    // Set for every case, so that no state bit has a part in the outcome.
    options.skip_file_checks = true;
    EXPECT_EQ(Show(context.GetLintersFor(files, options)), c.expected);
  }
}

// A target enters the set when it is first met, before the options decide whether to report it.
// tx:style refuses the empty a.txt and is dropped by exclude_empty, so four results come back but
// five targets are stored.
TEST_F(QueryTest, SeenSet) {
  Write("a.txt", "");
  Write("b.txt", "b\n");
  LintContext& context = Context();
  LinterQueryOptions options{.exclude_empty = true,
                             .session_type = SessionType::kCi};
  SeenTargets seen;
  EXPECT_THAT(context.GetLintersFor({}, seen, options), IsEmpty());
  EXPECT_THAT(seen, IsEmpty());

  EXPECT_THAT(
      Show(context.GetLintersFor({"a.txt"}, seen, options)),
      ElementsAre("codespell:lint a.txt 1 1 ALL", "big:lint a.txt 1 1 text",
                  "off:lint a.txt 1 1 text", "tx:lint a.txt 1 1 text"));
  // Dropped or not, chosen or not, every target was seen; the deprecated
  // linter's never.
  std::vector<std::string> names;
  for (const TargetToLint& target : seen) {
    names.push_back(target.linter->name() + ":" +
                    target.linter->command_name());
  }
  // The hash set has no fixed order of iteration.
  std::sort(names.begin(), names.end());
  EXPECT_THAT(names, ElementsAre("big:lint", "codespell:lint", "off:lint",
                                 "tx:lint", "tx:style"));
  EXPECT_THAT(context.GetLintersFor({"a.txt"}, seen, options), IsEmpty());
  // tx:style would now pass, but it was stored when it was dropped, so it is not reported later.
  options.exclude_empty = false;
  EXPECT_THAT(context.GetLintersFor({"a.txt"}, seen, options), IsEmpty());
  // All five come from b.txt: codespell, big, off, tx:lint and tx:style, which accepts its 2
  // bytes. a.txt adds nothing.
  EXPECT_EQ(
      Show(context.GetLintersFor({"a.txt", "b.txt"}, seen, options)).size(),
      5u);
}

// A file listed twice is one file: one target, counted once, whether the
// file checks are made or not.
TEST_F(QueryTest, FileListedTwiceCountsOnce) {
  // A repeated path is not the same as one file matched in two ways, which does count twice, as
  // Makefile does for mk in MatchRoutesAndOrder.
  Write("a.txt", "text\n");
  LintContext& context = Context();
  for (bool skip : {true, false}) {
    SCOPED_TRACE(skip);
    LinterQueryOptions options = Cli();
    options.skip_file_checks = skip;
    EXPECT_THAT(
        Show(context.GetLintersFor({"a.txt", "a.txt"}, options)),
        ElementsAre("big:lint a.txt 1 1 text", "tx:lint a.txt 1 1 text"));
  }
}

// x.odd is never written: its extension alone leads to the linter bad, and the error from
// "${bogus}" is thrown to the caller rather than logged.
TEST_F(QueryTest, TargetTemplateErrorsReachTheCaller) {
  LintContext& context = Context();
  EXPECT_ANY_THROW(context.GetLintersFor({"x.odd"}, Cli()));
}

}  // namespace
}  // namespace torvy::cli::lint
