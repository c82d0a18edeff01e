/*
 * Drives Add() end to end against a temporary repository on disk, with a real torvy.yaml, real
 * plugin directories and a git repository made on the spot. The fixture binds the callbacks of
 * AddEnvironment to that repository, so a test chooses options, calls Add(), and then compares the
 * return code, the collected messages and the file's text. Configuration is read anew on each
 * load, which lets one test call Add() several times and see the earlier results. Code-host
 * downloads are served from memory.
 */
#include "torvy/cli/plugins/plugin_add.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/plugins/plugin_test_util.h"

namespace torvy::cli::plugins {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// The starting file. The "# kept" line shows whether an edit preserves comments, "torvy" is marked
// implicit, and "raised" carries both a ref and the lower ref it asked for. Refusal tests compare
// the whole text, so changing this string changes what they expect.
constexpr char kConfig[] = R"(version: 0.1
# kept
plugins:
  sources:
    - id: torvy
      uri: https://github.com/torvy-io/plugins
      ref: v1.2.1
      implicit: true
    - id: raised
      uri: file:///raised
      ref: v1.2.1
      original_ref: v1.0.0
)";

class PluginAddTest : public ::testing::Test {
 protected:
  // The directories must exist before the configuration is written, because std::ofstream does not
  // create them. Pointing the cache variable into tmp_ keeps plugins fetched by one test away from
  // the others.
  void SetUp() override {
    ::setenv("TORVY_PLUGINS_CACHE", (tmp_.path() / "cache").c_str(), 1);
    repo_root_ = tmp_.path() / "repo";
    fs::create_directories(repo_root_ / ".torvy");
    std::ofstream(repo_root_ / ".torvy" / "torvy.yaml") << kConfig;
    // tmpfile() opens for both writing and reading, so Output() can read back what Add() wrote;
    // the file vanishes when closed.
    out_ = std::tmpfile();
    env_.repo_root = repo_root_;
    env_.settings_dir = repo_root_ / ".torvy";
    env_.working_dir = repo_root_;
    env_.out = out_;
    // Parses the file at call time and not in SetUp(), so a test may rewrite it first, and a
    // second Add() sees the source that the first one recorded.
    env_.load_config = [this] {
      config::proto::v1::TorvyConfig config;
      base::MergeFromYamlFile(config, repo_root_, ".torvy/torvy.yaml", {});
      return config;
    };
    env_.edit_torvy_yaml = [this](const AddEnvironment::Edit& edit) {
      const fs::path file = repo_root_ / ".torvy" / "torvy.yaml";
      // The old text is read in full before the stream below truncates the file. When the edit
      // gives nothing, the file is not opened for writing at all.
      auto text = edit(ReadFile(file));
      if (!text) return false;
      std::ofstream(file) << *text;
      return true;
    };
    // Reads answer_ when the question is asked, so a test can still set it after SetUp(). The
    // question and its default are ignored.
    env_.ask_yes_no = [this](std::string_view, bool) { return answer_; };
  }
  void TearDown() override {
    ::unsetenv("TORVY_PLUGINS_CACHE");
    std::fclose(out_);
  }

  // Returns everything written since the test began, not just the last call's messages. Reading up
  // to end of file also leaves the stream where C allows the next write to follow, so later
  // messages are appended.
  std::string Output() {
    std::fflush(out_);
    std::rewind(out_);
    std::string text;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof(buffer), out_)) {
      text.append(buffer, n);
    }
    return text;
  }

  std::string Config() {
    return ReadFile(repo_root_ / ".torvy" / "torvy.yaml");
  }

  // A plugin directory at `dir` with a minimal plugin.yaml.
  void MakePlugin(const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "plugin.yaml") << "version: '0.1'\n";
  }

  // A git repository with a plugin at tag v1; its file:// uri.
  std::string MakeGitPlugin() {
    const fs::path work = tmp_.path() / "remote";
    MakePlugin(work);
    // The first entry spells out its type because the nested braces alone give the loop no element
    // type to deduce. Both tags name the same commit, so tests can ask for two refs of one plugin.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"init", "-q"},
          {"add", "-A"},
          {"commit", "-q", "-m", "one"},
          {"tag", "v1"},
          {"tag", "v1.0.0"}}) {
      // The identity is passed on the command line so that the commit works on a machine without a
      // git user configured.
      std::vector<std::string> words = {"git", "-c", "user.name=t", "-c",
                                        "user.email=t@example.com"};
      words.insert(words.end(), args.begin(), args.end());
      base::ExecuteOptions options;
      options.run_from = work.string();
      options.capture_stdout = true;
      options.capture_stderr = true;
      // EXPECT and not ASSERT, since a fatal assertion needs a function that returns void.
      EXPECT_EQ(base::Execute(words, options).exit_code, 0);
    }
    return "file://" + work.string();
  }

  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("plugin_add_test");
  fs::path repo_root_;
  std::FILE* out_ = nullptr;
  AddEnvironment env_;
  bool answer_ = false;
};

