/*
 * Builds small repositories in temporary directories, lets PrepareSandbox() choose where a linter
 * would run over them, and compares a listing of the resulting directory with the expected one.
 * Most cases share one fixture: a test writes its linter definitions, adds files to the
 * repository, then prepares a sandbox for named targets and inspects it while the Sandbox object
 * still lives, since its directories go with it. The order matters, as the configuration must be
 * in place before a linter can be looked up. Two tests call the tree builder and the node_modules
 * check directly, without a configuration. The last test goes one step further and runs a scripted
 * linter that records what it can see from its working directory.
 */
#include "torvy/cli/lint/context/lint_sandbox.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_run_testing.h"
#include "torvy/cli/lint/definition/json_compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_action.h"

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace sandbox_test {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;

// Makes the parent directories first, since an output stream creates a file but not the
// directories above it. The stream is a temporary, closed at the end of the statement, so the
// contents are on disk for whatever runs next. An existing file is replaced.
void WriteSandboxFile(const fs::path& path, const std::string& text = "x\n") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A missing file reads as an empty string, just like an empty one, so a test that expects empty
// contents also checks the listing for the entry.
std::string ReadSandboxFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every entry below `root` (not following directory links) with its kind:
// "link -> target", "dir" or "file".
std::map<std::string, std::string> Listing(const fs::path& root) {
  // Links are recorded and not followed, so a dangling link is listed like any other. Indexing the
  // result with a name that is not there yields an empty string, which equals none of the three
  // kinds.
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& entry :
       fs::recursive_directory_iterator(root)) {
    const std::string name = entry.path().lexically_relative(root).string();
    // Asked before is_directory(), which follows links: in the other order a link to a directory
    // would be listed as "dir" and a mirrored directory could not be told from a real one.
    if (entry.is_symlink()) {
      out[name] = "link -> " + fs::read_symlink(entry.path()).string();
    } else {
      out[name] = entry.is_directory() ? "dir" : "file";
    }
  }
  return out;
}

// Doubled braces come out of fmt as single ones. The last slot takes further keys and so starts
// with a comma: ", cache_results: true" gives {name: lint, output: pass_fail, run: x,
// success_codes: [0, 1], cache_results: true}. The command "x" is a placeholder, since tests using
// it only prepare sandboxes.
constexpr char kCommand[] =
    "{{name: {}, output: {}, run: x, success_codes: [0, 1]{}}}";

// Configure() has to come before Get() and Prepare(): it builds the context they look linters up
// in and the paths the preparation reads.
class SandboxTest : public testing::LintContextTest {
 protected:
  SandboxTest() {
    plugin_ = scratch_.path() / "style-plugin";
    WriteSandboxFile(plugin_ / "plugin.yaml",
                     "version: 0.1\nlint:\n  exported_configs:\n"
                     "    - configs: [styles/.clang-format]\n");
    WriteSandboxFile(plugin_ / "styles/.clang-format",
                     "BasedOnStyle: LLVM\nIndentWidth: 8\n");
  }

  // A repository configuration with the plugin, a Node.js runtime and the
  // definitions in `definitions` (YAML list items below lint.definitions).
  void Configure(const std::string& definitions,
                 const std::string& exported = "") {
    // `exported` lands between "lint:" and "definitions:", so it must be indented by two spaces
    // and end in a newline, or be empty. The Node.js runtime is defined for the one linter that
    // names it.
    WriteConfig(
        fmt::format("plugins:\n  sources:\n    - {{id: styles, local: '{}'}}\n"
                    "downloads:\n"
                    "  - name: node-dl\n"
                    "    downloads: [{{url: "
                    "'https://example.invalid/node-${{version}}'}}]\n"
                    "runtimes:\n  definitions:\n"
                    "    - {{type: node, download: node-dl, version: 18.0.0, "
                    "enabled: true, "
                    "system_version: ignored}}\n"
                    "lint:\n{}  definitions:\n{}",
                    plugin_.string(), exported, definitions));
    // Built only now, as it reads the configuration written above. Paths are then copied, so that
    // changing the temporary root affects the fixture's copy alone.
    context_ = Build();
    paths_ = *App().paths;
    // A temporary root of the test's own lets a test list it and see exactly what a preparation
    // left behind.
    paths_.temp_dir = scratch_.path() / "tmp";
    fs::create_directories(paths_.temp_dir);
  }

