/*
 * Tests the JSON database from single items up to a real CMake export, along with the helpers and
 * the factory that work on its commands. Most cases use a fixture with an empty repository in a
 * temporary directory, write database files into it, run Query() and compare what was recorded.
 * ParseJsonItem() is also called directly, which records nothing and adds no extra flags. The last
 * fixture checks which kind of database the configuration and the repository's content select.
 */
#include "torvy/cli/lint/definition/json_compile_commands_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/definition/bazel_compile_commands_database.h"

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace json_database_test {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Creates the missing parent directories and replaces an existing file. The stream is a temporary,
// closed at the end of its statement, so a query that follows reads the complete text. Also used
// for the CMake sources.
void WriteDatabaseFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class JsonDatabaseTest : public ::testing::Test {
 protected:
  // The repository is a subdirectory, so that paths beside it, such as "../out", still lie within
  // the temporary directory.
  JsonDatabaseTest()
      : dir_(base::AutoDeleteDir::Create("json-db-")),
        root_(dir_.path() / "repo") {
    fs::create_directories(root_);
  }

  // The defaults name a search root that need not exist and a flag that is easy to spot at the end
  // of a recorded command.
  JsonCompileCommandsDatabase Database(
      std::vector<base::RelativePath> roots = {"build"},
      std::vector<std::string> extra = {"-DEXTRA"}) {
    return JsonCompileCommandsDatabase(root_.string(), std::move(roots),
                                       std::move(extra));
  }

  // One item with `command` text, in directory `directory` (below root).
  nlohmann::json Item(const std::string& directory, const std::string& file,
                      const std::string& command) {
    // Normalized, so "../out" becomes a plain path beside the root. `file` stays as given, because
    // resolving it is part of what the tests check. The braces form a JSON object, since each
    // element is a pair that starts with a string.
    return {{"directory", (root_ / directory).lexically_normal().string()},
            {"file", file},
            {"command", command}};
  }

  // Declared before root_, whose initializer reads its path.
  base::AutoDeleteDir dir_;
  fs::path root_;
};

TEST_F(JsonDatabaseTest, ParsesItemsRelativeToTheirDirectory) {
  const std::string r = root_.string();
  // The expected arguments follow from the way back to the root. In the first case the directory
  // is build, so the way back is ".." and the root in "-I" + r + "/include" turns into
  // "-I../include"; "-o" and "a.o" vanish together. In the third the directory is the root, so
  // "-I" + r becomes "-I.", while the same text followed by "2/x" is kept.
  struct Case {
    std::string name;
    nlohmann::json item;
    std::string key;
    std::string directory;
    std::string file;
    std::vector<std::string> arguments;
  } cases[] = {
      {"root rewritten to the way back, output dropped",
       Item("build", "../src/a.cc",
            "cc -I" + r + "/include -c ../src/a.cc -o a.o"),
       "src/a.cc",
       "build",
       "../src/a.cc",
       {"cc", "-I../include", "-c", "../src/a.cc"}},
      {"arguments win over command",
       {{"directory", r},
        {"file", "b.c"},
        {"arguments", {"gcc", "-MD", "-MF", "b.d", "-c", "b.c"}},
        {"command", "ignored -c b.c"}},
       "b.c",
       ".",
       "b.c",
       {"gcc", "-c", "b.c"}},
      {"a sibling directory sharing the root's prefix stays",
       Item(".", "c.c", "cc -I" + r + "2/x -I" + r + " -c c.c"),
       "c.c",
       ".",
       "c.c",
       {"cc", "-I" + r + "2/x", "-I.", "-c", "c.c"}},
      {"shell words",
       Item("src", "d.c",
            "cc \"-DA=a b\" 'c d' e\\ f -fno-canonical-system-headers d.c"),
       "src/d.c",
       "src",
       "d.c",
       {"cc", "-DA=a b", "c d", "e f", "d.c"}},
      {"absolute file",
       Item("build", r + "/src/e.c", "cc -c " + r + "/src/e.c"),
       "src/e.c",
       "build",
       "../src/e.c",
       {"cc", "-c", "../src/e.c"}},
  };
  // One database serves all cases, as parsing leaves it unchanged. Its -DEXTRA is absent from the
  // expected arguments because Load() adds it, not ParseJsonItem().
  JsonCompileCommandsDatabase database = Database();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = database.ParseJsonItem(c.item);
    // Fatal, since the checks below dereference the result.
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->first, c.key);
    EXPECT_EQ(parsed->second.directory, c.directory);
    EXPECT_EQ(parsed->second.file, c.file);
    EXPECT_EQ(parsed->second.arguments, c.arguments);
  }
}

