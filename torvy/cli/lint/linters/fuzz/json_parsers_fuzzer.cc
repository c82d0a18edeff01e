// JSON documents: the parsers of one JSON report.
#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"
#include "torvy/cli/lint/linters/json_tool_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvy::cli::lint;
  static fuzz::FuzzRun* run = [] {
    auto* r = new fuzz::FuzzRun();
    r->Write("t.sh", "#!/bin/sh\n\techo $1\n  ls\t-l \n");
    return r;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run->Parse<Semgrep>(input, {"t.sh"}, run->command);
  run->Parse<Shellcheck>(input, {"t.sh"}, run->command);
  run->Parse<Stylelint>(input, {"t.sh"}, run->command);
  run->Parse<Stylelint>(input, {}, run->command);
  return 0;
}
