/*
 * Runs BuildArgs against a real directory with an executable in it. A table covers target words
 * and resolver words; separate tests cover a program that cannot be determined and the
 * compile-command words, including the database written to disk. The context points at the
 * fixture's action, environment and resolver, so a test shapes the next build by changing those
 * members.
 */
#include "torvy/cli/lint/definition/linter_templates.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/strings/template.h"

namespace torvy::cli::lint {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// A directory on the child's PATH holding the executable "tool".
class BuildArgsTest : public ::testing::Test {
 protected:
  BuildArgsTest() : dir_(base::AutoDeleteDir::Create("build-args-")) {
    bin_ = dir_.path() / "bin";
    std::filesystem::create_directories(bin_);
    tool_ = bin_ / "tool";
    // The temporary stream is closed at the end of this statement, so the file exists when its
    // permissions are set next.
    std::ofstream(tool_) << "#!/bin/sh\n";
    std::filesystem::permissions(tool_, std::filesystem::perms::owner_all);
    // The missing first directory makes the search go on to the second.
    env_.Set("PATH", "/nonexistent:" + bin_.string());
    resolver_.AddReplacements({{"tmpfile", "/t/out"}, {"opt", "-x"}});
    // kUnavailable marks a known key without a value, which makes its word resolve to nothing;
    // kNotFound leaves a key unknown, which ends in UnknownTokensException.
    resolver_.Add([](std::string_view key) -> base::ReplacerAnswer {
      if (key == "dropped") return base::ReplacerResult::kUnavailable;
      return base::ReplacerResult::kNotFound;
    });
    // The context holds plain pointers to members of this fixture, so it must not be used after
    // the fixture is gone.
    context_.action = &action_;
    context_.environment = &env_;
    context_.resolver = &resolver_;
  }

  // Replaces the targets of the previous case instead of adding to them.
  void SetTargets(std::vector<std::string> targets) {
    action_.paths.clear();
    for (const auto& t : targets) action_.paths.emplace_back(t);
  }

  std::vector<std::string> Build(
      std::vector<std::string> words,
      const std::optional<std::vector<CompileCommand>>& commands = {},
      const CompileArgumentProvider& provider = NoCompileArguments()) {
    return BuildArgs(words, context_, provider, commands);
  }

  base::AutoDeleteDir dir_;
  std::filesystem::path bin_;
  std::filesystem::path tool_;
  base::ProcessEnvironment env_;
  base::TemplateResolver resolver_;
  LintAction action_;
  ActionContext context_;
};

TEST_F(BuildArgsTest, TemplateWords) {
  struct Case {
    std::vector<std::string> targets;
    std::vector<std::string> words;
    std::vector<std::string> expected;  // after the program
  };
  // An empty target list separates the two target forms: the joined word stays as --files= while
  // the per-target word disappears.
  const Case cases[] = {
      {{"a", "b"}, {"--files=${target,}"}, {"--files=a,b"}},
      {{}, {"--files=${target,}"}, {"--files="}},
      {{"x", "y", "z"}, {"${target}"}, {"x", "y", "z"}},
      {{}, {"${target}"}, {}},
      {{"a", "b"}, {"-i", "${target}:${target}"}, {"-i", "a:a", "b:b"}},
      // Target words are not otherwise resolved.
      {{"a"}, {"${target}=${tmpfile}"}, {"a=${tmpfile}"}},
      {{"a"}, {"${opt}", "--out=${tmpfile}"}, {"-x", "--out=/t/out"}},
      {{"a"}, {"keep", "${dropped}/bin", "end"}, {"keep", "end"}},
  };
  for (const auto& c : cases) {
    SetTargets(c.targets);
    std::vector<std::string> words = {"tool"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    std::vector<std::string> args = Build(words);
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(args.front(), tool_.string());
    // The whole remainder is compared, so an empty string in place of the dropped ${dropped}/bin
    // would fail.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
              c.expected)
        << c.words.front();
  }
}

TEST_F(BuildArgsTest, ProgramErrors) {
  EXPECT_THROW(
      {
        try {
          // EXPECT_THROW checks the type and the inner handler the text; the handler rethrows so
          // that the outer check still sees the exception.
          Build({});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Args template is empty");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(
      {
        try {
          // The same unavailable key that merely drops a later word is an error here, because
          // without a program there is nothing to run.
          Build({"${dropped}/tool"});
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Could not expand arg0 ${dropped}/tool");
          throw;
        }
      },
      std::runtime_error);
  EXPECT_THROW(Build({"no-such-tool-here"}), base::BinaryNotFoundException);
  EXPECT_THROW(Build({"tool", "${unknown_key}"}), base::UnknownTokensException);
}

TEST_F(BuildArgsTest, CompileCommandWords) {
  const std::filesystem::path build_dir = dir_.path() / "out" / "obj";
  // `build_dir` is only named here, not created, so its existence further down shows that
  // BuildArgs made it.
  const CompileCommand one{
      build_dir.string(), "a.cc", {"c++", "-Iinc", "-DX=1", "-c", "a.cc"}};
  SetTargets({"a.cc"});
  // The found tool takes the place of c++, and the four other arguments follow unchanged.
  EXPECT_THAT(Build({"tool", "${compile_command}"}, {{one}}),
              ElementsAre(tool_.string(), "-Iinc", "-DX=1", "-c", "a.cc"));

  // With two commands the word falls through to the provider, then the
  // resolver, which does not know it.
  SetTargets({"a.cc", "b.cc"});
  CompileCommand two = one;
  two.file = "b.cc";
  EXPECT_THROW(Build({"tool", "${compile_command}"}, {{one, two}}),
               base::UnknownTokensException);
  // The empty answer for other words lets them go on to the resolver.
  const CompileArgumentProvider provider = [](const std::string& word) {
    return word == "${compile_command}" ? std::vector<std::string>{"-p"}
                                        : std::vector<std::string>{};
  };
  EXPECT_THAT(Build({"tool", "${compile_command}"}, {{one, two}}, provider),
              ElementsAre(tool_.string(), "-p"));

  // All commands land in one valid JSON database.
  std::vector<std::string> args =
      Build({"tool", "-p", "${compile_commands_dir}"}, {{one, two}});
  ASSERT_EQ(args.size(), 3u);
  EXPECT_EQ(args[2], action_.TempDir().string());
  std::ifstream in(std::filesystem::path(args[2]) / "compile_commands.json");
  std::stringstream text;
  text << in.rdbuf();
  const nlohmann::json db = nlohmann::json::parse(text.str());
  ASSERT_TRUE(db.is_array());
  ASSERT_EQ(db.size(), 2u);
  EXPECT_EQ(db[0]["file"], "a.cc");
  EXPECT_EQ(db[1]["file"], "b.cc");
  EXPECT_EQ(db[0]["directory"], build_dir.string());
  // The database keeps the compiler's name, unlike the ${compile_command} expansion, and joins the
  // arguments with spaces.
  EXPECT_EQ(db[0]["command"], "c++ -Iinc -DX=1 -c a.cc");
  EXPECT_TRUE(std::filesystem::is_directory(build_dir));

  // Without a compile-command list these words are ordinary keys.
  EXPECT_THROW(Build({"tool", "${compile_commands_dir}"}),
               base::UnknownTokensException);
}

}  // namespace
}  // namespace torvy::cli::lint