TEST_F(JsonDatabaseTest, SkipsOrRejectsItems) {
  JsonCompileCommandsDatabase database = Database();
  // Two steps up from build leave the repository, so the key would be "../x.c".
  EXPECT_FALSE(database.ParseJsonItem(Item("build", "../../x.c", "cc x.c")));
  // Without "arguments" and "command" the item is ignored, not rejected.
  EXPECT_FALSE(
      database.ParseJsonItem({{"directory", root_.string()}, {"file", "x.c"}}));

  // Each case fails at another step: the option loop, the directory, the shell splitting and the
  // precondition. In the first, "-o" is word 3 of 4, so no value is left for it.
  struct Case {
    std::string name;
    nlohmann::json item;
    std::string message;
  } failures[] = {
      {"-o without value", Item(".", "x.c", "cc -c x.c -o"),
       "-o expects an additional 1 arguments, but not found"},
      {"relative directory",
       {{"directory", "build"}, {"file", "x.c"}, {"command", "cc"}},
       "AbsolutePath can not be constructed with a relative path: build"},
      {"unterminated quote", Item(".", "x.c", "cc 'x.c"),
       "Unterminated single quote"},
      {"not an object", nlohmann::json::array(), "item.is_object()"},
  };
  for (const Case& c : failures) {
    SCOPED_TRACE(c.name);
    try {
      database.ParseJsonItem(c.item);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      // The exception types differ, so the cases are told apart by a part of the message.
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
  }
  // The number fails as soon as the directory is read as a string, before the missing command
  // could make the item ignored.
  EXPECT_THROW(database.ParseJsonItem({{"directory", 1}, {"file", "x.c"}}),
               nlohmann::json::type_error);
}

TEST_F(JsonDatabaseTest, NearestFileWinsAndExtraFlagsFollow) {
  auto file = [&](std::initializer_list<nlohmann::json> items) {
    nlohmann::json array = nlohmann::json::array();
    for (const nlohmann::json& item : items) array.push_back(item);
    return array.dump();
  };
  // All three files describe src/a/x.cc with a different macro. The query climbs from src/a
  // through src to the root and only then walks build, so NEAR is recorded first and ROOT and
  // BUILD are turned away.
  WriteDatabaseFile(root_ / "src/a/compile_commands.json",
                    file({Item("src/a", "x.cc", "cc -DNEAR -c x.cc")}));
  WriteDatabaseFile(root_ / "compile_commands.json",
                    file({Item("src/a", "x.cc", "cc -DROOT -c x.cc")}));
  // Not above the linted file, so only the walk below the search root build reaches it.
  WriteDatabaseFile(
      root_ / "build/deep/compile_commands.json",
      file({Item("src/a", "x.cc", "cc -DBUILD -c x.cc"),
            Item("lib", "y.cc", "cc -DLIB -c y.cc"),
            // Built beside the repository.
            Item("../out", "../" + root_.filename().string() + "/z.cc",
                 "cc -c z.cc")}));
  JsonCompileCommandsDatabase database = Database();
  database.Query({"src/a/x.cc"});
  EXPECT_THAT(database.GetCompileCommand("src/a/x.cc").arguments,
              ElementsAre("cc", "-DNEAR", "-c", "x.cc", "-DEXTRA"));
  // Found below the search root while walking it.
  EXPECT_EQ(database.GetCompileCommand("lib/y.cc").directory, "lib");
  EXPECT_EQ(database.GetDirectory("src/a/x.cc"), base::RelativePath("src/a"));
  EXPECT_EQ(database.GetDirectory("nothing.cc"), base::RelativePath());
  // The key comes from the source file, which is inside the repository, although its command runs
  // outside.
  EXPECT_EQ(database.GetDirectory("z.cc").string(), "../out");
  try {
    database.GetCompileCommand("nothing.cc");
    ADD_FAILURE() << "no exception";
  } catch (const CompileCommandException& e) {
    EXPECT_STREQ(e.what(), "No compile commands found for file nothing.cc");
  }
}

TEST_F(JsonDatabaseTest, MalformedFilesFailTheQuery) {
  // An empty file exists and is therefore parsed, and empty input is not a JSON value.
  WriteDatabaseFile(root_ / "src/compile_commands.json", "");
  EXPECT_THROW(Database().Query({"src/a.c"}), nlohmann::json::parse_error);
  // The array is complete, but the parser accepts neither comments nor other text after it.
  WriteDatabaseFile(root_ / "src/compile_commands.json", "[] // comment");
  EXPECT_THROW(Database().Query({"src/a.c"}), nlohmann::json::parse_error);
  // A missing search root and missing files are no error.
  WriteDatabaseFile(root_ / "src/compile_commands.json", "null");
  // Here the search root does not exist, and the only database file holds null.
  JsonCompileCommandsDatabase database = Database({"nowhere"});
  database.Query({"src/a.c"});
  EXPECT_TRUE(database.commands().empty());
}

TEST_F(JsonDatabaseTest, ReplaceKeyRefusesBazelKeys) {
  JsonCompileCommandsDatabase database = Database();
  for (const char* key : {"${bazel}", "${bazel_targets}"}) {
    try {
      database.ReplaceKey(key);
      ADD_FAILURE() << key;
    } catch (const base::UserException& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr("Failed to detect bazel in your workspace. Please "
                            "review our docs on Using Bazel at https://"));
    }
  }
  // Other keys give no words instead of an exception.
  EXPECT_TRUE(database.ReplaceKey("${compile_commands}").empty());
}

