/*
 * Checks that cache keys differ when something that can change a lint result differs, and stay
 * equal when nothing relevant does. Key tests feed a fresh FieldHasher, take its 16-byte digest
 * and compare it with other digests, so no expected key is written down and the byte layout may
 * change freely. The fixture's linters are made from one context and one mutable definition, so a
 * test that varies the definition has to put it back between keys. The file tests build small
 * trees in the scratch directory and edit them between calls. Two table tests at the end of the
 * file's path checks need no fixture, as they depend on a definition name and an environment
 * alone.
 */
#include "torvy/cli/lint/context/linter_hash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/cli/lint/context/commit_info.h"
#include "torvy/cli/lint/context/lint_context_testing.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_factory.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {
namespace {

using Key = std::array<uint8_t, 16>;

// Linters made by the helpers point at definition_, so a change to it must be made before the
// linter is created and undone before the next independent key.
class LinterHashTest : public testing::LintContextTest {
 protected:
  // The configuration declares what later cases refer to by name. The tools helper and other share
  // a download and a version, so their keys can differ only through the tool itself. The pysrc
  // type, matching py and pyi, decides which files RepositoryReader's linter feeds.
  LinterHashTest() {
    WriteConfig(
        "downloads:\n"
        "  - name: node-dl\n"
        "    downloads: [{url: 'https://example.invalid/node-${version}'}]\n"
        "  - name: helper-dl\n"
        "    downloads: [{url: 'https://example.invalid/helper-${version}'}]\n"
        "runtimes:\n"
        "  definitions:\n"
        "    - {type: node, download: node-dl, version: 18.0.0, enabled: "
        "true, system_version: ignored}\n"
        "tools:\n"
        "  definitions:\n"
        "    - {name: helper, known_good_version: 1.0.0, download: helper-dl, "
        "shims: [helper]}\n"
        "    - {name: other, known_good_version: 1.0.0, download: helper-dl, "
        "shims: [other]}\n"
        "  enabled: [helper@1.0.0, other@1.0.0]\n"
        "lint:\n"
        "  files:\n"
        "    - {name: pysrc, extensions: [py, pyi]}\n"
        "  downloads:\n"
        "    - name: tool-dl\n"
        "      version: 9.9.9\n"
        "      downloads: [{url: 'https://example.invalid/t-${version}'}]\n");
    context_ = Build();
    definition_.name = "fake";
  }

  // The key of a linter made from the current definition and `command`.
  Key KeyOf(const LinterCommand& command, const RunInputs& inputs = {}) {
    // The copy gets the definition's address here, so callers can leave the linter pointer unset
    // and their own command stays unchanged.
    LinterCommand copy = command;
    copy.linter = &definition_;
    auto linter = CreateLinter(*context_, copy);
    base::FieldHasher hasher;
    // Settings and run inputs are all that is fed. No target and no input file takes part, so two
    // keys differ only through the definition, the command or the inputs argument.
    HashLinterSettings(*linter, inputs, hasher);
    return hasher.Finish16();
  }

  // Writes the given files, a map from path to content, and returns the key HashKnownInputs makes
  // of them.
  Key InputsKey(const std::map<std::string, std::string>& files) {
    const base::AbsolutePath root(scratch_.path() / "inputs");
    // Starts from an empty directory, so files of an earlier call do not stay behind in this one.
    std::filesystem::remove_all(root.path());
    KnownInputs inputs;
    for (const auto& [path, content] : files) {
      std::filesystem::create_directories(
          (root / base::RelativePath(path)).path().parent_path());
      // The stream is a temporary that is flushed and closed at the end of the statement, so the
      // content is on disk before HashKnownInputs opens the file.
      std::ofstream((root / base::RelativePath(path)).path(), std::ios::binary)
          << content;
      inputs[base::RelativePath(path)] = LinterInputType::kIncludeScan;
    }
    base::FieldHasher hasher;
    HashKnownInputs(root, inputs, hasher);
    return hasher.Finish16();
  }

  // A pass/fail command over Python sources that reads the repository,
  // with setup.cfg among its settings.
  std::unique_ptr<Linter> RepositoryReader() {
    definition_.files = {"pysrc"};
    // setup.cfg is neither py nor pyi, so it can reach the key only through this list of names.
    definition_.affects_cache = {base::RelativePath("setup.cfg")};
    LinterCommand command;
    command.output = OutputType::kPassFail;
    command.run = "fake ${target}";
    command.reads_repository = true;
    // The command holds a pointer to the fixture's definition, not a copy, which is why the
    // definition is filled in first.
    command.linter = &definition_;
    return CreateLinter(*context_, command);
  }

  // Writes `text` into `root`/`path`, making its directories.
  static void Write(const std::filesystem::path& root, const std::string& path,
                    const std::string& text) {
    // For a path without a directory, such as a.py, the parent is the root itself, so the first
    // write also creates the root.
    std::filesystem::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << text;
  }

