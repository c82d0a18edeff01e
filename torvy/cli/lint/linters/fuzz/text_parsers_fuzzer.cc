// Text lines: user-described regular expressions, pass/fail output, the
// reports of mypy, ansible-lint and include-what-you-use, and clang-tidy's
// fixes documents.
#include "torvy/cli/lint/linters/ansible_lint.h"
#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"
#include "torvy/cli/lint/linters/iwyu.h"
#include "torvy/cli/lint/linters/llvm_fixes.h"
#include "torvy/cli/lint/linters/python_tool_parsers.h"
#include "torvy/cli/lint/linters/regex_parser.h"
#include "torvy/cli/lint/linters/rewrite_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvy::cli::lint;
  static fuzz::FuzzRun* run = [] {
    auto* r = new fuzz::FuzzRun();
    r->Write("a", "#include <a>\nint x;\n");
    r->Write("b", "x = 1\n");
    return r;
  }();
  static const char* kPatterns[] = {
      // flake8's and yamllint's default formats, and a pattern with every
      // group, optional parts and a name given twice.
      R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): (?P<code>[A-Z]+[0-9]+) (?P<message>[^\n]*))",
      R"((?P<path>[^:\n]+):(?P<line>\d+):(?P<col>\d+): \[(?P<severity>\w+)\] (?P<message>[^\n]*?)(?: \((?P<code>[^()\n]+)\))?\n)",
      R"(^(?P<path>\S*)(?::(?P<line>[^:\s]*))?(?::(?P<col>[^:\s]*))? ?(?P<severity>\w*)(?P<path>@\w+)?(?P<message>.*)\n)",
  };
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const char* pattern : kPatterns) {
    LinterCommand command = run->command;
    command.parse_regex = pattern;
    run->Parse<RegexLinter>(input, {"a", "b"}, command);
    run->Parse<RegexLinter>(input, {"a"}, command);
  }
  for (int exit_code : {0, 1}) {
    run->result.linter.exit_code = exit_code;
    run->Parse<PassFail>(input, {"a"}, run->command);
  }
  run->result.linter.exit_code = 0;
  run->Parse<Mypy>(input, {"a", "b"}, run->command);
  run->Parse<Ansible>(input, {"a"}, run->command);
  run->Parse<Iwyu>(input, {"a"}, run->command);
  // The fixes reader of clang-tidy's linter, whose YAML documents are text.
  run->paths = {"a"};
  run->result.linter.std_out = std::string(input);
  try {
    for (const Diagnostic& d : ReadLlvmFixes(run->result))
      (void)d.message.size();
  } catch (const std::exception&) {
  }
  return 0;
}
