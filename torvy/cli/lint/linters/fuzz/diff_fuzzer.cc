// Diff output: parsed, previewed and its affected files listed (applying
// runs git and is left to the tests).
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvy::cli::lint;
  static fuzz::FuzzRun* run = new fuzz::FuzzRun();
  const std::string input(reinterpret_cast<const char*>(data), size);
  run->Parse<Diff>(input, {"f.go"}, run->command);
  const auto factory = std::make_shared<DiffLintResults::Factory>(
      ResultsBase{}, torvy::base::RelativePath("f.go"), input);
  auto cursor = factory->MakeResults(run->root, {});
  (void)cursor->AffectedFiles();
  (void)cursor->RenderFixes();
  (void)cursor->IssueText();
  return 0;
}
