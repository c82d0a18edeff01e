#include "torvy/cli/execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <string>
#include <utility>
#include <vector>

#include "torvy/base/cli/options_validator.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli {
namespace {

// No command of the tree declares an option exclusion yet; a test command
// with two stands in for them.
class OptionCheckTest : public ::testing::Test {
 protected:
  // The context's own output is the process's standard output, which must
  // stay open: it is swapped out, not replaced.
  OptionCheckTest() {
    std::swap(context_.out, output_);
    context_.color = 0;
  }
  ~OptionCheckTest() override { std::swap(context_.out, output_); }

  int Run(std::vector<std::string> args) {
    args.insert(args.begin(), "torvy");
    std::vector<char*> argv;
    for (std::string& arg : args) argv.push_back(arg.data());
    const ExtraCommands probe = [this](context::AppContext&, CLI::App& root,
                                       base::OptionsValidator& validator,
                                       int& exit_code) {
      CLI::App* command = root.add_subcommand("probe", "test command");
      CLI::Option* force = command->add_flag("--force");
      CLI::Option* keep = command->add_flag("--keep");
      CLI::Option* yes = command->add_flag("--yes");
      CLI::Option* no = command->add_flag("--no");
      validator.MutuallyExclusive(force, keep,
                                  "cannot use --force with --keep");
      validator.MutuallyExclusive(yes, no);
      command->callback([this, &exit_code] {
        ran_ = true;
        exit_code = 0;
      });
    };
    return Execute(context_, static_cast<int>(argv.size()), argv.data(),
                   /*full_options=*/false, probe);
  }

  std::string Output() { return context_.out.ReadAll(); }

  context::AppContext context_{nullptr, context::RunMode::kClient,
                               context::RepoKind::kNone};
  base::File output_ = base::File::TempFile();
  bool ran_ = false;
};

TEST_F(OptionCheckTest, FailedChecksEndTheRunWithCodeOneBeforeTheCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string output;
  } cases[] = {
      {{"probe", "--force", "--keep"}, "✖ cannot use --force with --keep\n"},
      // Every violation is reported, in registration order.
      {{"probe", "--no", "--keep", "--yes", "--force"},
       "✖ cannot use --force with --keep\n"
       "✖ --yes and --no are mutually exclusive options\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    context_.out = base::File::TempFile();
    ran_ = false;
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_FALSE(ran_);
    EXPECT_EQ(Output(), c.output);
  }
}

TEST_F(OptionCheckTest, PassingChecksRunTheCommand) {
  EXPECT_EQ(Run({"probe", "--force", "--yes"}), 0);
  EXPECT_TRUE(ran_);
  EXPECT_EQ(Output(), "");
}

}  // namespace
}  // namespace torvy::cli
