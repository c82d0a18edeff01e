#include "torvy/base/cli/prompt.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <string>
#include <utility>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

std::string TrimmedPrompt(std::string_view prompt) {
  std::string text(prompt);
  CLI::detail::trim(text);
  return text;
}

}  // namespace

Tty::Tty(File input, File output)
    : input_(std::move(input)), output_(std::move(output)) {}

bool Tty::Ask(CLI::App& command, std::string_view prompt,
              std::string_view hint) {
  for (;;) {
    output_.Write(prompt);
    // The prompt has no line feed; without a flush it may never show.
    output_.Flush();

    std::string line;
    if (!input_.ReadLine(line) && line.empty()) {
      // End the prompt's line for whatever is written next.
      output_.Write("\n");
      output_.Flush();
      return false;
    }
    if (line.ends_with('\n')) line.pop_back();

    try {
      command.parse(std::move(line), /*program_name_included=*/false);
      return true;
    } catch (const CLI::ParseError&) {
      // Help requests land here too; the library's text means nothing to
      // someone answering a question.
      output_.Write(hint.empty() ? std::string("  Error parsing your input\n\n")
                                 : fmt::format("  {}\n\n", hint));
    }
  }
}

void Tty::PromptAndParse(CLI::App& command, std::string_view prompt,
                         std::string_view hint) {
  if (Ask(command, prompt, hint)) return;
  try {
    command.parse(std::string(), /*program_name_included=*/false);
  } catch (const CLI::ParseError&) {
    ThrowUserException("No answer to '{}': the input has ended",
                       TrimmedPrompt(prompt));
  }
}

template <typename T>
void Tty::PromptForAnswer(T& answer, std::string_view prompt,
                          std::string_view hint) {
  CLI::App command("prompt", "prompt");
  command.add_option("prompt_answer", answer)->required();
  PromptAndParse(command, prompt, hint);
}

template void Tty::PromptForAnswer(std::string&, std::string_view,
                                   std::string_view);
template void Tty::PromptForAnswer(bool&, std::string_view, std::string_view);
template void Tty::PromptForAnswer(unsigned&, std::string_view,
                                   std::string_view);

void Tty::Confirm(std::string_view question, bool& answer,
                  std::string_view hint) {
  CLI::App command("", "prompt");
  command.add_option("prompt_answer", answer)->default_val(true);
  if (!Ask(command, fmt::format("→ {} ({}/{}): ", question, "Y", "n"), hint)) {
    answer = false;
  }
}

void Tty::Prompt(std::string_view question, bool& answer,
                 std::optional<bool> default_answer, MultiPromptState& state,
                 std::string_view hint) {
  if (state == MultiPromptState::kAll) {
    answer = true;
    return;
  }
  if (state != MultiPromptState::kAsk) {
    answer = false;
    return;
  }

  std::string reply;
  CLI::App command("", "prompt");
  CLI::Option* option = command.add_option("prompt_answer", reply)
                            ->check(
                                [](const std::string& typed) -> std::string {
                                  const std::string word =
                                      CLI::detail::to_lower(typed);
                                  return word == "y" || word == "n" ||
                                                 word == "all" || word == "none"
                                             ? std::string()
                                             : "expected y, n, all or none";
                                },
                                "ANSWER");

  std::string generated_hint = "Please answer y/n/all/none";
  if (default_answer) {
    const char* word = *default_answer ? "y" : "n";
    option->default_val(word);
    generated_hint +=
        fmt::format(" or press enter to accept the default ({})", word);
  } else {
    option->required();
  }
  const char* yes = default_answer == true ? "Y" : "y";
  const char* no = default_answer == false ? "N" : "n";

  if (!Ask(command, fmt::format("→ {} ({}/{}/all/none): ", question, yes, no),
           hint.empty() ? std::string_view(generated_hint) : hint)) {
    answer = false;
    return;
  }

  reply = CLI::detail::to_lower(reply);
  answer = reply == "y" || reply == "all";
  state = reply == "all"    ? MultiPromptState::kAll
          : reply == "none" ? MultiPromptState::kNone
                            : MultiPromptState::kAsk;
}

}  // namespace torvy::base