// A trailing "/" is skipped and ".git" is kept. An id of that last form is refused by Add(), as
// UnloadablePluginIsNotRecorded shows with "a.git".
TEST(DeriveAddIdTest, LastSegment) {
  struct Case {
    const char* uri;
    const char* id;
  } cases[] = {{"https://github.com/acme/lints", "lints"},
               {"../plugins/mine/", "mine"},
               {"https://example.com/acme/lints.git", "lints.git"},
               {"plain-dir", ""},
               {"", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    EXPECT_EQ(DeriveAddId(c.uri), c.id);
  }
}

// The plugin lies beside the repository, so the recorded path climbs out with "..". The trailing
// "/" of the request is gone from both the message and the file.
TEST_F(PluginAddTest, AddsALocalPluginOutsideTheRepository) {
  MakePlugin(tmp_.path() / "outside" / "mine");
  const int code =
      Add(env_, {.id = "mine", .uri = "../outside/mine/", .ref = {}});
  EXPECT_EQ(code, 0) << Output();
  EXPECT_THAT(Output(), HasSubstr("Added local plugin 'mine' from "
                                  "../outside/mine\n"));
  const std::string config = Config();
  EXPECT_THAT(config, HasSubstr("local: ../outside/mine"));
  EXPECT_THAT(config, HasSubstr("# kept"));
  // The same path again, written differently, is a duplicate.
  EXPECT_EQ(Add(env_, {.id = "again",
                       .uri = tmp_.path().string() + "/outside/./mine"}),
            1);
  EXPECT_THAT(Output(), HasSubstr("Plugin 'mine' already points at path "
                                  "../outside/mine"));
}

TEST_F(PluginAddTest, AddsAGitPluginAtARef) {
  const std::string uri = MakeGitPlugin();
  std::string config = kConfig;
  config.replace(config.find("file:///raised"), 14, uri);
  std::ofstream(repo_root_ / ".torvy" / "torvy.yaml") << config;
  // A source whose ref was raised is matched by the ref it asked for.
  EXPECT_EQ(Add(env_, {.id = "acme", .uri = uri, .ref = "v1.0.0"}), 1);
  EXPECT_THAT(Output(),
              HasSubstr(fmt::format(
                  "Plugin 'raised' already points at {}@v1.0.0", uri)));
  EXPECT_EQ(Config(), config);
  // v1 equals neither v1.2.1 nor v1.0.0, so this is a new source although v1 and v1.0.0 tag the
  // same commit: refs are compared, not what they resolve to.
  EXPECT_EQ(Add(env_, {.id = "acme", .uri = uri, .ref = "v1"}), 0) << Output();
  EXPECT_THAT(Output(),
              HasSubstr(fmt::format("Added plugin 'acme' from {}@v1", uri)));
  EXPECT_THAT(Config(), HasSubstr("uri: " + uri));
  EXPECT_TRUE(fs::is_symlink(repo_root_ / ".torvy" / "plugins" / "acme"));
  // The implicit default source does not hold its id.
  EXPECT_EQ(Add(env_, {.id = "torvy", .uri = uri, .ref = "v1"}), 1);
  // The refusal names "acme", the entry with the same uri and ref, which shows that the id "torvy"
  // itself was accepted.
  EXPECT_THAT(Output(), HasSubstr("Plugin 'acme' already points at "));
}

TEST_F(PluginAddTest, RefusalsLeaveTheFileUnchanged) {
  MakePlugin(repo_root_ / "mine");
  std::ofstream(repo_root_ / "afile") << "x";
  struct Case {
    const char* name;
    AddOptions options;
    const char* message;
  } cases[] = {
      {"existing id",
       {.id = "raised", .uri = "mine"},
       "Plugin 'raised' already exists"},
      {"nowhere",
       {.id = "x", .uri = "no/such/place"},
       "'no/such/place' does not point to a local path or Git repository"},
      {"declined latest",
       {.id = "x", .uri = "github.com/acme/lints"},
       "Run `torvy plugins add https://github.com/acme/lints [ref]` to add it "
       "at the specified ref"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Add(env_, c.options), 1);
    EXPECT_THAT(Output(), HasSubstr(c.message));
    EXPECT_EQ(Config(), kConfig);
  }
}

// Unlike the refusals above, a failed load leaves Add() as an exception. In the first case there
// is no id and no "/" to derive one from, so the brackets hold the uri.
TEST_F(PluginAddTest, UnloadablePluginIsNotRecorded) {
  std::ofstream(repo_root_ / "afile") << "x";
  struct Case {
    AddOptions options;
    const char* message;
  } cases[] = {
      {{.id = "", .uri = "afile"},
       "Failed to update .torvy/torvy.yaml\n[afile] 'afile' is not a "
       "directory\n"},
      {{.id = "a.git", .uri = "file:///x", .ref = "v1"},
       "Failed to update .torvy/torvy.yaml\n[a.git] plugin IDs may only "
       "contain A-Z, a-z, 0-9, - or _\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      Add(env_, c.options);
      // Reached only when Add() returns, so a missing exception cannot pass unnoticed.
      ADD_FAILURE() << "no exception";
    } catch (const base::UserException& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
    EXPECT_EQ(Config(), kConfig);
  }
}

TEST_F(PluginAddTest, LatestReleaseOfACodeHostRepository) {
  answer_ = true;
  // Answers for the full https address alone, so the test passes only if Add() completes
  // "github.com/acme/lints" before asking.
  env_.latest = [](std::string_view uri) -> std::optional<LatestPluginVersion> {
    if (uri != "https://github.com/acme/lints") return std::nullopt;
    return LatestPluginVersion{"v3.0.0", ""};
  };
  // The archive is served from memory instead of the host.
  const std::string zip =
      ZipBytes({{"lints-3.0.0/plugin.yaml", "version: '0.1'\n"}});
  std::vector<std::string> urls;
  env_.downloader_factory = [&](std::string url) {
    return std::make_unique<BytesDownloader>(std::move(url), zip, &urls);
  };
  EXPECT_EQ(Add(env_, {.id = "lints", .uri = "github.com/acme/lints"}), 0)
      << Output();
  // Exactly one download, of the archive at the release tag that the lookup returned; the same tag
  // is then recorded as the ref.
  EXPECT_THAT(urls, ::testing::ElementsAre(
                        "https://github.com/acme/lints/archive/v3.0.0.zip"));
  EXPECT_THAT(Config(), HasSubstr("uri: https://github.com/acme/lints"));
  EXPECT_THAT(Config(), HasSubstr("ref: v3.0.0"));

  // Here the lookup returns nothing, so even a "yes" leaves no ref to add.
  EXPECT_EQ(Add(env_, {.id = "other", .uri = "https://github.com/acme/none"}),
            1);
  EXPECT_THAT(Output(), HasSubstr("Failed to determine latest release for "
                                  "'https://github.com/acme/none'"));
}

TEST_F(PluginAddTest, InvalidConfigurationIsReported) {
  // The unclosed bracket makes load_config throw, which Add() turns into a message and a return of
  // 1.
  std::ofstream(repo_root_ / ".torvy" / "torvy.yaml") << "lint: [\n";
  EXPECT_EQ(Add(env_, {.id = "x", .uri = "x", .ref = "v1"}), 1);
  EXPECT_THAT(Output(),
              HasSubstr("plugin operations require a valid torvy config"));
}

}  // namespace
}  // namespace torvy::cli::plugins
