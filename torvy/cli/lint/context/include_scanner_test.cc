/*
 * Exercises the scanners on real files in a temporary tree. IncludeScanTest lays out a repository
 * and covers the basic walk, shared probes, directory targets and the textual include scan; the
 * dependency rule parser is tested on strings alone. CompilerScanTest builds on that fixture,
 * writes a compile_commands.json and runs compilers, so gcc, g++ and clang have to be installed.
 * The maps are mostly compared in full, so an input too many fails a test just as a missing one
 * does.
 */
#include "torvy/cli/lint/context/include_scanner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/lint/definition/json_compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/linter_definition.h"

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace include_scanner_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using ::testing::UnorderedElementsAreArray;

constexpr auto kScan = LinterInputType::kIncludeScan;
constexpr auto kHidden = LinterInputType::kHiddenConfigIncludeScan;

// Replaces a file that exists already. The stream is a temporary and closes at the end of its
// statement, so the text is on disk before a scan starts.
void WriteScanned(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// The repository is a subdirectory of the temporary one, which leaves room beside it for files
// outside the root. `root_` is built from `dir_` and must be declared after it.
class IncludeScanTest : public ::testing::Test {
 protected:
  IncludeScanTest()
      : dir_(base::AutoDeleteDir::Create("include-scan-")),
        root_(dir_.path() / "repo") {
    fs::create_directories(root_.path());
    // Only the paths are set here; the hidden directories come into being when a test writes into
    // them.
    paths_.repo_root = root_.path();
    paths_.settings_dir = root_.path() / ".torvy";
    paths_.configs_dir = paths_.settings_dir / "configs";
    paths_.config_dir = paths_.settings_dir / "config";
    definition_.name = "tidy";
    // The command points at the fixture's own definition, so tests may still change `definition_`
    // before they scan.
    command_.linter = &definition_;
  }

  // With `probes`: the run's cached probes instead of the scan's own.
  KnownInputs Scan(std::string_view target,
                   const ConfigProbes* probes = nullptr) {
    // A new map per call, so entries of an earlier scan cannot hide a missing one.
    KnownInputs inputs;
    BasicIncludeScan(inputs, command_, root_, target, paths_, probes);
    return inputs;
  }

  base::AutoDeleteDir dir_;
  base::AbsolutePath root_;
  config::Paths paths_;
  LinterDefinition definition_;
  LinterCommand command_;
};

TEST_F(IncludeScanTest, FindsConfigurationBesideAndAboveTheTarget) {
  command_.direct_configs = {".tidy"};
  definition_.affects_cache = {"setup.cfg"};
  WriteScanned(root_.path() / "src/a/b.cc");
  WriteScanned(root_.path() / "src/a/.tidy");
  WriteScanned(root_.path() / ".tidy");
  WriteScanned(root_.path() / "src/setup.cfg");
  WriteScanned(root_.path() / "lib/.tidy");  // not on the way up
  WriteScanned(root_.path() / ".torvy/configs/.tidy");
  WriteScanned(root_.path() / ".torvy/config/.tidy");  // configs wins
  WriteScanned(root_.path() / ".torvy/config/setup.cfg");
  // The walk visits "src/a", "src" and the root, and the root's ".tidy" is found both in the open
  // and hidden. "setup.cfg" is absent from "configs", so the lookup falls through to "config".
  EXPECT_THAT(
      Scan("src/a/b.cc"),
      UnorderedElementsAre(
          Pair(base::RelativePath("src/a/b.cc"), kScan),
          Pair(base::RelativePath("src/a/.tidy"), kScan),
          Pair(base::RelativePath(".tidy"), kScan),
          Pair(base::RelativePath("src/setup.cfg"), kScan),
          Pair(base::RelativePath(".torvy/configs/.tidy"), kHidden),
          Pair(base::RelativePath(".torvy/config/setup.cfg"), kHidden)));
}

// A run's probes give every target the inputs a scan of its own finds, and
// a later run, with probes of its own, sees a file created in between.
TEST_F(IncludeScanTest, RunProbesFindWhatPlainScansFind) {
  command_.direct_configs = {".tidy"};
  definition_.affects_cache = {"setup.cfg"};
  WriteScanned(root_.path() / "src/a/b.cc");
  WriteScanned(root_.path() / "src/a/c.cc");
  WriteScanned(root_.path() / "src/d.cc");
  WriteScanned(root_.path() / "src/setup.cfg");
  WriteScanned(root_.path() / ".torvy/configs/.tidy");
  const ConfigProbes first_run;
  // The targets share directories, so later ones are answered partly from what earlier ones asked;
  // the last one is a directory and starts its walk in itself.
  for (const char* target : {"src/a/b.cc", "src/a/c.cc", "src/d.cc", "src/a"}) {
    SCOPED_TRACE(target);
    // Compares the kinds as well as the paths.
    EXPECT_EQ(Scan(target, &first_run), Scan(target));
  }
  // By now the probes hold these answers. The list is spelled out so that the test does not rest
  // on two scans agreeing with each other.
  EXPECT_THAT(Scan("src/a/b.cc", &first_run),
              UnorderedElementsAre(
                  Pair(base::RelativePath("src/a/b.cc"), kScan),
                  Pair(base::RelativePath("src/setup.cfg"), kScan),
                  Pair(base::RelativePath(".torvy/configs/.tidy"), kHidden)));

  // The first run has already stored "no" for this path, so seeing the file takes a new
  // ConfigProbes.
  WriteScanned(root_.path() / "src/a/.tidy");
  const ConfigProbes second_run;
  EXPECT_THAT(Scan("src/a/c.cc", &second_run),
              UnorderedElementsAre(
                  Pair(base::RelativePath("src/a/c.cc"), kScan),
                  Pair(base::RelativePath("src/a/.tidy"), kScan),
                  Pair(base::RelativePath("src/setup.cfg"), kScan),
                  Pair(base::RelativePath(".torvy/configs/.tidy"), kHidden)));
}

// The target's own name is looked up below every level and in the hidden
// directories: found where the directories on its way exist, with the
// run's probes as without them.
TEST_F(IncludeScanTest, FilesNamedLikeTheTargetAreFoundBelowEachLevel) {
  command_.direct_configs = {".tidy"};
  definition_.affects_cache = {"setup.cfg"};
  WriteScanned(root_.path() / "src/a/b.cc");
  WriteScanned(root_.path() / "src/a/c.cc");
  WriteScanned(root_.path() / "src/a/.tidy");
  WriteScanned(root_.path() / "setup.cfg");
  WriteScanned(root_.path() / ".torvy/configs/.tidy");
  // Found at the root level, where the target's full relative name is also looked up below the
  // hidden directories.
  WriteScanned(root_.path() / ".torvy/configs/src/a/b.cc");
  // Found at the first level: the walk for "src/a/c.cc" starts in "src/a" and joins the whole
  // target name to it.
  WriteScanned(root_.path() / "src/a/src/a/c.cc");
  // Shared by both targets, so the second one meets directory answers the first has left. A stored
  // answer for "src/a/src" must not be mistaken for one about the file below it.
  const ConfigProbes probes;
  for (const auto& [target, own] :
       {std::pair{
            "src/a/b.cc",
            Pair(base::RelativePath(".torvy/configs/src/a/b.cc"), kHidden)},
        std::pair{"src/a/c.cc",
                  Pair(base::RelativePath("src/a/src/a/c.cc"), kScan)}}) {
    SCOPED_TRACE(target);
    const auto expected = UnorderedElementsAre(
        Pair(base::RelativePath(target), kScan), own,
        Pair(base::RelativePath("src/a/.tidy"), kScan),
        Pair(base::RelativePath("setup.cfg"), kScan),
        Pair(base::RelativePath(".torvy/configs/.tidy"), kHidden));
    EXPECT_THAT(Scan(target), expected);
    EXPECT_THAT(Scan(target, &probes), expected);
  }
}

TEST_F(IncludeScanTest, DirectoriesAndMissingTargets) {
  command_.direct_configs = {".tidy"};
  WriteScanned(root_.path() / "src/.tidy");
  WriteScanned(root_.path() / "src/sub/b.cc");
  WriteScanned(root_.path() / "other/c.cc");
  // Neither this file nor the two under "src/.cache" appears in the expected lists below.
  WriteScanned(root_.path() / ".git/HEAD");
  // A tool's own cache is nobody's source.
  WriteScanned(root_.path() / "src/.cache/CACHEDIR.TAG",
               "Signature: 8a477f597d28d172789f06886806bc55\n");
  WriteScanned(root_.path() / "src/.cache/entry");
  // A directory target starts the walk in itself; a stored result of a run
  // on it depends on the files it holds at any depth.
  EXPECT_THAT(Scan("src"), UnorderedElementsAre(
                               Pair(base::RelativePath("src/.tidy"), kScan)));
  // The same target now also yields "src/sub/b.cc", which is no configuration file and comes from
  // the directory listing alone.
  command_.cache_results = true;
  EXPECT_THAT(
      Scan("src"),
      UnorderedElementsAre(Pair(base::RelativePath("src/.tidy"), kScan),
                           Pair(base::RelativePath("src/sub/b.cc"), kScan)));
  // The walk does not go down into "src", so "src/.tidy" gets here through the listing and not as
  // a configuration file.
  EXPECT_THAT(Scan("."), UnorderedElementsAre(
                             Pair(base::RelativePath("src/.tidy"), kScan),
                             Pair(base::RelativePath("src/sub/b.cc"), kScan),
                             Pair(base::RelativePath("other/c.cc"), kScan)));
  // A missing target is an input all the same.
  EXPECT_THAT(
      Scan("src/gone.cc"),
      UnorderedElementsAre(Pair(base::RelativePath("src/gone.cc"), kScan),
                           Pair(base::RelativePath("src/.tidy"), kScan)));
}

// What each "#include" form adds, beside the includer and from the root,
// through includes of includes; a cycle ends.
TEST_F(IncludeScanTest, PreprocessorScanFollowsTheIncludedFiles) {
  // One line per form: beside the includer, with blanks around the "#", found from the root, above
  // the root, absolute, absent, and a directive that merely begins like an include.
  WriteScanned(root_.path() / "src/a.c",
               "#include \"a.h\"\n  #  include <sys/b.h>\n"
               "#include_next \"lib/c.h\"\n#include \"../../outside.h\"\n"
               "#include \"/etc/hostname\"\n#include \"missing.h\"\n"
               "#included_by nothing\n#define X 1\n");
  // Including "a.c" closes a cycle with the target, which must end and must not enter the target.
  WriteScanned(root_.path() / "src/a.h",
               "#include \"a.c\"\n#include \"d/e.h\"\n");
  WriteScanned(root_.path() / "src/sys/b.h");
  // Normalises to "src/a.h", which was seen before, so the longer spelling adds no second entry.
  WriteScanned(root_.path() / "src/d/e.h", "#include \"../a.h\"\n");
  WriteScanned(root_.path() / "lib/c.h");
  WriteScanned(root_.path() / "src/unrelated.h");
  // This file does exist: "../../outside.h" seen from "src" normalises to "../outside.h", which is
  // this path. It is left out for lying above the root and not for being absent.
  WriteScanned(dir_.path() / "outside.h");
  KnownInputs inputs;
  EXPECT_TRUE(PreprocessorIncludeScan(inputs, root_, "src/a.c"));
  std::vector<std::string> found;
  for (const auto& [path, type] : inputs) {
    EXPECT_EQ(type, kScan);
    found.push_back(path.string());
  }
  // The scan does not enter the target itself, unlike the basic scan.
  EXPECT_THAT(found, UnorderedElementsAre("src/a.h", "src/sys/b.h", "lib/c.h",
                                          "src/d/e.h"));
}

TEST_F(IncludeScanTest, PreprocessorScanOfAMacroIncludeIsUnknown) {
  // A macro, a directive with nothing after it and a quote that is not closed.
  for (const std::string text :
       {"#define H \"a.h\"\n#include H\n", "#include\n", "#include \"a.h\n"}) {
    WriteScanned(root_.path() / "m.c", text);
    KnownInputs inputs;
    EXPECT_FALSE(PreprocessorIncludeScan(inputs, root_, "m.c")) << text;
  }
  // Unknown through an included file too.
  WriteScanned(root_.path() / "n.c", "#include \"m.c\"\n");
  // "m.c" still holds the last text of the loop, the unclosed quote, so the failure has to travel
  // up from the included file.
  KnownInputs inputs;
  EXPECT_FALSE(PreprocessorIncludeScan(inputs, root_, "n.c"));
  // An unreadable target names nothing.
  EXPECT_TRUE(PreprocessorIncludeScan(inputs, root_, "gone.c"));
}

TEST(DependencyRuleTest, ReadsOneRule) {
  // Covers a continued line, an escaped space, a tab that stays inside the name, a rule without
  // prerequisites and a continuation directly after a name.
  struct Case {
    std::string text;
    std::vector<std::string> names;
  } cases[] = {
      {"a.o: src/a.cc \\\n include/x.h /usr/include/stdio.h\n",
       {"src/a.cc", "include/x.h", "/usr/include/stdio.h"}},
      {"a.o: my\\ file.h\tb.h", {"my file.h\tb.h"}},
      {"a.o:", {}},
      {"a.o: x.h\\\n", {"x.h"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseDependencyRule(c.text), c.names);
  }
  // The last two differ in what follows the backslash: nothing at all, or a character other than a
  // newline.
  struct Failure {
    std::string text;
    std::string message;
  } failures[] = {
      {"", "Unable to find beginning of dependency list delimited by ':'"},
      {"no rule here\n",
       "Unable to find beginning of dependency list delimited by ':'"},
      {"a.o: a.c\nb.o: b.c\n",
       "Expected single line in dependency file (not counting escaped "
       "newlines)"},
      {"a.o: a.c \\", "Escaped character at EOF"},
      {"a.o: \\x", "Escaped character is not newline"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.text);
    // Caught by hand and not with EXPECT_THROW, because each failure is told apart by its whole
    // message.
    try {
      ParseDependencyRule(f.text);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), f.message);
    }
  }
}

