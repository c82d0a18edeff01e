#include "torvy/base/cli/prompt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

constexpr const char kParseError[] = "  Error parsing your input\n\n";

class TtyTest : public ::testing::Test {
 protected:
  ~TtyTest() override {
    if (output_fd_ >= 0) close(output_fd_);
  }

  // A Tty reading `answers` from a pipe whose write end is then closed, so
  // the end of input follows them.
  Tty& Answers(const std::string& answers) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    EXPECT_EQ(write(fds[1], answers.data(), answers.size()),
              static_cast<ssize_t>(answers.size()));
    close(fds[1]);
    input_ = fdopen(fds[0], "r");

    File output = File::TempFile();
    if (output_fd_ >= 0) close(output_fd_);
    // A second descriptor on the same file, to read what the Tty wrote.
    output_fd_ = dup(output.Fileno());
    tty_.emplace(File(input_, "pipe"), std::move(output));
    return *tty_;
  }

  // Everything written so far.
  std::string Output() const {
    struct stat info;
    EXPECT_EQ(fstat(output_fd_, &info), 0);
    std::string text(static_cast<size_t>(info.st_size), '\0');
    EXPECT_EQ(pread(output_fd_, text.data(), text.size(), 0),
              static_cast<ssize_t>(text.size()));
    return text;
  }

  // The input the Tty has not consumed.
  std::string Unread() {
    std::string rest;
    for (int c; (c = fgetc(input_)) != EOF;) rest += static_cast<char>(c);
    return rest;
  }

  FILE* input_ = nullptr;  // owned by the Tty
  int output_fd_ = -1;
  std::optional<Tty> tty_;
};

