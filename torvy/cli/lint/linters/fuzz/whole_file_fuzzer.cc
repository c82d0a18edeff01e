// Whole-file output: a formatter's printed file. The input's first byte
// chooses how much of the rest is the file and how much the output.
#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"
#include "torvy/cli/lint/linters/rewrite_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvy::cli::lint;
  static fuzz::FuzzRun* run = new fuzz::FuzzRun();
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1,
                              size - 1);
  const size_t split = rest.size() * data[0] / 255;
  run->Write("f.txt", rest.substr(0, split));
  LinterCommand command = run->command;
  command.kind = CommandKind::kFormat;
  run->Parse<Rewrite>(rest.substr(split), {"f.txt"}, command);
  return 0;
}
