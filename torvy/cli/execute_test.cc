/*
 * Runs the real Execute() in process against small probe commands and checks the exit code, the
 * printed text and the shape of the command tree. A probe is registered through ExtraCommands
 * while the tree is built, and its callback runs later, if parsing and the option checks let it.
 * Output is captured by swapping a temporary file into the context for the length of a test and
 * swapping the original back at the end. The DiskFullText() cases need no command line and pass it
 * exceptions directly.
 */
#include "torvy/cli/execute.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/cli/options_validator.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/command_line.h"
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
    // From here until the destructor, output_ holds the process's standard output and context_.out
    // the temporary file. Anything that replaces context_.out in between drops only a temporary
    // file.
    std::swap(context_.out, output_);
    context_.color = 0;
  }
  ~OptionCheckTest() override { std::swap(context_.out, output_); }

  // `args` is taken by value because argv points into its strings, which have to be writable and
  // outlive Execute(). The program name is inserted first, since a later insertion could move the
  // strings and leave those pointers dangling.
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
      // With no message given, the validator words the error itself from the option names: "--yes
      // and --no are mutually exclusive options".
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
    // A fresh file for each case keeps the text of the case before out of the comparison.
    context_.out = base::File::TempFile();
    ran_ = false;
    EXPECT_EQ(Run(c.args), 1);
    EXPECT_FALSE(ran_);
    EXPECT_EQ(Output(), c.output);
  }
}

TEST_F(OptionCheckTest, PassingChecksRunTheCommand) {
  // One option from each exclusive pair, so neither pair is complete.
  EXPECT_EQ(Run({"probe", "--force", "--yes"}), 0);
  EXPECT_TRUE(ran_);
  EXPECT_EQ(Output(), "");
}

// Every family registers into one tree; the help lists it in one order.
TEST(DiskFullTextTest, AFullDiskIsToldWhateverSaysIt) {
  const auto nested = [] {
    try {
      throw std::system_error(
          std::make_error_code(std::errc::no_space_on_device), "write");
    } catch (...) {
      try {
        // throw_with_nested() picks up the exception being handled, so it has to be called inside
        // this handler. The outer text says nothing of the disk; only the wrapped error code does.
        std::throw_with_nested(std::runtime_error("Could not save the result"));
      } catch (...) {
        return std::current_exception();
      }
    }
  }();
  const struct {
    const char* name;
    std::exception_ptr error;
    bool full;
  } cases[] = {
      {"errno text",
       std::make_exception_ptr(
           std::runtime_error("write x: No space left on device")),
       true},
      {"npm's words",
       std::make_exception_ptr(base::UserException(
           "Expected exit code 0 but got 228:\nnpm error code "
           "ENOSPC\nnpm error nospc ENOSPC: no space left on "
           "device, write")),
       true},
      {"wrapped system error", nested, true},
      {"another failure",
       std::make_exception_ptr(std::runtime_error("Permission denied")), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Rethrowing gives DiskFullText() the original object with its dynamic type, which still
      // carries the nested error.
      std::rethrow_exception(c.error);
    } catch (const std::exception& e) {
      const std::optional<std::string> text = DiskFullText(e);
      // Stops here on a mismatch, so that *text below is never read from an empty optional.
      ASSERT_EQ(text.has_value(), c.full);
      if (c.full) {
        // For the wrapped error this is the outer message, "Could not save the result".
        EXPECT_THAT(*text, ::testing::StartsWith(e.what()));
        EXPECT_THAT(*text, ::testing::HasSubstr("the disk is full"));
        EXPECT_THAT(*text, ::testing::HasSubstr("`torvy cache clean`"));
      }
    }
  }
}

TEST(CommandTreeTest, EveryTopLevelCommandHasItsPlaceInTheOrder) {
  context::AppContext context(nullptr, context::RunMode::kClient,
                              context::RepoKind::kNone);
  base::File output = base::File::TempFile();
  std::swap(context.out, output);
  std::vector<std::string> tree;
  const ExtraCommands probe = [&tree](context::AppContext&, CLI::App& root,
                                      base::OptionsValidator&, int& exit_code) {
    CLI::App* command = root.add_subcommand("probe", "test command");
    command->callback([&tree, &root, &exit_code] {
      // An empty filter yields all registered subcommands in registration order, not just the
      // parsed ones. Option groups are subcommands without a name and are left out.
      for (const CLI::App* sub : root.get_subcommands({})) {
        if (!sub->get_name().empty()) tree.push_back(sub->get_name());
      }
      exit_code = 0;
    });
  };
  std::vector<std::string> args = {"torvy", "probe"};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  const int code = Execute(context, static_cast<int>(argv.size()), argv.data(),
                           /*full_options=*/false, probe);
  // Swapped back before the first ASSERT, which would return from the test with standard output
  // still in the local file object.
  std::swap(context.out, output);
  ASSERT_EQ(code, 0);
  ASSERT_FALSE(tree.empty());
  // The probe is registered after the program's own families, so it comes last; it is removed
  // because it has no place in the order.
  EXPECT_EQ(tree.back(), "probe");
  tree.pop_back();

  const std::vector<std::string_view>& order = TopLevelCommandOrder();
  size_t previous = 0;
  for (const std::string& name : tree) {
    SCOPED_TRACE(name);
    const auto it = std::find(order.begin(), order.end(), name);
    ASSERT_NE(it, order.end()) << "not in TopLevelCommandOrder()";
    const size_t place = static_cast<size_t>(it - order.begin());
    // Places may skip but not go back: 0, 2, 5 passes, while 3 followed by 1 fails.
    EXPECT_GE(place, previous);
    previous = place;
  }
  // The loop above would also pass with a family missing from the tree, so a few names are looked
  // up directly.
  for (const char* name : {"cache", "deinit", "breakpoint", "run"}) {
    EXPECT_NE(std::find(tree.begin(), tree.end(), name), tree.end()) << name;
  }
}

}  // namespace
}  // namespace torvy::cli