  // `keys` are whole YAML lines at the level of "name", indented by six spaces and ending in a
  // newline; `command_keys` continue the command's inline map. The linter name "fmt" also selects
  // the command name "format"; other names get "lint".
  static std::string Definition(const std::string& name,
                                const std::string& keys,
                                const std::string& command_keys,
                                const std::string& output = "pass_fail") {
    return fmt::format(
        "    - name: {}\n      files: [c-source]\n{}"
        "      commands:\n        - {}\n",
        name, keys,
        fmt::format(kCommand, name == "fmt" ? "format" : "lint", output,
                    command_keys));
  }

  const Linter& Get(const std::string& name) {
    const Linter* linter = Find(*context_, name);
    EXPECT_NE(linter, nullptr) << name;
    return *linter;
  }

  // The action's directory keeps its default, so targets count from the repository root, which is
  // also the base here. `run_list` matters only to cacheable commands: their snapshot holds the
  // inputs passed in it, and a target left out of it would not appear.
  Sandbox Prepare(const std::string& name,
                  std::vector<base::RelativePath> targets,
                  const std::vector<const KnownInputs*>& run_list = {},
                  bool keep = false) {
    LintAction action;
    action.paths = std::move(targets);
    // `whole_tree` stays false, so a cacheable command that does not read the repository gets a
    // snapshot and not a mirror.
    SandboxContext context{.paths = &paths_,
                           .runfiles = "/runfiles",
                           .torvy_runfiles = "/runfiles/torvy",
                           .keep_snapshot = keep};
    return PrepareSandbox(Get(name), action, base::AbsolutePath(repo_),
                          run_list, context);
  }

  fs::path plugin_;
  std::unique_ptr<LintContext> context_;
  config::Paths paths_;
};

// Nothing asks for a sandbox here: the command is neither cacheable nor in place, there is no
// configuration to link and the runtime is not Node.js. PrepareSandbox() then returns early with
// the base as the run root.
TEST_F(SandboxTest, PlainLinterRunsInTheTree) {
  Configure(Definition("plain", "", ""));
  WriteSandboxFile(repo_ / "src/a.c");
  Sandbox sandbox = Prepare("plain", {"src/a.c"});
  EXPECT_EQ(sandbox.run_root, base::AbsolutePath(repo_));
  EXPECT_FALSE(sandbox.directory);
  EXPECT_FALSE(sandbox.node_parent);
  // Also shows that the early return comes before the ".git" marker is made in the scratch
  // directory.
  EXPECT_THAT(Listing(paths_.temp_dir), IsEmpty());
}