TEST(CompileCommandTest, MakeAbsoluteUsesTheCommandsDirectory) {
  // In the second case "../src/a.cc" is joined to /repo/build and gives /repo/src/a.cc; joined to
  // the root it would leave the repository. In the third the file is already absolute and stays,
  // even outside the root.
  struct Case {
    CompileCommand command;
    std::string file;
    std::string directory;
  } cases[] = {
      {{".", "src/a.cc", {}}, "/repo/src/a.cc", "/repo"},
      {{"build", "../src/a.cc", {}}, "/repo/src/a.cc", "/repo/build"},
      {{".", "/ob/external/z.c", {}}, "/ob/external/z.c", "/repo"},
  };
  // Not const, because MakeAbsolute() changes the command in place. The trace is taken before that
  // and shows the original file.
  for (Case& c : cases) {
    SCOPED_TRACE(c.command.file);
    MakeAbsolute(c.command, base::AbsolutePath("/repo"));
    EXPECT_EQ(c.command.file, c.file);
    EXPECT_EQ(c.command.directory, c.directory);
  }
}

// The empty argument has to appear as '', or it would be lost when the line is split into words
// again. The backslashes in the raw string are JSON's escapes, not the shell's, and the keys come
// out sorted by name.
TEST(CompileCommandTest, JsonQuotesShellWords) {
  const nlohmann::json json =
      CompileCommandToJson({"/repo", "/repo/a.c", {"cc", "-DX=\"a b\"", ""}});
  EXPECT_EQ(
      json.dump(),
      R"({"command":"cc '-DX=\"a b\"' ''","directory":"/repo","file":"/repo/a.c"})");
}

