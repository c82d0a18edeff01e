/*
 * Exercises the Bazel database against a shell script that stands in for Bazel, so the tests can
 * check exact command lines, rewritten commands and failures. A test fills graph_, writes it out
 * with WriteGraph and then queries; the script answers from that file and logs each call. Marker
 * files in the workspace root switch single subcommands to failure. Settings are read through the
 * fixture, so a test can change them before it queries.
 */
#include "torvy/cli/lint/definition/bazel_compile_commands_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lint/proto/bazel/analysis_v2.pb.h"

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace bazel_database_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Creates missing parent directories and replaces an existing file. Binary mode keeps the
// serialized graph byte for byte; the empty default serves for BUILD and marker files.
void Write(const fs::path& path, const std::string& text = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, so Calls() returns no lines before the first call.
std::string Read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A workspace whose tools/bazel records its arguments, one call per line,
// prints graph.bin for aquery and the output base "/ob" for info.
class BazelDatabaseTest : public ::testing::Test {
 protected:
  // The workspace is a subdirectory, which leaves room beside it for directories that must lie
  // outside, such as the PATH entries.
  BazelDatabaseTest()
      : dir_(base::AutoDeleteDir::Create("bazel-db-")),
        root_(dir_.path() / "ws") {
    Write(root_ / "WORKSPACE");
    // The script finds the workspace through its own path. "$*" joins the arguments with spaces,
    // so a query that contains spaces still makes one line.
    Write(root_ / "tools/bazel",
          "#!/bin/sh\n"
          "here=$(dirname \"$0\")/..\n"
          "echo \"$*\" >> \"$here/calls\"\n"
          "case \"$1\" in\n"
          "  aquery) cat \"$here/graph.bin\" ;;\n"
          "  info) [ -f \"$here/info-fails\" ] && exit 3; echo /ob ;;\n"
          "  build) [ -f \"$here/build-fails\" ] && exit 1; exit 0 ;;\n"
          "esac\n");
    // Write sets no execute bit, and the script could not be started without one.
    fs::permissions(root_ / "tools/bazel", fs::perms::owner_all);
    // The first candidate does not exist, so each search has to move on to the second.
    settings_.workspace_paths = {".torvy/tools/bazel", "tools/bazel",
                                 "bazelisk"};
    settings_.system_paths = {"bazel", "bazelisk"};
  }

  // The once_flag makes the database impossible to copy or move; returning a temporary works
  // because it is built in place. The source reads settings_ at each aquery, and the fixture must
  // outlive the database.
  BazelCompileCommandsDatabase Database(std::vector<std::string> extra = {}) {
    return BazelCompileCommandsDatabase([this] { return settings_; },
                                        root_.string(), std::move(extra));
  }

  // `target` must be the id of a target in graph_ if the action is to be recorded, as the label
  // lookup throws otherwise.
  void AddAction(uint32_t target, std::vector<std::string> arguments) {
    analysis::Action* action = graph_.add_actions();
    action->set_target_id(target);
    action->set_mnemonic("CppCompile");
    for (std::string& argument : arguments) action->add_arguments(argument);
  }

  // An empty graph serializes to an empty file, which parses back as a graph without actions.
  void WriteGraph() { Write(root_ / "graph.bin", graph_.SerializeAsString()); }

  std::vector<std::string> Calls() {
    std::vector<std::string> lines;
    std::istringstream in(Read(root_ / "calls"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Must stay before root_, which is initialised from its path.
  base::AutoDeleteDir dir_;
  fs::path root_;
  BazelSettings settings_;
  analysis::ActionGraphContainer graph_;
};

TEST_F(BazelDatabaseTest, QueriesThePackagesOfTheFilesOnce) {
  Write(root_ / "src/BUILD");
  Write(root_ / "lib/BUILD.bazel");
  Write(root_ / "BUILD.bazel");
  analysis::Target* src = graph_.add_targets();
  src->set_id(1);
  src->set_label("//src:a");
  analysis::Target* lib = graph_.add_targets();
  lib->set_id(2);
  lib->set_label("//lib:c");
  AddAction(1, {"gcc", "-c", "src/a.cc", "-o", "a.o"});
  // Covers all the dropped arguments: two flags on their own and two with an operand.
  AddAction(1, {"gcc", "-c", "src/b.cc", "-MD", "-MF", "b.d", "-o", "b.o",
                "-fno-canonical-system-headers"});
  // Lies in a queried package but was not asked for, so the filter has to drop it.
  AddAction(1, {"gcc", "-c", "src/other.cc"});
  // The trailing "-o" takes the next argument as its operand. With the extra flags appended that
  // is "-MD", so "-DEXTRA" survives.
  AddAction(2, {"gcc", "-c", "lib/x/c.cc", "-o"});
  // The file is in the root package while its action names target 2, so no third label is
  // recorded.
  AddAction(2, {"gcc", "-c", "top.cc"});
  WriteGraph();

  BazelCompileCommandsDatabase database = Database({"-MD", "-DEXTRA"});
  database.Query({"src/a.cc", "src/b.cc", "lib/x/c.cc", "top.cc"});
  // Four files in three packages take one aquery, with the packages sorted and the root first. The
  // output base is asked for only after the graph has been parsed.
  EXPECT_THAT(
      Calls(),
      ElementsAre("aquery mnemonic(CppCompile, //:all+//lib:all+//src:all) "
                  "--output=proto --implicit_deps=false "
                  "--tool_deps=false --include_aspects "
                  "--build_manual_tests -k",
                  "info output_base"));
  EXPECT_THAT(database.commands(),
              ::testing::ElementsAre(
                  ::testing::Key("lib/x/c.cc"), ::testing::Key("src/a.cc"),
                  ::testing::Key("src/b.cc"), ::testing::Key("top.cc")));
  const CompileCommand b = database.GetCompileCommand("src/b.cc");
  EXPECT_EQ(b.directory, ".");
  EXPECT_EQ(b.file, "src/b.cc");
  // The extra "-MD" is gone as well, because extra flags are filtered like the action's own.
  EXPECT_THAT(b.arguments, ElementsAre("gcc", "-c", "src/b.cc", "-DEXTRA"));
  EXPECT_THAT(database.GetCompileCommand("lib/x/c.cc").arguments,
              ElementsAre("gcc", "-c", "lib/x/c.cc", "-DEXTRA"));
  EXPECT_THAT(database.targets(), UnorderedElementsAre("//src:a", "//lib:c"));
  EXPECT_EQ(database.ReplaceKey("${bazel}"),
            std::vector<std::string>{(root_ / "tools/bazel").string()});
  EXPECT_EQ(database.GetDirectory("src/a.cc"), base::RelativePath());

  database.BuildCompilationPrerequisites();
  // The labels have no fixed order, so each is looked for separately.
  const std::string build = Calls().back();
  EXPECT_THAT(
      build, HasSubstr("build --remote_download_outputs=all "
                       "--output_groups=compilation_prerequisites_INTERNAL_ "));
  EXPECT_THAT(build, HasSubstr("//src:a"));
  EXPECT_THAT(build, HasSubstr("//lib:c"));

  // The recorded targets are still there, so the second build runs and gets exit code 1.
  Write(root_ / "build-fails");
  try {
    database.BuildCompilationPrerequisites();
    ADD_FAILURE() << "no exception";
  } catch (const base::ExecutionException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Bazel returned non-zero exit code when "
                                    "building compilation prerequisites"));
    EXPECT_EQ(e.result().exit_code, 1);
  }
}

TEST_F(BazelDatabaseTest, RewritesExternalPathsAndOverridesTheCompiler) {
  graph_.add_targets()->set_id(7);
  graph_.mutable_targets(0)->set_label("@zlib//:z");
  // One argument for each case: the compiler, a plain path, a path after "=", a path joined to
  // "-I", which stays as it is, and the source file.
  AddAction(7, {"external/cc/gcc", "external/foo/a.h", "--sysroot=external/sdk",
                "-Iexternal/bar", "-c", "external/zlib/inflate.c"});
  WriteGraph();
  // The Windows entry does not match on the Unix hosts that can run the script, so the general
  // entry after it applies.
  settings_.compiler_override_paths = {
      {base::OperatingSystem::kWindows, base::Cpu::kUnspecified, "cl.exe"},
      {base::OperatingSystem::kUnspecified, base::Cpu::kUnspecified, "clang"}};
  settings_.all_targets_query = "deps(//...)";
  BazelCompileCommandsDatabase database = Database();
  database.QueryAll();
  // The first 18 characters are the subcommand and the configured query, which replaces the
  // default.
  EXPECT_EQ(Calls().front().substr(0, 18), "aquery deps(//...)");
  // External sources are filed under their rewritten path, not under "external/zlib/inflate.c".
  const CompileCommand command =
      database.GetCompileCommand("/ob/external/zlib/inflate.c");
  EXPECT_THAT(
      command.arguments,
      ElementsAre("clang", "/ob/external/foo/a.h", "--sysroot=/ob/external/sdk",
                  "-Iexternal/bar", "-c", "/ob/external/zlib/inflate.c"));
  EXPECT_EQ(database.ReplaceKey("${bazel_targets}"),
            std::vector<std::string>{"@zlib//:z"});
}

TEST_F(BazelDatabaseTest, FailuresBeforeAndAfterBazelRuns) {
  WriteGraph();
  BazelCompileCommandsDatabase database = Database();
  // No query has run, so the executable is still unknown.
  EXPECT_EQ(database.ReplaceKey("${bazel}"), std::vector<std::string>{""});
  database.BuildCompilationPrerequisites();  // nothing recorded: no process
  EXPECT_FALSE(fs::exists(root_ / "calls"));
  database.Query({});
  EXPECT_FALSE(fs::exists(root_ / "calls"));

  // Neither "orphan" nor the root has a BUILD file yet, so the search fails before a process
  // starts.
  Write(root_ / "orphan/a.cc");
  try {
    database.Query({"orphan/a.cc"});
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unable to find BUILD file in any parent dir of orphan/a.cc");
  }
  EXPECT_FALSE(fs::exists(root_ / "calls"));

  // A failed info is kept: every later aquery fails with it.
  Write(root_ / "BUILD");
  // The BUILD file in the root now makes orphan/a.cc part of the root package, so the query gets
  // as far as the info call.
  Write(root_ / "info-fails");
  for (int i = 0; i < 2; ++i) {
    try {
      database.Query({"orphan/a.cc"});
      ADD_FAILURE() << "no exception";
    } catch (const base::ExecutionException& e) {
      EXPECT_THAT(e.what(), HasSubstr("Bazel info returned non-zero exit code "
                                      "when querying for output_base"));
    }
  }
  // The second round runs its aquery again but takes the stored error in place of a second info
  // call.
  EXPECT_EQ(Calls().size(), 3u);  // aquery, info, aquery

  // The info call would still fail, but parsing comes first, so the parse error is the one
  // reported.
  Write(root_ / "graph.bin", "\xff\xff not a graph");
  BazelCompileCommandsDatabase fresh = Database();
  try {
    fresh.Query({"orphan/a.cc"});
    ADD_FAILURE() << "no exception";
  } catch (const base::ExecutionException& e) {
    EXPECT_THAT(e.what(),
                HasSubstr("Unable to query bazel for needed compile commands"));
  }
}

TEST_F(BazelDatabaseTest, FindsBazelOnPathUnlessTheWorkspaceHasOne) {
  WriteGraph();
  Write(root_ / "BUILD");
  // Leaves no workspace candidate, which forces the search along PATH.
  fs::remove(root_ / "tools/bazel");
  context::testing::EnvOverride env;
  const fs::path bin = dir_.path() / "bin";
  fs::create_directories(bin);
  // The "empty" directory is never created; the error details list the PATH entries whether they
  // exist or not.
  env.Set("PATH", (dir_.path() / "empty").string() + ":" + bin.string());
  try {
    Database().Query({"a.cc"});
    ADD_FAILURE() << "no exception";
  } catch (const base::TorvyException& e) {
    const YAML::Node& details = e.details();
    EXPECT_EQ(details["description"].as<std::string>(),
              "Unable to find bazel binary");
    EXPECT_EQ(details["bazel_workspace_paths"].as<std::vector<std::string>>(),
              settings_.workspace_paths);
    EXPECT_EQ(details["bazel_system_paths"].as<std::vector<std::string>>(),
              settings_.system_paths);
    EXPECT_EQ(details["PATH"].as<std::vector<std::string>>(),
              (std::vector<std::string>{(dir_.path() / "empty").string(),
                                        bin.string()}));
  }

  // On PATH: found only when executable.
  Write(bin / "bazelisk",
        "#!/bin/sh\necho bazelisk >> \"" + (root_ / "calls").string() + "\"\n");
  // The file has no execute bit yet, so the search passes over it.
  EXPECT_THROW(Database().Query({"a.cc"}), base::TorvyException);
  fs::permissions(bin / "bazelisk", fs::perms::owner_all);
  BazelCompileCommandsDatabase database = Database();
  // The script prints nothing and exits with 0. That reads as an empty graph and an empty output
  // base, so the query succeeds without recording anything. No "bazel" is on PATH, so the second
  // name is used.
  database.Query({"a.cc"});
  EXPECT_EQ(database.ReplaceKey("${bazel}"),
            std::vector<std::string>{(bin / "bazelisk").string()});

  // A workspace candidate wins even when it is not executable.
  Write(root_ / "bazelisk");
  BazelCompileCommandsDatabase workspace = Database();
  // The path is set before the process is started, so it can be read back after the failure.
  EXPECT_THROW(workspace.Query({"a.cc"}), std::exception);
  EXPECT_EQ(workspace.ReplaceKey("${bazel}"),
            std::vector<std::string>{(root_ / "bazelisk").string()});
}

}  // namespace bazel_database_test
}  // namespace
}  // namespace torvy::cli::lint
