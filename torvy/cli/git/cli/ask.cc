#include "torvy/cli/git/cli/ask.h"

#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::git {

void Ask(context::AppContext& context, CLI::App& parser,
         std::string_view question, std::string_view hint) {
  // What the command printed so far comes before the question.
  std::fflush(context.out.stream());
  base::Tty tty(base::File::Duplicate(context.in, "r"),
                base::File::Duplicate(context.out, "w"));
  tty.PromptAndParse(parser, fmt::format("→ {}: ", question), hint);
}

}  // namespace torvy::cli::git