  // Built once, after the configuration is written, and shared by the linters of a test.
  std::unique_ptr<LintContext> context_;
  // Kept in the fixture so that it outlives the linters whose command points at it.
  LinterDefinition definition_;
};

// Changes one aspect of a base linter per case and requires a key that none of the earlier cases
// gave. Comparing with the base alone would let two cases share a key, for example the tools
// helper and other.
TEST_F(LinterHashTest, EveryFieldChangesTheKey) {
  // A named edit of the base. It gets both the definition and the command, and most edits touch
  // just one of them.
  struct Case {
    std::string name;
    std::function<void(LinterDefinition&, LinterCommand&)> change;
  };
  const std::vector<Case> cases = {
      {"name", [](auto& d, auto&) { d.name = "fake2"; }},
      {"command name", [](auto&, auto& c) { c.name = "fmt"; }},
      {"output", [](auto&, auto& c) { c.output = OutputType::kRegex; }},
      {"parse_regex", [](auto&, auto& c) { c.parse_regex = "(?P<x>.)"; }},
      {"error_codes", [](auto&, auto& c) { c.error_codes = {2}; }},
      {"success_codes",
       [](auto&, auto& c) {
         // The base already holds {0}, so this case tests a longer list and not merely a filled
         // one.
         c.success_codes = {0, 1};
       }},
      {"no_issues_codes", [](auto&, auto& c) { c.no_issues_codes = {0}; }},
      {"run", [](auto&, auto& c) { c.run = "fake --strict ${target}"; }},
      {"prepare_run", [](auto&, auto& c) { c.prepare_run = "make"; }},
      {"target", [](auto&, auto& c) { c.target = "${parent}"; }},
      {"run_from kind",
       [](auto&, auto& c) { c.run_from.kind = RunFromKind::kParent; }},
      {"run_from argument",
       [](auto&, auto& c) {
         c.run_from = {RunFromKind::kRootOrParentWith, "setup.cfg"};
       }},
      {"sandbox",
       [](auto&, auto& c) { c.sandbox_type = SandboxType::kExpanded; }},
      {"allow_empty_files",
       [](auto&, auto& c) { c.allow_empty_files = false; }},
      {"read_output_from",
       [](auto&, auto& c) { c.read_output_from = ReadOutputFrom::kStderr; }},
      {"std_in", [](auto&, auto& c) { c.std_in = true; }},
      {"reads_repository", [](auto&, auto& c) { c.reads_repository = true; }},
      {"reads_repository_if_config",
       [](auto&, auto& c) { c.reads_repository_if_config = "x"; }},
      {"runs_alone_if_contents",
       [](auto&, auto& c) { c.runs_alone_if_contents = "x"; }},
      {"parser run",
       [](auto&, auto& c) {
         c.parser = ParserSpec{"jq .", std::nullopt};
       }},
      {"parser runtime",
       [](auto&, auto& c) {
         // The parser command is that of the case before, so the two keys can differ only by the
         // presence of a runtime.
         c.parser = ParserSpec{"jq .", runtimes::RuntimeType::kNode};
       }},
      {"package version",
       [](auto& d, auto&) {
         d.packages = {{"fake", "1.0.1", false}};
       }},
      {"extra package",
       [](auto& d, auto&) {
         // The first package is the base's own, so it is the added second one that must change the
         // key.
         d.packages = {{"fake", "1.0.0", false}, {"plugin", "2", false}};
       }},
      {"download",
       [](auto& d, auto&) {
         d.download = "tool-dl";
         d.known_good_version = "1.0.0";
       }},
      {"download version",
       [](auto& d, auto&) {
         // Shares its download with the case before. The version alone, 2.0.0 against 1.0.0, has
         // to tell the two apart.
         d.download = "tool-dl";
         d.known_good_version = "2.0.0";
       }},
      {"tool", [](auto& d, auto&) { d.tools = {"helper"}; }},
      {"other tool", [](auto& d, auto&) { d.tools = {"other"}; }},
      {"runtime",
       [](auto& d, auto&) { d.runtime = runtimes::RuntimeType::kNode; }},
      {"environment value",
       [](auto& d, auto&) {
         d.environment = {{"A", "1", {}, false}};
       }},
      {"environment optional",
       [](auto& d, auto&) {
         // Equal to the case before but for the last flag.
         d.environment = {{"A", "1", {}, true}};
       }},
      {"environment list",
       [](auto& d, auto&) {
         // The text 1 moves from the value into the list, so the key must record which of the two
         // fields held it.
         d.environment = {{"A", "", {"1"}, false}};
       }},
  };

  // The base has a success code and a package, so that cases can alter or extend an existing value
  // as well as fill an empty one.
  LinterCommand base;
  base.output = OutputType::kPassFail;
  base.run = "fake ${target}";
  base.success_codes = {0};
  definition_.packages = {{"fake", "1.0.0", false}};
  const Key base_key = KeyOf(base);
  // A second call makes a new linter and a new hasher, so nothing that differs from object to
  // object, such as an address, may reach the key.
  EXPECT_EQ(KeyOf(base), base_key) << "the key is not stable";

  // Maps each key to the case that first gave it, so that a collision can name both sides.
  std::map<Key, std::string> seen{{base_key, "base"}};
  for (const Case& c : cases) {
    LinterDefinition& def = definition_;
    // Packages are saved because the base has one. The other definition fields reset below are
    // empty in the base and can simply be cleared.
    const auto saved_packages = def.packages;
    // The command is copied afresh for each case and needs no reset, unlike the shared definition.
    LinterCommand command = base;
    c.change(def, command);
    const Key key = KeyOf(command);
    // On a duplicate key emplace keeps the old entry and returns it, so the message names the
    // earlier case.
    auto [it, added] = seen.emplace(key, c.name);
    EXPECT_TRUE(added) << c.name << " gives the key of " << it->second;
    // Back to the base definition for the next case.
    def.name = "fake";
    def.packages = saved_packages;
    // A new case that changes a further definition field needs a reset here too, or its change
    // leaks into the keys of the cases after it.
    def.download.clear();
    def.known_good_version.clear();
    def.tools.clear();
    def.runtime.reset();
    def.environment.clear();
  }
}

TEST_F(LinterHashTest, NeighbouringFieldsNeverShareBytes) {
  // Pairs that read alike when fields are only concatenated or ended by a
  // zero byte.
  struct Pair {
    // The two edits are applied to separate commands but to the same definition, one after the
    // other.
    std::string name;
    std::function<void(LinterDefinition&, LinterCommand&)> first, second;
  };
  const std::vector<Pair> pairs = {
      {"environment name and value",
       [](auto& d, auto&) {
         // Joined without lengths, AB with an empty value and A with the value B both read AB.
         // With lengths they read 2, AB, 0 and 1, A, 1, B.
         d.environment = {{"AB", "", {}, false}};
       },
       [](auto& d, auto&) {
         d.environment = {{"A", "B", {}, false}};
       }},
      {"environment value and list",
       [](auto& d, auto&) {
         d.environment = {{"A", "xy", {}, false}};
       },
       [](auto& d, auto&) {
         // Here x and y join to the xy of the other side, so the list must be fed apart from the
         // value.
         d.environment = {{"A", "x", {"y"}, false}};
       }},
      {"one entry or two",
       [](auto& d, auto&) {
         // One variable with a two-item list and two variables with one value each both join to
         // A1B2. The number of items has to be fed to tell them apart.
         d.environment = {{"A", "1", {"B", "2"}, false}};
       },
       [](auto& d, auto&) {
         d.environment = {{"A", "1", {}, false}, {"B", "2", {}, false}};
       }},
      {"error or success code", [](auto&, auto& c) { c.error_codes = {1}; },
       [](auto&, auto& c) { c.success_codes = {1}; }},
      {"run and prepare_run",
       [](auto&, auto& c) { c.run = std::string("a\0b", 3); },
       [](auto&, auto& c) {
         // Joined by a zero byte, a and b give the same three bytes as the single run string
         // above.
         c.run = "a";
         c.prepare_run = "b";
       }},
      {"package name and version",
       [](auto& d, auto&) {
         // The explicit length of 3 keeps the zero byte inside the name. Made from the literal
         // alone, the string would end after a.
         d.packages = {{std::string("a\0b", 3), "", false}};
       },
       [](auto& d, auto&) {
         d.packages = {{"a", "b", false}};
       }},
  };
  for (const Pair& pair : pairs) {
    LinterCommand first;
    first.output = OutputType::kPassFail;
    first.run = "fake";
    // Copied before the first edit is applied, so both commands start out equal.
    LinterCommand second = first;
    pair.first(definition_, first);
    const Key first_key = KeyOf(first);
    // Environment and packages are the definition fields these pairs change. They are cleared so
    // that the second edit does not build on the first.
    definition_.environment.clear();
    definition_.packages.clear();
    pair.second(definition_, second);
    EXPECT_NE(first_key, KeyOf(second)) << pair.name;
    definition_.environment.clear();
    definition_.packages.clear();
  }
}

TEST_F(LinterHashTest, InputFilesByPathAndContent) {
  // The reference tree. The comparisons below change a content, a path or the number of files, one
  // at a time.
  const Key base = InputsKey({{"a.cfg", "x"}, {"sub/b.cfg", "y"}});
  EXPECT_EQ(InputsKey({{"sub/b.cfg", "y"}, {"a.cfg", "x"}}), base);
  EXPECT_NE(InputsKey({{"a.cfg", "x"}, {"sub/b.cfg", "z"}}), base);
  // Same contents under another name: sub/b.cfg becomes sub/c.cfg, so the path itself must be fed.
  EXPECT_NE(InputsKey({{"a.cfg", "x"}, {"sub/c.cfg", "y"}}), base);
  EXPECT_NE(InputsKey({{"a.cfg", "x"}}), base);
  // An empty file contributes no content bytes, so its mere presence must separate it from having
  // no inputs.
  EXPECT_NE(InputsKey({}), InputsKey({{"a.cfg", ""}}));
  // Ending each file with a zero byte let one file pose as two.
  EXPECT_NE(InputsKey({{"a", std::string("x\0b\0y", 5)}}),
            InputsKey({{"a", "x"}, {"b", "y"}}));
  // Contents longer than one read chunk count to their last byte.
  std::string big(20000, 'q');
  const Key big_key = InputsKey({{"big", big}});
  // The size stays at 20000 bytes and only the last one changes, so a key made from the length or
  // the start of the file would not notice.
  big.back() = 'r';
  EXPECT_NE(InputsKey({{"big", big}}), big_key);
}

// The reference for DigestOfFile: the text is hashed directly in memory, so no remembered file
// digest can influence the expected value.
std::array<uint8_t, 32> DigestOfText(std::string_view text) {
  base::Blake3 digest;
  digest.Update(text);
  std::array<uint8_t, 32> out;
  digest.Finalize(out.data(), out.size());
  return out;
}

// Unchanged settled files are not read again, yet an edit in place that
// keeps the size, even one that sets the modification time back, or a
// file replaced by another of the same size and time, gives its own digest.
TEST_F(LinterHashTest, RememberedDigestsFollowEveryEdit) {
  const std::filesystem::path dir = scratch_.path() / "remembered";
  std::filesystem::create_directories(dir);
  const std::filesystem::path file = dir / "setup.cfg";
  const std::filesystem::path other = dir / "other.cfg";
  std::ofstream(file, std::ios::binary) << "abc";
  std::ofstream(other, std::ios::binary) << "xyz";
  // Taken before any edit, as the times to be restored later are those of the original content.
  struct stat old_stat;
  ASSERT_EQ(::stat(file.c_str(), &old_stat), 0);
  // Past the settling time, so the digests are remembered.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  EXPECT_EQ(DigestOfFile(file), DigestOfText("abc"));
  // The repeated call covers the answer given for an unchanged file. The other file has the same
  // size of 3 bytes, so a digest remembered by size alone would show up as a wrong result.
  EXPECT_EQ(DigestOfFile(file), DigestOfText("abc"));
  EXPECT_EQ(DigestOfFile(other), DigestOfText("xyz"));

  // Same size, same inode, modification time put back.
  std::ofstream(file, std::ios::binary | std::ios::in) << "abd";
  // utimensat takes the access time first and the modification time second. Setting them moves the
  // change time to the present, and a program cannot set that one back this way.
  const struct timespec times[2] = {old_stat.st_atim, old_stat.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
  // Device, inode, size and modification time all equal the remembered ones. The change time is
  // what reveals the edit from abc to abd.
  EXPECT_EQ(DigestOfFile(file), DigestOfText("abd"));

  // Same size, modification time changed.
  std::ofstream(other, std::ios::binary | std::ios::in) << "xy!";
  EXPECT_EQ(DigestOfFile(other), DigestOfText("xy!"));

  // Replaced by a renamed file of the same size.
  const std::filesystem::path next = dir / "next.cfg";
  // Three bytes again, so the size cannot give the replacement away.
  std::ofstream(next, std::ios::binary) << "zzz";
  // A rename keeps the path but puts another inode behind it, so a digest remembered for the path
  // alone would be stale.
  std::filesystem::rename(next, file);
  EXPECT_EQ(DigestOfFile(file), DigestOfText("zzz"));
}

TEST_F(LinterHashTest, UnreadableInputsThrow) {
  const base::AbsolutePath root(scratch_.path() / "unreadable");
  std::filesystem::create_directories(root.path() / "dir");
  // Neither waits: a FIFO for a writer, an endless device for its end.
  ASSERT_EQ(::mkfifo((root.path() / "fifo.py").c_str(), 0600), 0);
  // The link has the name of an ordinary settings file, so what matters is the type of the file it
  // leads to and not that of the link.
  std::filesystem::create_symlink("/dev/zero", root.path() / "zero.cfg");
  // Shared by all four attempts. Its digest is never taken, so whatever a failed call has fed does
  // no harm.
  base::FieldHasher hasher;
  for (const char* path : {"missing.cfg", "dir", "fifo.py", "zero.cfg"}) {
    KnownInputs inputs{
        {base::RelativePath(path), LinterInputType::kIncludeScan}};
    EXPECT_THROW(HashKnownInputs(root, inputs, hasher), base::ErrnoException)
        << path;
  }
}

// What a command that reads the repository is keyed on: the tree's layout
// and the files of its types and configuration names, nothing else.
TEST_F(LinterHashTest, RepositoryInputsFollowTheTreesSourcesAndSettings) {
  namespace fs = std::filesystem;
  auto linter = RepositoryReader();
  const fs::path root = scratch_.path() / "tree";
  auto write = [&root](const std::string& path, const std::string& text) {
    Write(root, path, text);
  };
  // Rebuilds the same tree from nothing, so each edit is judged alone. README.md and .git are part
  // of it, so the cases can change existing files that the key leaves out.
  auto make_tree = [&] {
    fs::remove_all(root);
    write("a.py", "import pkg.b\n");
    write("pkg/b.py", "X = 1\n");
    write("README.md", "notes\n");
    write("setup.cfg", "[tool]\n");
    write(".git/HEAD", "ref: refs/heads/main\n");
  };
  // Walks the tree anew on each call with the default arguments: files by type and name, and no
  // shadow tree.
  auto key = [&] {
    base::FieldHasher hasher;
    HashRepositoryInputs(*linter, base::AbsolutePath(root), hasher);
    return hasher.Finish16();
  };
  make_tree();
  const Key base_key = key();
  EXPECT_EQ(key(), base_key) << "the key is not stable";

  // An edit of the fresh tree, and whether the key must then differ from the key of the unedited
  // tree.
  struct Case {
    std::string name;
    std::function<void()> edit;
    bool changes;
  };
  const std::vector<Case> cases = {
      {"imported module edited", [&] { write("pkg/b.py", "X = 2\n"); }, true},
      {"stub added", [&] { write("pkg/c.pyi", ""); }, true},
      {"module removed", [&] { fs::remove(root / "pkg/b.py"); }, true},
      {"settings edited", [&] { write("setup.cfg", "[tool]\nx = 1\n"); }, true},
      {"settings of a subdirectory", [&] { write("pkg/setup.cfg", ""); }, true},
      {"namespace directory", [&] { fs::create_directories(root / "ns"); },
       true},
      {"link to a directory of the tree",
       [&] { fs::create_directory_symlink(root / "pkg", root / "alias"); },
       true},
      {"link leaving the tree",
       [&] { fs::create_directory_symlink("/", root / "outside"); }, true},
      {"other file type", [&] { write("README.md", "more notes\n"); }, false},
      {"git's own files", [&] { write(".git/index", "x"); }, false},
      {"Torvy's own files", [&] { write(".torvy/out/r.yaml", "x"); }, false},
      {"compiled modules",
       [&] { write("pkg/__pycache__/b.cpython-311.pyc", "x"); }, false},
      {"a tool's tagged cache",
       [&] {
         // The tag file begins with the cache directory signature, which makes the walk leave out
         // the whole directory. Its name, .mypy_cache, is not what decides.
         write(".mypy_cache/CACHEDIR.TAG",
               "Signature: 8a477f597d28d172789f06886806bc55\n# mypy\n");
         // A py file, so it would change the key if the tagged directory were walked.
         write(".mypy_cache/3.11/pkg/b.py", "X = 3\n");
       },
       false},
      {"a cache tag without the signature",
       [&] {
         // The file name alone is not enough. Without the signature the directory is walked like
         // any other, and gen.py counts.
         write("build/CACHEDIR.TAG", "Signature: none\n");
         write("build/gen.py", "G = 1\n");
       },
       true},
      {"a tag at the top of the tree",
       [&] {
         // The signature is valid here but stands in the root, which is still walked, so the edit
         // of pkg/b.py must give a new key.
         write("CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55");
         write("pkg/b.py", "X = 2\n");
       },
       true},
      {"a pipe named like a source",
       [&] { ASSERT_EQ(::mkfifo((root / "pipe.py").c_str(), 0600), 0); },
       false},
  };
  for (const Case& c : cases) {
    make_tree();
    c.edit();
    // Both directions matter: a key that ignores a relevant edit serves a stale result, and one
    // that follows an irrelevant edit discards a good one.
    if (c.changes) {
      EXPECT_NE(key(), base_key) << c.name;
    } else {
      EXPECT_EQ(key(), base_key) << c.name;
    }
  }

  // A file reached through a link to a directory of the tree is read too.
  make_tree();
  fs::create_directories(root / "real");
  write("real/m.py", "A = 1\n");
  // In byte order linked comes before real, so the directory is walked under the link's name. The
  // edit below is made under the real name and must still be seen.
  fs::create_directory_symlink(root / "real", root / "linked");
  const Key linked = key();
  write("real/m.py", "A = 2\n");
  EXPECT_NE(key(), linked);
}

// The upstream tree is a shadow tree of the work tree: keyed as the tree
// it shows, the same content gives the same key on both sides.
TEST_F(LinterHashTest, AShadowTreeIsKeyedAsTheTreeItShows) {
  namespace fs = std::filesystem;
  // No configuration file names are set here, so the py and pyi files and the layout decide the
  // key.
  definition_.files = {"pysrc"};
  LinterCommand command;
  command.output = OutputType::kPassFail;
  command.run = "fake ${target}";
  command.reads_repository = true;
  command.linter = &definition_;
  auto linter = CreateLinter(*context_, command);
  auto write = [](const fs::path& root, const std::string& path,
                  const std::string& text) {
    fs::create_directories((root / path).parent_path());
    std::ofstream(root / path, std::ios::binary) << text;
  };
  // The trees differ only in the text of pkg/b.py, given as module.
  auto make_tree = [&](const fs::path& root, const std::string& module) {
    write(root, "a.py", "import pkg.b\n");
    write(root, "pkg/b.py", module);
    write(root, "pkg/sub/c.py", "C = 1\n");
    write(root, "docs/d.py", "D = 1\n");
  };
  // A null shadow_of keys the root as a plain tree; otherwise links into the given tree are fed as
  // what they stand for.
  auto key = [&](const fs::path& root, const base::AbsolutePath* shadow_of) {
    base::FieldHasher hasher;
    HashRepositoryInputs(*linter, base::AbsolutePath(root), hasher, false,
                         shadow_of);
    return hasher.Finish16();
  };
  const base::AbsolutePath work(scratch_.path() / "work");
  make_tree(work.path(), "X = 1\n");
  // A plain copy of the older state, written out in full. Its key is what a shadow tree showing
  // that state must give.
  const fs::path older = scratch_.path() / "older";
  make_tree(older, "X = 0\n");

  // Nothing differs: every entry is a link into the work tree.
  base::AutoDeleteDir same =
      BuildShadowTree(work, FileChanges{}, {"same", scratch_.path()});
  // Fed as links leaving the tree, these entries would give another key than the real files and
  // directories do.
  EXPECT_EQ(key(same.path(), &work), key(work.path(), nullptr));

  // pkg/b.py differs: pkg is a directory of links but for the older file.
  FileChanges changes;
  changes.modified.insert(base::RelativePath("pkg/b.py"));
  base::AutoDeleteDir shadow =
      BuildShadowTree(work, changes, {"shadow", scratch_.path()});
  // Confirms the mixed shape this part relies on: a real pkg directory that still holds links,
  // such as pkg/sub.
  ASSERT_TRUE(fs::is_directory(fs::symlink_status(shadow.path() / "pkg")));
  ASSERT_TRUE(fs::is_symlink(shadow.path() / "pkg" / "sub"));
  // The change set names the path but carries no text, so the older content is written here.
  write(shadow.path(), "pkg/b.py", "X = 0\n");
  EXPECT_EQ(key(shadow.path(), &work), key(older, nullptr));
  EXPECT_NE(key(shadow.path(), &work), key(work.path(), nullptr));
  // Through the links, a file of the work tree is read as it is now.
  write(work.path(), "pkg/sub/c.py", "C = 2\n");
  // pkg/sub leads into the work tree, so the shadow tree now shows C = 2, while the older copy
  // still has C = 1.
  EXPECT_NE(key(shadow.path(), &work), key(older, nullptr));
  // A link of the work tree stays the link it is, shown through a link of
  // the shadow tree or not.
  write(work.path(), "pkg/sub/c.py", "C = 1\n");
  // A link inside the work tree to another of its directories. It must not be mistaken for one of
  // the shadow tree's own links.
  fs::create_directory_symlink(work.path() / "docs",
                               work.path() / "pkg" / "alias");
  const Key with_link = key(work.path(), nullptr);
  base::AutoDeleteDir linked_same =
      BuildShadowTree(work, FileChanges{}, {"linked-same", scratch_.path()});
  // Nothing is changed here, so pkg is itself a link and the alias is met behind it.
  EXPECT_EQ(key(linked_same.path(), &work), with_link);
  base::AutoDeleteDir linked =
      BuildShadowTree(work, changes, {"linked", scratch_.path()});
  // Here pkg is a real directory, so the alias is met directly as a link in the shadow tree.
  ASSERT_TRUE(fs::is_symlink(linked.path() / "pkg" / "alias"));
  // Writes the work tree's own text, so both sides have equal content although the change set
  // lists the file as modified.
  write(linked.path(), "pkg/b.py", "X = 1\n");
  EXPECT_EQ(key(linked.path(), &work), with_link);
  // Points the alias at pkg/sub instead of docs. Its name stays the same and the shadow tree is
  // not rebuilt, so the new target alone must change the key.
  fs::remove(work.path() / "pkg" / "alias");
  fs::create_directory_symlink(work.path() / "pkg" / "sub",
                               work.path() / "pkg" / "alias");
  EXPECT_NE(key(linked.path(), &work), with_link)
      << "the link names another directory";
}

// What a kept run reading the repository must watch: each path whose edit
// may change the repository key, and nothing the key leaves out.
TEST_F(LinterHashTest, TheRepositoryListNamesWhatTheRepositoryKeyFeeds) {
  namespace fs = std::filesystem;
  auto linter = RepositoryReader();
  const fs::path root = scratch_.path() / "listed";
  auto write = [&root](const std::string& path, const std::string& text) {
    Write(root, path, text);
  };
  write("a.py", "import pkg.b\n");
  write("pkg/b.py", "X = 1\n");
  write("pkg/setup.cfg", "[tool]\n");
  write("README.md", "notes\n");
  write(".git/HEAD", "ref: refs/heads/main\n");
  write(".torvy/torvy.yaml", "version: 0.1\n");
  write("pkg/__pycache__/b.cpython-311.pyc", "x");
  write(".mypy_cache/CACHEDIR.TAG",
        "Signature: 8a477f597d28d172789f06886806bc55\n");
  write(".mypy_cache/b.py", "X = 3\n");
  write("real/m.py", "A = 1\n");
  fs::create_directory_symlink(root / "real", root / "linked");
  // This link leads back to the root and would make an endless walk. The list holds pkg/top itself
  // and nothing below it.
  fs::create_directory_symlink(root, root / "pkg/top");
  fs::create_directory_symlink("/", root / "outside");

  // Collected into a set, so the comparisons below do not depend on the order of the list.
  const auto listed = [&](bool every_file) {
    std::vector<std::string> paths =
        ListRepositoryInputs(*linter, base::AbsolutePath(root), every_file);
    return std::set<std::string>(paths.begin(), paths.end());
  };
  // A directory reached through a link is listed once, by the name the
  // key walks it by; a link leaving the tree is listed, not walked.
  EXPECT_EQ(
      listed(false),
      (std::set<std::string>{"a.py", "linked", "linked/m.py", "outside", "pkg",
                             "pkg/b.py", "pkg/setup.cfg", "pkg/top", "real"}));
  // README.md is the one addition. Asking for every file does not bring in .git, .torvy,
  // __pycache__ or the tagged cache.
  EXPECT_EQ(listed(true),
            (std::set<std::string>{"README.md", "a.py", "linked", "linked/m.py",
                                   "outside", "pkg", "pkg/b.py",
                                   "pkg/setup.cfg", "pkg/top", "real"}));

  // The key's own walk finds the same paths, each as lstat and stat see it.
  for (const bool every_file : {false, true}) {
    SCOPED_TRACE(every_file ? "every file" : "the command's files");
    std::vector<WalkedEntry> entries;
    base::FieldHasher hasher;
    // The digest is not used; the call is made for the entries it collects.
    HashRepositoryInputs(*linter, base::AbsolutePath(root), hasher, every_file,
                         nullptr, &entries);
    std::set<std::string> walked;
    for (const WalkedEntry& entry : entries) {
      walked.insert(entry.path);
      const std::string full = (root / entry.path).string();
      struct stat own {};
      struct stat target {};
      // These must succeed before the comparisons, or the zeroed structures would be compared
      // instead.
      ASSERT_EQ(::lstat(full.c_str(), &own), 0) << entry.path;
      ASSERT_EQ(::stat(full.c_str(), &target), 0) << entry.path;
      EXPECT_EQ(entry.own.st_ino, own.st_ino) << entry.path;
      EXPECT_EQ(entry.own.st_mode, own.st_mode) << entry.path;
      // For linked, own is the link's inode and target that of real. For a plain file the two are
      // the same.
      EXPECT_EQ(entry.target.st_ino, target.st_ino) << entry.path;
    }
    // A path that was walked but not listed would go unwatched, and a kept run could then miss its
    // edit.
    EXPECT_EQ(walked, listed(every_file));
  }
}

TEST(UserConfigFilesTest, EachToolsFilesInItsUsersHome) {
  // Expected paths are compared in order. With HOME=/h and XDG_CONFIG_HOME=/x, yamllint gives
  // /x/yamllint/config and then /h/.config/yamllint/config, while mypy with HOME alone gives
  // /h/.config/mypy/config once. Paths are returned whether or not a file exists there.
  const struct {
    const char* name;
    std::string_view definition;
    base::ProcessEnvironment env;
    std::vector<std::string> files;
  } cases[] = {
      {"shellcheck",
       "shellcheck",
       {"HOME=/h"},
       {"/h/.shellcheckrc", "/h/.config/shellcheckrc"}},
      {"shellcheck with a configuration home",
       "shellcheck",
       {"HOME=/h", "XDG_CONFIG_HOME=/x"},
       {"/h/.shellcheckrc", "/x/shellcheckrc"}},
      {"yamllint reads ~/.config by its name too",
       "yamllint",
       {"HOME=/h", "XDG_CONFIG_HOME=/x"},
       {"/x/yamllint/config", "/h/.config/yamllint/config"}},
      {"one path once",
       "mypy",
       {"HOME=/h"},
       {"/h/.config/mypy/config", "/h/.mypy.ini"}},
      {"a relative configuration home is none",
       "rubocop",
       {"HOME=/h", "XDG_CONFIG_HOME=x"},
       {"/h/.rubocop.yml", "/h/.config/rubocop/config.yml"}},
      {"a tool that reads none", "flake8", {"HOME=/h"}, {}},
      {"another definition", "fake", {"HOME=/h"}, {}},
      {"no home", "shellcheck", {"XDG_CONFIG_HOME=/x"}, {}},
      {"a relative home", "shellcheck", {"HOME=h"}, {}},
      {"the machine's own, without a home too",
       "pylint",
       {"HOME=h"},
       {"/etc/pylintrc"}},
      {"the file a variable names comes first",
       "pylint",
       {"PYLINTRC=/p/rc", "HOME=/h"},
       {"/p/rc", "/h/.pylintrc", "/h/.config/pylintrc", "/etc/pylintrc"}},
      {"a relative one is the variable's value alone",
       "yamllint",
       {"YAMLLINT_CONFIG_FILE=rc"},
       {}},
      {"a variable of another tool names none",
       "flake8",
       {"PYLINTRC=/p/rc"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserConfigFiles(c.definition, c.env), c.files);
  }
}

TEST(SettingsVariablesTest, TheVariablesEachToolReads) {
  using Variables = std::vector<std::pair<std::string, std::string>>;
  // Results come in byte order of the names, whatever the order in the environment, so
  // MARKDOWNLINT_DEFAULT precedes markdownlint_config. For ansible-lint the name must continue
  // past the prefix's underscore: ANSIBLE_CONFIG counts and plain ANSIBLE does not.
  const struct {
    const char* name;
    std::string_view definition;
    base::ProcessEnvironment env;
    Variables variables;
  } cases[] = {
      {"by name, in name order",
       "pylint",
       {"PYTHONPATH=/lib", "PYLINTRC=/p/rc", "PYLINTHOME=/c", "HOME=/h"},
       {{"PYLINTRC", "/p/rc"}, {"PYTHONPATH", "/lib"}}},
      {"an empty value is one",
       "shellcheck",
       {"SHELLCHECK_OPTS="},
       {{"SHELLCHECK_OPTS", ""}}},
      {"by the start of the name",
       "ansible-lint",
       {"ANSIBLE_ROLES_PATH=/r", "ANSIBLE=x", "ANSIBLE_CONFIG=/a.cfg"},
       {{"ANSIBLE_CONFIG", "/a.cfg"}, {"ANSIBLE_ROLES_PATH", "/r"}}},
      {"a prefix in any case",
       "markdownlint",
       {"MARKDOWNLINT_DEFAULT=false", "markdownlint_config=/m.json"},
       {{"MARKDOWNLINT_DEFAULT", "false"}, {"markdownlint_config", "/m.json"}}},
      {"another tool's", "flake8", {"PYLINTRC=/p/rc"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(SettingsVariables(c.definition, c.env), c.variables);
  }
}

TEST_F(LinterHashTest, UserSettingsFilesKeyByPresenceAndContent) {
  namespace fs = std::filesystem;
  const fs::path home = scratch_.path() / "home";
  fs::create_directories(home);
  const std::vector<std::string> paths = {(home / ".shellcheckrc").string(),
                                          (home / "shellcheckrc").string()};
  // The same two paths are fed on each call; what changes between calls is the files on disk.
  const auto key = [&] {
    base::FieldHasher hasher;
    HashUserConfigFiles(paths, hasher);
    return hasher.Finish16();
  };
  std::map<Key, std::string> seen;
  const auto expect_new = [&](const std::string& what) {
    auto [it, added] = seen.emplace(key(), what);
    EXPECT_TRUE(added) << what << " gives the key of " << it->second;
  };
  // Kept apart from the map because the last check expects this very key again.
  const Key none = key();
  expect_new("none");
  std::ofstream(paths[0]) << "disable=SC2086\n";
  expect_new("the first");
  // The new text has the same length as the old one, so the content must be fed and not just the
  // size.
  std::ofstream(paths[0]) << "disable=SC2034\n";
  expect_new("the first edited");
  // The content moves unchanged to the second path, so the key must tell which of the two files
  // holds it.
  fs::rename(paths[0], paths[1]);
  expect_new("the second, with the same content");
  fs::remove(paths[1]);
  // With both files gone the key returns to the first one, so no trace of earlier files may remain
  // in it.
  EXPECT_EQ(key(), none);
}

TEST_F(LinterHashTest, RunInputsChangeTheKey) {
  LinterCommand command;
  command.output = OutputType::kPassFail;
  command.run = "fake";
  const std::filesystem::path program = scratch_.path() / "bin" / "fake";
  std::filesystem::create_directories(program.parent_path());
  std::ofstream(program) << "#!/bin/sh\nexit 0\n";
  // The later times are set relative to this one, so the test does not depend on how finely the
  // file system records time.
  const auto when = std::filesystem::last_write_time(program);

  std::map<Key, std::string> seen;
  // Requires a key different from those of all run inputs tried before, not just from the empty
  // ones.
  auto expect_new = [&](const RunInputs& inputs, const std::string& what) {
    auto [it, added] = seen.emplace(KeyOf(command, inputs), what);
    EXPECT_TRUE(added) << what << " gives the key of " << it->second;
  };
  expect_new({}, "nothing");
  expect_new({CompileCommand{"/w", "a.cc", {"cc", "-c", "a.cc"}}, std::nullopt},
             "compile command");
  expect_new(
      {CompileCommand{"/w", "a.cc", {"cc", "-O2", "-c", "a.cc"}}, std::nullopt},
      "compile arguments");
  // The arguments are those of the first compile command, so the directory, /w2 against /w, has to
  // make the difference.
  expect_new(
      {CompileCommand{"/w2", "a.cc", {"cc", "-c", "a.cc"}}, std::nullopt},
      "compile directory");
  expect_new({std::nullopt, program}, "system program");
  EXPECT_EQ(KeyOf(command, {std::nullopt, program}),
            KeyOf(command, {std::nullopt, program}));
  // Moves the time by five seconds and leaves the size alone, so the modification time is tested
  // by itself.
  std::filesystem::last_write_time(program, when + std::chrono::seconds(5));
  expect_new({std::nullopt, program}, "newer program");
  std::ofstream(program, std::ios::app) << "# more\n";
  // Appending also changed the time. Putting it back to the value of the newer program leaves the
  // size as the difference.
  std::filesystem::last_write_time(program, when + std::chrono::seconds(5));
  expect_new({std::nullopt, program}, "larger program");
  // Found through a link: the file it points at decides.
  const std::filesystem::path link = scratch_.path() / "bin" / "link";
  std::filesystem::create_symlink(program, link);
  EXPECT_EQ(KeyOf(command, {std::nullopt, link}),
            KeyOf(command, {std::nullopt, program}));
  // A path that leads to no file must still give a key, one that differs from the key without any
  // system program.
  expect_new({std::nullopt, scratch_.path() / "bin" / "missing"},
             "missing program");
}

}  // namespace
}  // namespace torvy::cli::lint
