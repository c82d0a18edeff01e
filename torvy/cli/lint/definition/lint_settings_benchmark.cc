// The conversion of a lint section as large as a busy plugin set makes it:
// the lint context pays it once per session.
#include <benchmark/benchmark.h>

#include <string>

#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// Builds the input by hand, without the loader. Each definition carries three commands and every
// even index also gets an enabled entry, so 10 definitions make 30 commands and 5 enabled entries,
// and 300 make 900 and 150.
pb::LintConfig MakeConfig(int definitions) {
  pb::LintConfig config;
  config.set_default_max_file_size(4194304);
  for (int i = 0; i < definitions; ++i) {
    const std::string name = "linter" + std::to_string(i);
    auto* definition = config.add_definitions();
    definition->set_name(name);
    definition->add_files("shell");
    definition->add_direct_configs("." + name + "rc");
    definition->set_run_timeout("10m");
    for (const char* command_name : {"lint", "fmt", "security"}) {
      auto* command = definition->add_commands();
      command->set_name(command_name);
      command->set_output(pb::OUTPUT_TYPE_SARIF);
      command->set_run(name + " --format=sarif ${target}");
      command->add_success_codes(0);
      command->add_success_codes(1);
      command->set_run_from("${root_or_parent_with(package.json)}");
      command->set_cache_ttl("1h");
      command->add_direct_configs("conf/" + name + ".yaml");
    }
    // The part before the "@" has to equal the definition's name, or the entry would enable
    // nothing.
    if (i % 2 == 0) config.add_enabled()->set_name(name + "@1.2.3");
  }
  return config;
}

void BM_ConvertLintSettings(benchmark::State& state) {
  // Made before the loop, so building the message stays out of the measured time.
  const pb::LintConfig config = MakeConfig(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Conversion expects a freshly made target, so each iteration pays for constructing and
    // destroying one too.
    LintSettings settings;
    ConvertLintSettings(config, settings);
    benchmark::DoNotOptimize(settings.definitions.data());
  }
  // Counts definitions, not commands.
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ConvertLintSettings)->Arg(10)->Arg(300);

}  // namespace
}  // namespace torvy::cli::lint
