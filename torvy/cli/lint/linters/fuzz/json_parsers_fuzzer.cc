// JSON documents: the parsers of one JSON report.
#include "torvy/cli/lint/linters/arcanist.h"
#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"
#include "torvy/cli/lint/linters/lsp_json.h"
#include "torvy/cli/lint/linters/node_tool_parsers.h"
#include "torvy/cli/lint/linters/python_tool_parsers.h"
#include "torvy/cli/lint/linters/ruby_tool_parsers.h"
#include "torvy/cli/lint/linters/sarif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvy::cli::lint;
  // The workspace files are written once and stay for every input. Parse replaces just the targets
  // and both output streams, so the calls below share one run and have to stay sequential.
  static fuzz::FuzzRun* run = [] {
    auto* r = new fuzz::FuzzRun();
    r->Write("t.sh", "#!/bin/sh\n\techo $1\n  ls\t-l \n");
    // The accented letter takes two bytes, so positions after it depend on the unit: on the second
    // line the equals sign is at byte 9 but character 8, counted from zero.
    r->Write("u.js", "let a = 1\nconst \xc3\xa9 = 2;\n");
    return r;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run->Parse<Semgrep>(input, {"t.sh"}, run->command);
  run->Parse<Shellcheck>(input, {"t.sh"}, run->command);
  run->Parse<Stylelint>(input, {"t.sh"}, run->command);
  // With an empty target list a finding has no target to belong to, a case the call above cannot
  // reach.
  run->Parse<Stylelint>(input, {}, run->command);
  run->Parse<Sarif>(input, {"t.sh"}, run->command);
  run->Parse<SarifURI>(input, {"t.sh", "u.js"}, run->command);
  run->Parse<LspJson>(input, {"t.sh"}, run->command);
  run->Parse<EslintLinter>(input, {"u.js"}, run->command);
  run->Parse<Markdownlint>(input, {"t.sh", "u.js"}, run->command);
  run->Parse<Pylint>(input, {"t.sh", "u.js"}, run->command);
  run->Parse<Bandit>(input, {"t.sh", "u.js"}, run->command);
  run->Parse<Rubocop>(input, {"t.sh", "u.js"}, run->command);
  run->Parse<Brakeman>(input, {"t.sh"}, run->command);
  run->Parse<Arcanist>(input, {"u.js"}, run->command);
  return 0;
}