// The known inputs of a C file hold its headers and the configuration files
// above it, and the snapshot shows exactly those.
TEST_F(SandboxTest, SnapshotShowsExactlyTheKnownInputs) {
  // The four symlinks cover the outcomes of MakeSymlinks(): `data` is linked although its target
  // does not exist, `bad` has an unknown key and is skipped, .snaprc is skipped because the
  // snapshot already holds that name, and `run_from` expands to "." for an action at the
  // repository root.
  Configure(Definition("snap",
                       "      direct_configs: [.snaprc]\n"
                       "      affects_cache: [shared.cfg]\n"
                       "      symlinks:\n"
                       "        - {from: '${workspace}/data', to: data}\n"
                       "        - {from: '${nope}/x', to: bad}\n"
                       "        - {from: '${linter_dir}', to: .snaprc}\n"
                       "        - {from: '${run_from}', to: run_from}\n",
                       ", cache_results: true"));
  // b.h is reached only through a.h, so finding it takes a scan that follows headers of headers.
  // The system header lies outside the repository and adds no input.
  WriteSandboxFile(repo_ / "src/a.c", "#include \"a.h\"\n#include <stdio.h>\n");
  WriteSandboxFile(repo_ / "src/a.h", "#include \"../include/b.h\"\n");
  WriteSandboxFile(repo_ / "include/b.h");
  WriteSandboxFile(repo_ / "include/unused.h");
  WriteSandboxFile(repo_ / "src/other.c");
  WriteSandboxFile(repo_ / "src/.snaprc");
  WriteSandboxFile(repo_ / ".snaprc");
  // This directory is not above src/a.c, so its settings file must stay out of the inputs, as must
  // unused.h and other.c.
  WriteSandboxFile(repo_ / "lib/.snaprc");
  // Missing at the repository root and present only in the hidden settings directory, which is
  // what gives it a type of its own below.
  WriteSandboxFile(repo_ / ".torvy/configs/shared.cfg");
  WriteSandboxFile(repo_ / "compile_commands.json",
                   fmt::format(R"([{{"directory": "{}", "file": "src/a.c",
                        "command": "gcc -c src/a.c -o a.o"}}])",
                               repo_.string()));

  JsonCompileCommandsDatabase database(repo_.string(), {}, {});
  database.Query({"src/a.c"});
  KnownInputs inputs;
  CompileCommandsIncludeScanner().Scan(
      inputs, Get("snap").command(), base::AbsolutePath(repo_), "src/a.c",
      {.paths = &paths_, .database = &database});
  using T = LinterInputType;
  EXPECT_THAT(inputs,
              UnorderedElementsAre(
                  Pair(base::RelativePath("src/a.c"), T::kIncludeScan),
                  Pair(base::RelativePath("src/a.h"), T::kIncludeScan),
                  Pair(base::RelativePath("include/b.h"), T::kIncludeScan),
                  Pair(base::RelativePath("src/.snaprc"), T::kIncludeScan),
                  Pair(base::RelativePath(".snaprc"), T::kIncludeScan),
                  Pair(base::RelativePath(".torvy/configs/shared.cfg"),
                       T::kHiddenConfigIncludeScan)));

  // Declared outside the block, so that the path can be checked after the Sandbox is gone.
  fs::path directory;
  {
    Sandbox sandbox = Prepare("snap", {"src/a.c"}, {&inputs});
    ASSERT_TRUE(sandbox.directory);
    directory = sandbox.directory->path();
    // The run root has its links resolved, and the temporary root may itself lie behind a link, so
    // the comparison resolves the directory too.
    EXPECT_EQ(sandbox.run_root.path(), fs::canonical(directory));
    auto in_repo = [&](const std::string& path) {
      return "link -> " + (repo_ / path).string();
    };
    // There is no .torvy entry: the snapshot loop skips the hidden file's path, and LinkConfigs()
    // adds it at the root by name instead.
    std::map<std::string, std::string> expected = {
        {"src", "dir"},
        // The target is a copy, which a tool that skips links still reads.
        {"src/a.c", "file"},
        {"src/a.h", in_repo("src/a.h")},
        {"src/.snaprc", in_repo("src/.snaprc")},
        {"include", "dir"},
        {"include/b.h", in_repo("include/b.h")},
        {".snaprc", in_repo(".snaprc")},
        // Hidden configuration is linked by name at the root.
        {"shared.cfg", in_repo(".torvy/configs/shared.cfg")},
        {"data", in_repo("data")},
        {"run_from", "link -> ."},
    };
    // Comparing the whole map makes an extra entry fail as well as a missing one, which is the
    // point of a snapshot: a file seen here but absent from the cache key could change a result
    // unnoticed.
    EXPECT_EQ(Listing(directory), expected);
  }
  EXPECT_FALSE(fs::exists(directory));
}