TEST_F(TtyTest, Confirm) {
  const std::string prompt = "→ Remove the hooks? (Y/n): ";
  struct Case {
    std::string input;
    bool answer;
    std::string output;
  } cases[] = {
      {"N\n", false, prompt},
      {"yes\n", true, prompt},
      {"  Off \n", false, prompt},
      {"\n", true, prompt},
      {"maybe\nn\n", false, prompt + kParseError + prompt},
      // A help request is just another unusable answer.
      {"-h\ny\n", true, prompt + kParseError + prompt},
      {"y n\n1\n", true, prompt + kParseError + prompt},
      {"n", false, prompt},
      // A closed input never confirms.
      {"", false, prompt + "\n"},
      {"maybe\n", false, prompt + kParseError + prompt + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    bool answer = !c.answer;
    Answers(c.input).Confirm("Remove the hooks?", answer);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(Output(), c.output);
  }
}

TEST_F(TtyTest, ConfirmWritesTheHint) {
  bool answer = true;
  Answers("x\nno\n").Confirm("Go on?", answer, "Answer y or n");
  EXPECT_FALSE(answer);
  EXPECT_EQ(Output(), "→ Go on? (Y/n):   Answer y or n\n\n→ Go on? (Y/n): ");
}

TEST_F(TtyTest, Prompt) {
  const std::string yes_default = "→ Apply? (Y/n/all/none): ";
  const std::string no_default = "→ Apply? (y/N/all/none): ";
  const std::string no_given = "→ Apply? (y/n/all/none): ";
  const std::string hint_yes =
      "  Please answer y/n/all/none or press enter to accept the default "
      "(y)\n\n";
  struct Case {
    std::string input;
    std::optional<bool> default_answer;
    bool answer;
    MultiPromptState state;
    std::string output;
  } cases[] = {
      {"y\n", true, true, MultiPromptState::kAsk, yes_default},
      {"N\n", true, false, MultiPromptState::kAsk, yes_default},
      {"ALL\n", true, true, MultiPromptState::kAll, yes_default},
      {"none\n", true, false, MultiPromptState::kNone, yes_default},
      {"\n", true, true, MultiPromptState::kAsk, yes_default},
      {"x\nAll\n", true, true, MultiPromptState::kAll,
       yes_default + hint_yes + yes_default},
      {"yes\nn\n", true, false, MultiPromptState::kAsk,
       yes_default + hint_yes + yes_default},
      {"\n", false, false, MultiPromptState::kAsk, no_default},
      {"x\nn\n", false, false, MultiPromptState::kAsk,
       no_default +
           "  Please answer y/n/all/none or press enter to accept the default "
           "(n)\n\n" +
           no_default},
      // Without a default an answer must be typed.
      {"\ny\n", std::nullopt, true, MultiPromptState::kAsk,
       no_given + "  Please answer y/n/all/none\n\n" + no_given},
      // A closed input answers no and keeps asking the rest of the series.
      {"", true, false, MultiPromptState::kAsk, yes_default + "\n"},
      {"", std::nullopt, false, MultiPromptState::kAsk, no_given + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    bool answer = !c.answer;
    MultiPromptState state = MultiPromptState::kAsk;
    Answers(c.input).Prompt("Apply?", answer, c.default_answer, state);
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(state, c.state);
    EXPECT_EQ(Output(), c.output);
  }
}

TEST_F(TtyTest, PromptWritesTheCallersHint) {
  bool answer = false;
  MultiPromptState state = MultiPromptState::kAsk;
  Answers("maybe\ny\n").Prompt("Fix?", answer, true, state, "y, n, all, none");
  EXPECT_TRUE(answer);
  EXPECT_EQ(Output(),
            "→ Fix? (Y/n/all/none):   y, n, all, none\n\n"
            "→ Fix? (Y/n/all/none): ");
}

TEST_F(TtyTest, SeriesAnsweredForAllStopsAsking) {
  struct Case {
    std::string input;
    bool answer;
  } cases[] = {{"all\nn\n", true}, {"NONE\ny\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Tty& tty = Answers(c.input);
    MultiPromptState state = MultiPromptState::kAsk;
    bool first = !c.answer;
    tty.Prompt("First?", first, true, state);
    const std::string asked = Output();

    bool second = !c.answer;
    tty.Prompt("Second?", second, true, state);
    EXPECT_EQ(first, c.answer);
    EXPECT_EQ(second, c.answer);
    EXPECT_EQ(Output(), asked);  // nothing written
    EXPECT_EQ(Unread(), c.input.substr(c.input.find('\n') + 1));
  }
}

TEST_F(TtyTest, PromptAndParseRepeatsUntilARequiredAnswerComes) {
  CLI::App command("", "prompt");
  int jobs = 0;
  command.add_option("prompt_answer", jobs)->required();
  Answers("\nfour\n4\n").PromptAndParse(command, "Jobs: ", "Give a number");
  EXPECT_EQ(jobs, 4);
  EXPECT_EQ(Output(),
            "Jobs:   Give a number\n\nJobs:   Give a number\n\nJobs: ");
}

TEST_F(TtyTest, PromptAndParseFailsWhenARequiredAnswerCannotCome) {
  CLI::App command("", "prompt");
  int jobs = 0;
  command.add_option("prompt_answer", jobs)->required();
  try {
    Answers("four\n").PromptAndParse(command, "Jobs: ", "");
    FAIL() << "expected a UserException";
  } catch (const UserException& error) {
    EXPECT_STREQ(error.what(), "No answer to 'Jobs:': the input has ended");
  }
  EXPECT_EQ(Output(), std::string("Jobs: ") + kParseError + "Jobs: \n");
}

TEST_F(TtyTest, PromptAndParseTakesTheDefaultWhenTheInputHasEnded) {
  CLI::App command("", "prompt");
  std::string name;
  command.add_option("prompt_answer", name)->default_val("main");
  Answers("").PromptAndParse(command, "Branch: ", "");
  EXPECT_EQ(name, "main");
}

TEST_F(TtyTest, ReadErrorsPropagate) {
  Tty& tty = Answers("y\n");
  // Reading through a write-only descriptor sets the stream's error flag.
  const int write_only = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(write_only, 0);
  ASSERT_GE(dup2(write_only, fileno(input_)), 0);
  close(write_only);

  bool answer = true;
  EXPECT_THROW(tty.Confirm("Go on?", answer), std::runtime_error);
}

TEST_F(TtyTest, OtherErrorsOfTheCommandPropagate) {
  CLI::App command("", "prompt");
  std::string name;
  command.add_option("prompt_answer", name);
  command.final_callback([] { throw std::logic_error("broken callback"); });
  EXPECT_THROW(Answers("x\n").PromptAndParse(command, "Name: ", ""),
               std::logic_error);
}

}  // namespace
}  // namespace torvy::base