// The compiler scan over compile commands written as a build would.
class CompilerScanTest : public IncludeScanTest {
 protected:
  // The base fixture is complete before this initialiser runs, so `root_` can be used. The
  // database holds no commands until Commands() replaces it.
  CompilerScanTest() : database_(root_.string(), {}, {}) {
    // "y.h" is named here and not in the sources, so it shows up only if the compiler's transitive
    // list is used. "unused.h" must not show up, although it lies on the include path.
    WriteScanned(root_.path() / "include/x.h", "#include \"y.h\"\n");
    WriteScanned(root_.path() / "include/y.h", "#define Y 1\n");
    WriteScanned(root_.path() / "include/unused.h");
    // Mixes a system header with a project one, to show that the first is filtered out.
    WriteScanned(
        root_.path() / "src/a.c",
        "#include <stdio.h>\n#include \"x.h\"\nint a(void) { return Y; }\n");
    WriteScanned(
        root_.path() / "src/b.cc",
        "#include <vector>\n#include \"x.h\"\nint b() { return Y; }\n");
    WriteScanned(root_.path() / "src/bad.c", "#include \"missing.h\"\n");
  }

  // Writes one compile command per (file, compiler) in build/ and queries.
  void Commands(const std::vector<std::pair<std::string, std::string>>& files) {
    nlohmann::json items = nlohmann::json::array();
    for (const auto& [file, compiler] : files) {
      // The directory is "build" and the files are given as "../src/a.c", so the names the
      // compiler prints must be resolved against "build" before they can be compared with the
      // root.
      items.push_back({{"directory", (root_.path() / "build").string()},
                       {"file", "../" + file},
                       {"arguments",
                        {compiler, "-I" + root_.string() + "/include", "-c",
                         "../" + file, "-o", "out.o"}}});
    }
    WriteScanned(root_.path() / "build/compile_commands.json", items.dump());
    std::vector<base::RelativePath> targets;
    for (const auto& file : files) targets.emplace_back(file.first);
    // A new database takes the place of the old one after the file was written, so a call leaves
    // the commands of that call.
    database_ = JsonCompileCommandsDatabase(root_.string(), {"build"}, {});
    database_.Query(targets);
  }