// A snapshot copies each target that is a file, links its other targets,
// and never waits on a FIFO in a target's place; a kind that copies every
// target refuses one that is not a file.
TEST_F(SandboxTest, SnapshotCopiesTheTargetsThatAreFiles) {
  Configure(Definition("snap", "", ", cache_results: true") +
            Definition("copying", "",
                       ", cache_results: true, sandbox_type: copy_targets"));
  // Past one kernel copy call's and one read buffer's worth.
  std::string large(200000, 'x');
  // Varies the contents so that a lost or misplaced piece is noticed: byte 0 becomes 'a', byte 97
  // becomes 't' (97 % 26 = 19) and byte 194 becomes 'm'. The pattern repeats only after 97 * 26 =
  // 2522 bytes.
  for (size_t i = 0; i < large.size(); i += 97) large[i] = char('a' + i % 26);
  WriteSandboxFile(repo_ / "src/large.c", large);
  WriteSandboxFile(repo_ / "src/empty.c", "");
  WriteSandboxFile(repo_ / "src/real.c", "int real;\n");
  // The link's target is relative and resolves beside the link, to src/real.c.
  fs::create_symlink("real.c", repo_ / "src/alias.c");
  fs::create_directories(repo_ / "pkg");
  // No writer ever opens this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(mkfifo((repo_ / "src/pipe.c").c_str(), 0600), 0);

  struct Case {
    std::string target;
    std::string listed;    // "file", or "link" to the repository's path
    std::string contents;  // of a copy
  };
  // With the default sandbox kind a target is copied only if it resolves to a regular file. The
  // directory, the FIFO and the missing file fail that test and become links, which are created
  // without opening their targets; the last one dangles.
  const Case cases[] = {
      {"src/large.c", "file", large},
      {"src/empty.c", "file", ""},
      // A link to a file is copied with the file's contents.
      {"src/alias.c", "file", "int real;\n"},
      {"pkg", "link", ""},
      {"src/pipe.c", "link", ""},
      {"src/missing.c", "link", ""},
  };
  for (const Case& c : cases) {
    KnownInputs inputs = {{c.target, LinterInputType::kIncludeScan}};
    Sandbox sandbox = Prepare("snap", {c.target}, {&inputs});
    ASSERT_TRUE(sandbox.directory) << c.target;
    const fs::path copy = sandbox.directory->path() / c.target;
    const std::string listed = Listing(sandbox.directory->path())[c.target];
    if (c.listed == "file") {
      EXPECT_EQ(listed, "file") << c.target;
      EXPECT_EQ(ReadSandboxFile(copy), c.contents) << c.target;
      // The copy is the run's own: writing it leaves the repository alone.
      std::ofstream(copy, std::ios::binary | std::ios::trunc) << "changed";
      // For src/alias.c this reads through the repository's link, so it would also notice a change
      // to src/real.c.
      EXPECT_EQ(ReadSandboxFile(repo_ / c.target), c.contents) << c.target;
    } else {
      EXPECT_EQ(listed, "link -> " + (repo_ / c.target).string()) << c.target;
    }
  }

  // The copy_targets kind puts every target among the copies without asking what it is. CopyFile()
  // then opens the FIFO without blocking, sees from fstat() that it is no regular file and throws
  // with EINVAL.
  KnownInputs pipe = {{"src/pipe.c", LinterInputType::kIncludeScan}};
  EXPECT_THROW(Prepare("copying", {"src/pipe.c"}, {&pipe}),
               base::ErrnoException);
  KnownInputs missing = {{"src/missing.c", LinterInputType::kIncludeScan}};
  EXPECT_THROW(Prepare("copying", {"src/missing.c"}, {&missing}),
               base::ErrnoException);
  // The same linter accepts a regular file, so the two failures above come from the targets and
  // not from the definition.
  KnownInputs real = {{"src/real.c", LinterInputType::kIncludeScan}};
  Sandbox copied = Prepare("copying", {"src/real.c"}, {&real});
  ASSERT_TRUE(copied.directory);
  EXPECT_EQ(ReadSandboxFile(copied.directory->path() / "src/real.c"),
            "int real;\n");
}

// Linters check a script's execute bit; an in-place formatter rewrites its
// copy even of a read-only file.
TEST_F(SandboxTest, CopiesKeepThePermissionBitsOfTheirSources) {
  Configure(Definition("snap", "", ", cache_results: true"));
  // Pairs of the source's mode and the copy's, which is (mode & 0777) | 0600. So 0444 becomes
  // 0644, gaining the owner's write bit, and 04755 becomes 0755, losing the set-user-ID bit.
  const std::pair<fs::perms, fs::perms> cases[] = {
      {fs::perms(0755), fs::perms(0755)},
      {fs::perms(0644), fs::perms(0644)},
      // Bits the umask would take from a new file.
      {fs::perms(0777), fs::perms(0777)},
      {fs::perms(0640), fs::perms(0640)},
      {fs::perms(0444), fs::perms(0644)},
      {fs::perms(04755), fs::perms(0755)},
  };
  for (const auto& [source, copy] : cases) {
    WriteSandboxFile(repo_ / "bin/tool");
    // Set explicitly with `replace`, since the mode of the new file depends on the umask of the
    // process.
    fs::permissions(repo_ / "bin/tool", source, fs::perm_options::replace);
    KnownInputs inputs = {{"bin/tool", LinterInputType::kIncludeScan}};
    Sandbox sandbox = Prepare("snap", {"bin/tool"}, {&inputs});
    ASSERT_TRUE(sandbox.directory);
    // status() follows links, so a link in place of the copy would show the source's mode. The
    // 0444 and 04755 rows, where the two modes differ, rule that out.
    EXPECT_EQ(fs::status(sandbox.directory->path() / "bin/tool").permissions(),
              copy)
        << std::oct << static_cast<unsigned>(source);
    // The next round writes this path again, which a file still at 0444 would refuse to an
    // ordinary user.
    fs::permissions(repo_ / "bin/tool", fs::perms(0644),
                    fs::perm_options::replace);
    fs::remove(repo_ / "bin/tool");
  }
}

