/*
 * Measures parsing alone on one synthetic text held in memory, so reading a file is not part of
 * the figure. Text and context are built once, ahead of the timed loop.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/landing/nocheck_parser.h"

namespace torvy::cli::lint {
namespace {

// A 10,000-line file with a directive every 50 lines, parsed with five
// comment formats.
void BM_FromSrc(benchmark::State& state) {
  const CommentFormat formats[] = {{"hash", "#", ""},
                                   {"slashes", "//", ""},
                                   {"dashes", "--", ""},
                                   {"c-block", "/*", "*/"},
                                   {"xml", "<!--", "-->"}};
  NoCheckContext context;
  // The context keeps pointers into `formats`, so the array must live until the last parse.
  for (const CommentFormat& format : formats) {
    context.comment_formats[format.name] = &format;
  }
  context.linters = {{"eslint", true}, {"pylint", true}, {"old", false}};
  std::string text;
  for (int line = 1; line <= 10000; ++line) {
    switch (line % 50) {
      case 0:
        text += "  // torvy-ignore(eslint/no-console)\n";
        break;
      case 10:
        text += "  call(x);  # torvy-ignore(pylint)\n";
        break;
      default:
        text +=
            "  const value = compute(input, " + std::to_string(line) + ");\n";
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(FileNoCheck::FromSrc("src/app.js", text, context));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_FromSrc)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
