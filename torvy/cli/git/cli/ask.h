// Questions the git commands ask on the application context's terminal.
#pragma once

#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::git {

// Ask()
//
// Shows "→ QUESTION: " and parses each answer into `parser` (description
// "prompt", one positional "prompt_answer") until one parses; a bad answer
// shows `hint`, or a generic line when it is empty. Throws UserException
// when the input ends first.
void Ask(context::AppContext& context, CLI::App& parser,
         std::string_view question, std::string_view hint = {});

}  // namespace torvy::cli::git