// Both linters are prepared with `keep` set. Only the snapshot branch of PrepareSandbox() looks at
// it; a mirror is always held by the Sandbox and deleted with it.
TEST_F(SandboxTest, VerboseKeepsOnlySnapshots) {
  Configure(
      Definition("snap", "", ", cache_results: true") +
      Definition("fmt", "", ", in_place: true, formatter: true", "rewrite"));
  WriteSandboxFile(repo_ / "src/a.c");
  KnownInputs inputs = {{"src/a.c", LinterInputType::kIncludeScan}};
  fs::path kept;
  fs::path mirror;
  {
    Sandbox snapshot = Prepare("snap", {"src/a.c"}, {&inputs}, true);
    // Taken from the run root because a kept snapshot leaves `directory` empty: nothing in the
    // Sandbox owns it.
    kept = snapshot.run_root.path();
    Sandbox copy = Prepare("fmt", {"src/a.c"}, {}, true);
    mirror = copy.run_root.path();
  }
  EXPECT_TRUE(fs::is_regular_file(kept / "src/a.c"));
  EXPECT_FALSE(fs::exists(mirror));
  // No object deletes a kept sandbox, so the test does.
  fs::remove_all(kept);
}

// An in-place formatter rewrites a copy; the repository keeps its file.
TEST_F(SandboxTest, InPlaceFormatterRewritesItsCopy) {
  Configure(Definition("fmt", "      direct_configs: [.clang-format]\n",
                       ", in_place: true, formatter: true", "rewrite"));
  const std::string source = "int f(int x){\nx++;\nreturn x;\n}\n";
  WriteSandboxFile(repo_ / "src/a.c", source);
  // These two show how far the mirror is walked. src holds a copied target and must be a real
  // directory, with b.c linked inside it; docs holds none, so a single link stands for the whole
  // directory.
  WriteSandboxFile(repo_ / "src/b.c");
  WriteSandboxFile(repo_ / "docs/readme");
  Sandbox sandbox = Prepare("fmt", {"src/a.c"});
  ASSERT_TRUE(sandbox.directory);
  const fs::path root = sandbox.directory->path();
  EXPECT_EQ(Listing(root)["src"], "dir");
  EXPECT_EQ(Listing(root)["src/a.c"], "file");
  EXPECT_EQ(Listing(root)["src/b.c"],
            "link -> " + (repo_ / "src/b.c").string());
  EXPECT_EQ(Listing(root)["docs"], "link -> " + (repo_ / "docs").string());
  // From the plugin, since the repository has no style file.
  EXPECT_EQ(Listing(root)[".clang-format"],
            "link -> " + (plugin_ / "styles/.clang-format").string());

  base::ExecuteOptions options;
  // The formatter gets a relative path and starts in the sandbox, so src/a.c names the copy and
  // not the repository's file.
  options.run_from = sandbox.run_root.string();
  options.capture_stderr = true;
  base::ExecutionResult result =
      base::Execute({"clang-format", "-i", "--style=file", "src/a.c"}, options);
  ASSERT_EQ(result.exit_code, 0) << result.std_err;
  EXPECT_EQ(ReadSandboxFile(repo_ / "src/a.c"), source);
  // The plugin's style file was found: eight columns of indentation.
  EXPECT_THAT(ReadSandboxFile(root / "src/a.c"),
              HasSubstr("\n        return x;\n"));
}