  KnownInputs CompilerScan(std::string_view target, bool cancels = false) {
    KnownInputs inputs;
    // No probes are passed, so the basic part of the scan asks the file system each time.
    CompileCommandsIncludeScanner().Scan(
        inputs, command_, root_, target,
        {.paths = &paths_,
         .database = &database_,
         .missing_compile_command_cancels = cancels});
    return inputs;
  }

  JsonCompileCommandsDatabase database_;
};

TEST_F(CompilerScanTest, RealCompilersReportProjectHeadersOnly) {
  command_.direct_configs = {".clang-tidy"};
  WriteScanned(root_.path() / ".clang-tidy");
  Commands({{"src/a.c", "gcc"}, {"src/b.cc", "g++"}, {"src/c.c", "clang"}});
  // Copied after the command was written but before the scan, when the compiler needs the file.
  fs::copy_file(root_.path() / "src/a.c", root_.path() / "src/c.c");
  for (const char* target : {"src/a.c", "src/b.cc", "src/c.c"}) {
    SCOPED_TRACE(target);
    // "stdio.h" and "vector" are missing from the list because they lie outside the root, and
    // "unused.h" because nothing includes it.
    EXPECT_THAT(CompilerScan(target),
                UnorderedElementsAreArray(
                    {Pair(base::RelativePath(target), kScan),
                     Pair(base::RelativePath(".clang-tidy"), kScan),
                     Pair(base::RelativePath("include/x.h"), kScan),
                     Pair(base::RelativePath("include/y.h"), kScan)}));
  }
}

