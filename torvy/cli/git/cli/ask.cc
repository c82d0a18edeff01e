/*
 * Puts a question to the user through a Tty built for that one question on the application
 * context's own input and output. The template's body lives here, so it links only for the answer
 * types instantiated at the end.
 */
#include "torvy/cli/git/cli/ask.h"

#include <fmt/format.h>

#include <cstdio>
#include <string>

#include "torvy/base/cli/prompt.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::git {

template <typename T>
void Ask(context::AppContext& context, T& answer, std::string_view question,
         std::string_view hint) {
  // What the command printed so far comes before the question.
  std::fflush(context.out.stream());
  base::Tty tty(base::File::Duplicate(context.in, "r"),
                base::File::Duplicate(context.out, "w"));
  tty.PromptForAnswer(answer, fmt::format("→ {}: ", question), hint);
}

// A caller with another answer type compiles against the header but fails to link until that type
// gets a line here.
template void Ask(context::AppContext&, std::string&, std::string_view,
                  std::string_view);
template void Ask(context::AppContext&, bool&, std::string_view,
                  std::string_view);
template void Ask(context::AppContext&, unsigned&, std::string_view,
                  std::string_view);

}  // namespace torvy::cli::git