// The four names walk through the order in CollectConfigLinks(): the base itself, then
// .torvy/configs, then .torvy/config, then a plugin's export. `two` exists in the last three
// places, and the first of them must win.
TEST_F(SandboxTest, ConfigurationLinksPreferTheRepository) {
  Configure(Definition("cfg", "      direct_configs: [one, two, three, four]\n",
                       ", in_place: true") +
                Definition("plain", "", ""),
            "  exported_configs:\n    - {plugin_id: styles, configs: [x/two, "
            "x/four]}\n");
  WriteSandboxFile(plugin_ / "x/two");
  WriteSandboxFile(plugin_ / "x/four");
  WriteSandboxFile(repo_ / "one");  // in the tree: never linked
  WriteSandboxFile(repo_ / ".torvy/configs/one");
  WriteSandboxFile(repo_ /
                   ".torvy/configs/two");  // configs wins over the plugin
  WriteSandboxFile(repo_ / ".torvy/config/two");
  WriteSandboxFile(repo_ / ".torvy/config/three");
  // No targets are needed: an in-place command gets a mirror anyway, and nothing is copied into
  // it.
  Sandbox sandbox = Prepare("cfg", {});
  std::map<std::string, std::string> listing =
      Listing(sandbox.directory->path());
  // This link is part of the mirror of the tree. Had the configuration been linked, it would point
  // into .torvy/configs.
  EXPECT_EQ(listing["one"], "link -> " + (repo_ / "one").string());
  EXPECT_EQ(listing["two"],
            "link -> " + (repo_ / ".torvy/configs/two").string());
  EXPECT_EQ(listing["three"],
            "link -> " + (repo_ / ".torvy/config/three").string());
  EXPECT_EQ(listing["four"], "link -> " + (plugin_ / "x/four").string());
}

// A linked configuration makes a mirror of the tree; its target is a copy,
// since many tools skip a target that is a link and report nothing.
TEST_F(SandboxTest, MirrorCopiesTheTargetFilesOfEveryKind) {
  Configure(Definition("normal", "      direct_configs: [.lintrc]\n", "") +
            Definition("expanded", "      direct_configs: [.lintrc]\n",
                       ", sandbox_type: expanded"));
  WriteSandboxFile(repo_ / ".torvy/configs/.lintrc");
  WriteSandboxFile(repo_ / "src/a.c", "int a;\n");
  WriteSandboxFile(repo_ / "src/b.c");
  fs::create_directories(repo_ / "pkg");
  // Neither command is cacheable or in place; the settings file to link is what makes
  // PrepareSandbox() build a mirror for both.
  for (const std::string name : {"normal", "expanded"}) {
    Sandbox sandbox = Prepare(name, {"src/a.c", "pkg"});
    ASSERT_TRUE(sandbox.directory) << name;
    std::map<std::string, std::string> listing =
        Listing(sandbox.directory->path());
    EXPECT_EQ(listing["src/a.c"], "file") << name;
    EXPECT_EQ(ReadSandboxFile(sandbox.directory->path() / "src/a.c"),
              "int a;\n");
    EXPECT_EQ(listing["src/b.c"], "link -> " + (repo_ / "src/b.c").string())
        << name;
    // A directory target is not a file to copy.
    EXPECT_NE(listing["pkg"], "file") << name;
  }
}

// The refusals come from different steps. `ghost` and `missing` fail while the configuration is
// collected, before any directory is made; `through` fails in LinkConfigs(), `up` and `abs` in
// MakeSymlinks(). The last two are in place because without a sandbox their symlinks entries would
// never be looked at. For `abs`, joining an absolute path to the sandbox path yields the absolute
// path alone, which is not below the sandbox.
TEST_F(SandboxTest, BadExportsAndEscapingLinksAreRefused) {
  Configure(
      Definition("ghost", "      direct_configs: [g.cfg]\n", "") +
          Definition("missing", "      direct_configs: [m.cfg]\n", "") +
          Definition("up", "      symlinks: [{from: /etc, to: ../out}]\n",
                     ", in_place: true") +
          Definition("abs", "      symlinks: [{from: /etc, to: /tmp/x}]\n",
                     ", in_place: true") +
          Definition("through", "      direct_configs: [src/c.cfg]\n", ""),
      "  exported_configs:\n"
      "    - {plugin_id: nobody, configs: [g.cfg]}\n"
      "    - {plugin_id: styles, configs: [m.cfg]}\n");
  // The repository has this file, so no link would be needed, yet the export's unknown plugin is
  // still reported: the export is resolved before its need is considered.
  WriteSandboxFile(repo_ / "g.cfg");
  // The target lies at the root on purpose. A target below src would make src a real directory in
  // the mirror, and the link of `through` would then stay inside the sandbox.
  WriteSandboxFile(repo_ / "top.c");
  WriteSandboxFile(repo_ / "src/a.c");
  // Linked through the mirror's link to src (no target lies there), this
  // would land in the tree.
  WriteSandboxFile(repo_ / ".torvy/configs/src/c.cfg");
  struct Case {
    std::string linter;
    std::string message;
  } cases[] = {
      {"ghost", "Invalid exported config g.cfg with unknown plugin id nobody"},
      {"missing", "Exported config m.cfg from plugin id styles does not exist"},
      {"up", "Linter up: symlink ../out would be created outside its sandbox"},
      {"abs",
       "Linter abs: symlink /tmp/x would be created outside its sandbox"},
      {"through",
       "Linter through: configuration src/c.cfg would be linked outside its "
       "sandbox"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.linter);
    EXPECT_EQ(UserError([&] { Prepare(c.linter, {"top.c"}); }), c.message);
  }
  EXPECT_FALSE(fs::exists(repo_ / "src/c.cfg"));
  EXPECT_FALSE(fs::exists(scratch_.path() / "out"));
  // Nothing is left behind by the failed preparations but the mark of a
  // repository root that the scratch directory keeps for every sandbox.
  const std::map<std::string, std::string> marked{{".git", "dir"}};
  // A sandbox that was already begun is a local of PrepareSandbox(), so the exception deletes it
  // on the way out. The marker is made before the links are checked and belongs to no Sandbox.
  EXPECT_EQ(Listing(paths_.temp_dir), marked);
}

