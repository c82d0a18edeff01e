/*
 * Measures the YAML path of the configuration code on generated documents: parsing with
 * validation, merging two parsed configurations, writing one back as text and, for comparison, the
 * YAML library's load alone. One generator makes every input before the timed loops start, so a
 * result covers the operation itself plus whatever its loop builds or copies.
 */
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <string>

#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/merge.h"
#include "torvy/base/protobuf/testdata/test_config.pb.h"
#include "torvy/base/protobuf/to_yaml.h"

namespace torvy::base {
namespace {

using testdata::Command;
using testdata::Config;

// A configuration of about `bytes` bytes: a long list of commands, each with
// scalars, lists, an enum and a sub-message.
std::string MakeConfig(size_t bytes) {
  std::string yaml = "version: 0.1\ncli:\n  version: 1.2.3\ncommands:\n";
  // The size is checked before an entry is added, so the text ends on a whole entry and can pass
  // `bytes` by up to one entry.
  for (int i = 0; yaml.size() < bytes; ++i) {
    // Doubled braces are fmt's escape: the run line comes out with ${target}, while {0} takes the
    // index, so entry 7 is linter7 at version 1.7.0.
    yaml += fmt::format(
        "  - name: linter{0}\n"
        "    version: 1.{0}.0\n"
        "    platforms: [linux, macos]\n"
        "    run: tool --format json --config .config/{0}.yaml ${{target}}\n"
        "    success_codes: [0, 1]\n"
        "    level: high\n"
        "    child:\n"
        "      name: child{0}\n"
        "      tags: [a, b, c]\n",
        i);
  }
  return yaml;
}

// Both hooks pass for every generated command, so the benchmark pays for calling them but not for
// collecting errors or throwing.
YamlValidator MakeValidator() {
  YamlValidator validator;
  validator.AddFieldHandler(
      Command::descriptor(), Command::kNameFieldNumber,
      [](const std::string& name) -> std::optional<std::string> {
        if (name.empty()) return "name is required";
        return std::nullopt;
      });
  validator.AddMessageHandler(
      Command::descriptor(),
      [](const google::protobuf::Message& m) -> std::optional<std::string> {
        if (static_cast<const Command&>(m).run().empty())
          return "run is required";
        return std::nullopt;
      });
  return validator;
}

void BM_ParseAndValidateConfig(benchmark::State& state) {
  const std::string yaml = MakeConfig(static_cast<size_t>(state.range(0)));
  YamlValidator validator = MakeValidator();
  for (auto _ : state) {
    Config config;
    MergeFromYamlString(config, ".torvy/torvy.yaml", yaml,
                        {.validator = &validator, .keep_positions = true});
    benchmark::DoNotOptimize(config);
  }
  // Uses the real text length, since the generator overshoots the size asked for.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(yaml.size()));
}
BENCHMARK(BM_ParseAndValidateConfig)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

void BM_MergeLayers(benchmark::State& state) {
  Config base;
  MergeFromYamlString(base, "a.yaml", MakeConfig(1 << 20),
                      {.keep_positions = true});
  Config layer;
  // A quarter of the base's size with names again counted from linter0, so each layer command
  // finds its name in the base.
  MergeFromYamlString(layer, "b.yaml", MakeConfig(1 << 18),
                      {.keep_positions = true});
  for (auto _ : state) {
    // The merge writes into its target, so each round needs a fresh copy; that copy is part of the
    // measured time.
    Config merged = base;
    MergeMessages(merged, Config::kCommandsFieldNumber, layer,
                  Config::kCommandsFieldNumber, {Command::kNameFieldNumber},
                  false);
    benchmark::DoNotOptimize(merged);
  }
}
BENCHMARK(BM_MergeLayers)->Unit(benchmark::kMillisecond);

void BM_EmitConfig(benchmark::State& state) {
  Config config;
  MergeFromYamlString(config, "a.yaml", MakeConfig(1 << 20), {});
  for (auto _ : state) {
    benchmark::DoNotOptimize(ToYamlString(config));
  }
}
BENCHMARK(BM_EmitConfig)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::base

namespace torvy::base {
namespace {
void BM_YamlLoadOnly(benchmark::State& state) {
  const std::string yaml = MakeConfig(1 << 20);
  for (auto _ : state) benchmark::DoNotOptimize(YAML::Load(yaml));
}
BENCHMARK(BM_YamlLoadOnly)->Unit(benchmark::kMillisecond);
}  // namespace
}  // namespace torvy::base
