// Questions asked on the terminal. Each answer is one line, parsed as a tiny
// command line ("prompt" with the positional "prompt_answer") so that
// conversion, checks and defaults come from CLI11; a bad answer repeats the
// question.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/files/file.h"

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::base {

// Kept by the caller across a series of yes/no questions.
enum class MultiPromptState {
  kAll = 0,   // answer yes to the rest without asking
  kNone = 1,  // answer no to the rest without asking
  kAsk = 2,   // ask each question; a series starts here
};

class Tty {
 public:
  Tty(File input, File output);

  // PromptAndParse()
  //
  // Writes `prompt`, reads one line and parses it into `command`, whose
  // options are bound to the caller's variables; a line that does not parse
  // writes `hint` (or a generic line) and asks again. When the input has
  // ended, the answer's default is taken if it has one; otherwise throws
  // UserException rather than asking for ever.
  void PromptAndParse(CLI::App& command, std::string_view prompt,
                      std::string_view hint);

  // PromptForAnswer()
  //
  // PromptAndParse() with one required answer, converted as an option value
  // of its type: a word (std::string), yes/no (bool) or a count (unsigned).
  template <typename T>
  void PromptForAnswer(T& answer, std::string_view prompt,
                       std::string_view hint);

  // Confirm()
  //
  // A yes/no question whose default is yes. An ended input answers no: a
  // closed standard input never confirms anything.
  void Confirm(std::string_view question, bool& answer,
               std::string_view hint = {});

  // Prompt()
  //
  // A yes/no question of a series that can also be answered "all" or "none"
  // for the rest of the series. `default_answer` is taken for an empty line;
  // without one an answer must be typed. An empty `hint` is replaced by one
  // naming the accepted answers. An ended input answers no and leaves
  // `state` as it was.
  void Prompt(std::string_view question, bool& answer,
              std::optional<bool> default_answer, MultiPromptState& state,
              std::string_view hint = {});

 private:
  // Asks until a typed line parses; false when the input ended first.
  [[nodiscard]] bool Ask(CLI::App& command, std::string_view prompt,
                         std::string_view hint);

  File input_;
  File output_;
};

}  // namespace torvy::base