// The definition asks for no cache, rewriting or settings; the Node.js runtime alone leads to the
// mirror.
TEST_F(SandboxTest, NodeLinterSeesItsNodeModules) {
  Configure(
      Definition("nodey", "      runtime: node\n      package: nodey\n", ""));
  WriteSandboxFile(repo_ / "a.c");
  const Linter& linter = Get("nodey");
  {
    // Missing: logged, and the linter still runs in a sandbox.
    Sandbox sandbox = Prepare("nodey", {"a.c"});
    ASSERT_TRUE(sandbox.node_parent);
    ASSERT_TRUE(sandbox.directory);
    // Node.js looks for packages in node_modules of the directory it starts from and of those
    // above, so the sandbox must lie directly below the directory that holds the link.
    EXPECT_EQ(sandbox.directory->path().parent_path(),
              sandbox.node_parent->path());
    EXPECT_FALSE(fs::exists(sandbox.node_parent->path() / "node_modules"));
  }
  // Made only after the first preparation, which had to meet an install directory without
  // packages.
  fs::create_directories(linter.install_dir().path() / "node_modules/.bin");
  Sandbox sandbox = Prepare("nodey", {"a.c"});
  const fs::path link = sandbox.node_parent->path() / "node_modules";
  EXPECT_EQ(fs::read_symlink(link),
            linter.install_dir().path() / "node_modules");
  EXPECT_TRUE(fs::exists(sandbox.run_root.path() / "a.c"));
}

// Uses the sets as PrepareSandbox() does: the paths to be copied are left out of the tree, for
// PlaceCopies() to fill in later.
TEST(SandboxTreeTest, ExpandsOnlyAlongTheSets) {
  base::AutoDeleteDir base_dir = base::AutoDeleteDir::Create("tree-base-");
  const fs::path base = base_dir.path();
  WriteSandboxFile(base / "a/b/c.txt");
  WriteSandboxFile(base / "a/b/d.txt");
  WriteSandboxFile(base / "a/e.txt");
  WriteSandboxFile(base / "f/g.txt");
  WriteSandboxFile(base / "h/i.txt");
  base::AutoDeleteDir parent = base::AutoDeleteDir::Create("tree-parent-");
  base::AutoDeleteDir tree = MakeSandboxTree(
      base::AbsolutePath(base), {}, {}, {"a/b/c.txt"}, {"h"}, parent.path());
  // c.txt is absent while its directories a and a/b are real, so that a copy can be put there
  // without writing through a link. h is real only because it was named for expansion; f is
  // touched by no set and stays one link.
  EXPECT_EQ(Listing(tree.path()),
            (std::map<std::string, std::string>{
                {"a", "dir"},
                {"a/b", "dir"},
                {"a/b/d.txt", "link -> " + (base / "a/b/d.txt").string()},
                {"a/e.txt", "link -> " + (base / "a/e.txt").string()},
                {"f", "link -> " + (base / "f").string()},
                {"h", "dir"},
                {"h/i.txt", "link -> " + (base / "h/i.txt").string()},
            }));
  EXPECT_EQ(tree.path().parent_path(), parent.path());
}

