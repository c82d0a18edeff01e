// The reports of build, CI and infrastructure linters: JSON documents,
// JSON lines (cargo's among them) and the standard error of shfmt and
// taplo, each read with the exit codes that change how it is read.
#include "torvy/cli/lint/linters/config_tool_parsers.h"
#include "torvy/cli/lint/linters/format_tool_parsers.h"
#include "torvy/cli/lint/linters/fuzz/fuzz_run.h"
#include "torvy/cli/lint/linters/toolchain_parsers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace torvy::cli::lint;
  static fuzz::FuzzRun* run = [] {
    auto* r = new fuzz::FuzzRun();
    r->Write("Cargo.lock", "version = 3\n");
    r->Write("main.go", "package main\n\nfunc main() {\n\tf()\n}\n");
    r->Write("s.sh", "if true; then\necho  hi\nfi\n");
    return r;
  }();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  run->Parse<Actionlint>(input, {"ci.yml"}, run->command);
  run->Parse<Buf>(input, {"a.proto"}, run->command);
  run->Parse<Hadolint>(input, {"Dockerfile"}, run->command);
  run->Parse<HamlLint>(input, {"a.haml", "b.haml"}, run->command);
  run->Parse<Buildifier>(input, {"BUILD", "defs.bzl"}, run->command);
  run->Parse<Cfnlint>(input, {"a.yaml", "b.json"}, run->command);
  run->Parse<GolangCiLint>(input, {"main.go"}, run->command);
  run->Parse<TerraformValidate>(input, {"main.tf"}, run->command);
  for (int exit_code : {0, 1, 101}) {
    run->result.linter.exit_code = exit_code;
    run->Parse<Clippy>(input, {"."}, run->command);
    run->Parse<Shfmt>(input, {"s.sh"}, run->command);
    run->Parse<Taplo>(input, {"a.toml"}, run->command);
  }
  run->result.linter.exit_code = 0;
  return 0;
}