// A real CMake build tree: the database reads what CMake exports and the
// command it gives runs the compiler from CMake's own directory.
TEST_F(JsonDatabaseTest, ReadsCMakeExport) {
  WriteDatabaseFile(root_ / "CMakeLists.txt",
                    "cmake_minimum_required(VERSION 3.13)\nproject(p C)\n"
                    "add_executable(app src/main.c)\n"
                    "target_include_directories(app PRIVATE include)\n");
  WriteDatabaseFile(root_ / "src/main.c",
                    "#include \"p.h\"\nint main(void) { return P; }\n");
  WriteDatabaseFile(root_ / "include/p.h", "#define P 0\n");
  base::ExecuteOptions options;
  options.run_from = root_.string();
  options.capture_stdout = true;
  options.capture_stderr = true;
  // Needs cmake, Ninja and a C compiler on the machine. Configuring is enough, as CMake writes the
  // export while generating; nothing is built.
  base::ExecutionResult result =
      base::Execute({"cmake", "-S", ".", "-B", "build", "-G", "Ninja",
                     "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON"},
                    options);
  ASSERT_EQ(result.exit_code, 0) << result.std_err;

  JsonCompileCommandsDatabase database = Database();
  // The export is in build, which is not above src/main.c, so it is found through the default
  // search root.
  database.Query({"src/main.c"});
  CompileCommand command = database.GetCompileCommand("src/main.c");
  EXPECT_EQ(command.directory, "build");
  EXPECT_EQ(command.file, "../src/main.c");
  // The include directory has to be given as seen from build, where the command runs.
  EXPECT_THAT(command.arguments, ::testing::Contains("-I../include"));
  EXPECT_THAT(command.arguments, ::testing::Not(::testing::Contains("-o")));
  EXPECT_EQ(command.arguments.back(), "-DEXTRA");

  // Comes after the checks of the relative form, which it overwrites.
  MakeAbsolute(command, base::AbsolutePath(root_));
  EXPECT_EQ(command.file, (root_ / "src/main.c").string());
  // Shows that the path leads to the real source and is not merely the expected text.
  EXPECT_TRUE(fs::is_regular_file(command.file));
}

class ChooseDatabaseTest : public testing::LintContextTest {};

TEST_F(ChooseDatabaseTest, WorkspaceEntryChoosesBazel) {
  WriteConfig("");
  const base::AbsolutePath root(App().paths->repo_root);
  auto json =
      MakeCompileCommandsDatabaseFactory(App(), root)->Create(root.string());
  // The factory returns the base type; the cast gives null for the other kind of database.
  EXPECT_NE(dynamic_cast<JsonCompileCommandsDatabase*>(json.get()), nullptr);

  // A directory, as anything with this name counts, not just a file.
  fs::create_directory(root.path() / "WORKSPACE");
  auto bazel =
      MakeCompileCommandsDatabaseFactory(App(), root)->Create(root.string());
  EXPECT_NE(dynamic_cast<BazelCompileCommandsDatabase*>(bazel.get()), nullptr);

  // WORKSPACE is still there, so this shows that a configured kind goes before detection.
  WriteConfig("lint:\n  compile_commands: json\n");
  auto chosen =
      MakeCompileCommandsDatabaseFactory(App(), root)->Create(root.string());
  EXPECT_NE(dynamic_cast<JsonCompileCommandsDatabase*>(chosen.get()), nullptr);
}

TEST_F(ChooseDatabaseTest, SearchRootsMustStayInTheRepository) {
  WriteConfig(
      "lint:\n  compile_commands: json\n  compile_commands_roots: [../out]\n");
  const base::AbsolutePath root(App().paths->repo_root);
  // Making the factory already throws; no database has to be created or queried.
  EXPECT_THROW(MakeCompileCommandsDatabaseFactory(App(), root),
               std::runtime_error);
}

}  // namespace json_database_test
}  // namespace
}  // namespace torvy::cli::lint
