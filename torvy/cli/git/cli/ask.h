// Questions the git commands ask on the application context's terminal.
#pragma once

#include <string_view>

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::git {

// Ask()
//
// Shows "→ QUESTION: " and reads each answer into `answer` (a word, yes/no
// or a count, see base::Tty::PromptForAnswer()) until one parses; a bad
// answer shows `hint`, or a generic line when it is empty. Throws
// UserException when the input ends first.
template <typename T>
void Ask(context::AppContext& context, T& answer, std::string_view question,
         std::string_view hint = {});

}  // namespace torvy::cli::git