TEST(NodeModulesCheckTest, MissingBinDirectoryFails) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("node-check-");
  const fs::path bin = dir.path() / "node_modules/.bin";
  // Catches the exception by hand, as the message is checked too and must name the full path.
  try {
    CheckNodeModules(bin);
    ADD_FAILURE() << "no exception";
  } catch (const base::UserException& e) {
    EXPECT_EQ(e.what(), bin.string() + " does not exist");
  }
  // Existence is all that is checked, so an empty directory is enough.
  fs::create_directories(bin);
  EXPECT_NO_THROW(CheckNodeModules(bin));
}

}  // namespace sandbox_test
}  // namespace
}  // namespace torvy::cli::lint

namespace torvy::cli::lint {
namespace {
// Unique within the test executable, whose sources may share a unit.
namespace sandbox_test {

// A raw string, so ${target} reaches the configuration as written, without the doubled braces of
// the fmt-built ones. cache_results is what selects a snapshot.
constexpr char kSnapshotConfig[] = R"(version: 0.1
lint:
  definitions:
    - name: lister
      files: [c-source]
      include_scanner_type: compile_command
      direct_configs: [.listerrc]
      commands:
        - {name: lint, output: pass_fail, run: "lister ${target}", success_codes: [0, 1], cache_results: true}
  enabled: [lister]
)";

class SnapshotRunTest : public testing::LinterRunTest {};

// A cacheable linter runs where it sees the known inputs of its target and
// nothing else: the file, its headers and the configuration above it.
TEST_F(SnapshotRunTest, LinterSeesExactlyTheKnownInputs) {
  // Kept outside the sandbox: inside, the record could show up in its own listing and would be
  // deleted with the directory.
  const fs::path seen = scratch_.path() / "seen";
  // The script stands in for the linter and lists its working directory. %y prints an entry's own
  // type without following links, so a copy shows as "f" and a link as "l"; -mindepth 1 leaves out
  // "." itself, and sorting makes the order independent of the file system.
  Script("lister", "find . -mindepth 1 -printf '%y %p\\n' | sort > '" +
                       seen.string() + "'");
  Start(kSnapshotConfig);
  Write("src/a.c", "#include \"../include/b.h\"\n#include <stdlib.h>\n");
  Write("include/b.h", "#define B 1\n");
  Write("include/unused.h", "");
  Write("src/other.c", "");
  Write("src/.listerrc", "");
  Write(".listerrc", "");
  Write("compile_commands.json",
        "[{\"directory\": \"" + repo_.string() +
            "\", \"file\": \"src/a.c\", \"command\": \"cc -c src/a.c\"}]");
  const Linter& linter = Find("lister");
  const base::AbsolutePath root(repo_);
  execution_->compile_commands_database_->Query({"src/a.c"});
  KnownInputs inputs;
  execution_->compile_commands_include_scanner_->Scan(
      inputs, linter.command(), root, "src/a.c",
      IncludeScanContextOf(*execution_));

  LintAction action = Action(linter, {"src/a.c"});
  config::Paths paths = *app_->paths;
  fs::path sandbox_dir;
  {
    Sandbox sandbox = PrepareSandbox(linter, action, root, {&inputs},
                                     SandboxContext{.paths = &paths});
    ASSERT_TRUE(sandbox.directory);
    sandbox_dir = sandbox.directory->path();
    // Runs inside the block, since the sandbox is deleted when `sandbox` goes out of scope.
    linter.Lint(*execution_, root, sandbox.run_root, root, action, nullptr);
  }
  // The target is the only regular file. Neither compile_commands.json nor the .torvy directory is
  // listed, although both exist in the repository: a linter that read them would depend on
  // something outside its known inputs.
  EXPECT_EQ(base::ReadRegularFile(seen),
            "d ./include\n"
            "d ./src\n"
            "f ./src/a.c\n"
            "l ./.listerrc\n"
            "l ./include/b.h\n"
            "l ./src/.listerrc\n");
  EXPECT_FALSE(fs::exists(sandbox_dir));
}

}  // namespace sandbox_test
}  // namespace
}  // namespace torvy::cli::lint