TEST_F(CompilerScanTest, CompilerFailureNestsTheCause) {
  Commands({{"src/bad.c", "gcc"}});
  try {
    CompilerScan("src/bad.c");
    ADD_FAILURE() << "no exception";
  } catch (const base::ExecutionException& e) {
    EXPECT_NE(e.result().exit_code, 0);
    // The compiler's own complaint is kept in the result, while the nested error says which step
    // failed.
    EXPECT_THAT(e.result().std_err, HasSubstr("missing.h"));
    try {
      std::rethrow_if_nested(e);
      // rethrow_if_nested returns quietly when there is no nested exception, so getting here means
      // the cause was lost.
      ADD_FAILURE() << "nothing nested";
    } catch (const std::runtime_error& inner) {
      EXPECT_STREQ(inner.what(),
                   "Compiler execution exited with non-zero code when "
                   "performing include scanning");
    }
  }
}

TEST_F(CompilerScanTest, MalformedRuleNestsTheParseError) {
  // A "compiler" that exits 0 with two rules.
  WriteScanned(root_.path() / "build/fake-cc",
               "#!/bin/sh\nprintf 'a.o: a.c\\nb.o: b.c\\n'\n");
  // The scanner executes the script as the compiler, which needs the execute permission.
  fs::permissions(root_.path() / "build/fake-cc", fs::perms::owner_all);
  // The script ignores its arguments and exits with 0, so the exit check passes and the error has
  // to come from the parser, at the newline after the first rule.
  Commands({{"src/a.c", (root_.path() / "build/fake-cc").string()}});
  try {
    CompilerScan("src/a.c");
    ADD_FAILURE() << "no exception";
  } catch (const base::ExecutionException& e) {
    try {
      std::rethrow_if_nested(e);
    } catch (const std::runtime_error& inner) {
      EXPECT_THAT(inner.what(), HasSubstr("Expected single line"));
    }
  }
}

TEST_F(CompilerScanTest, MissingCompileCommand) {
  // The database exists but has no entry for the file, so the lookup inside it throws and not the
  // scanner's check for a null database.
  Commands({});
  EXPECT_THROW(CompilerScan("src/a.c"), CompileCommandException);
  try {
    // The same failure with the flag set changes its type; the text is carried over from the
    // original exception.
    CompilerScan("src/a.c", /*cancels=*/true);
    ADD_FAILURE() << "no exception";
  } catch (const LintCancellationException& e) {
    EXPECT_STREQ(e.what(), "No compile commands found for file src/a.c");
  }
}

}  // namespace include_scanner_test
}  // namespace
}  // namespace torvy::cli::lint
