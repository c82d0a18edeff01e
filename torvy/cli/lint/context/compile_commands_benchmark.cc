/*
 * Measures two parsers that stand between a build system and the linter: the reader of
 * compile_commands.json and the reader of compiler dependency rules. Both benchmarks build their
 * input once before the timed loop, so only parsing and recording are counted.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/definition/json_compile_commands_database.h"

namespace torvy::cli::lint {
namespace {

// A compile_commands.json of 5,000 commands, as a mid-sized CMake project
// writes, read for one file: the whole file is parsed and recorded.
void BM_JsonQuery(benchmark::State& state) {
  // The directory and its JSON file have to exist through the loop, as each iteration reads the
  // file again.
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("cc-bench-");
  const std::filesystem::path root = dir.path();
  nlohmann::json items = nlohmann::json::array();
  for (int i = 0; i < 5000; ++i) {
    // Paths are relative to the build directory: "../src/module1/file1.cc" seen from "build" is
    // "src/module1/file1.cc", the name queried below.
    const std::string file = "../src/module" + std::to_string(i % 50) +
                             "/file" + std::to_string(i) + ".cc";
    items.push_back(
        {{"directory", (root / "build").string()},
         {"file", file},
         {"command", "/usr/bin/c++ -DNDEBUG -I" + root.string() +
                         "/include -I" + root.string() +
                         "/third_party/include -O2 -g -std=c++20 -o "
                         "CMakeFiles/app.dir/file.o -c " +
                         file}});
  }
  std::filesystem::create_directories(root / "build");
  std::ofstream(root / "build/compile_commands.json") << items.dump();
  for (auto _ : state) {
    // A new database per iteration, so nothing parsed earlier can be reused.
    JsonCompileCommandsDatabase database(root.string(), {"build"}, {});
    database.Query({"src/module1/file1.cc"});
    benchmark::DoNotOptimize(database.commands().size());
  }
  // Counts commands, not queries, so the rate reads as commands per second.
  state.SetItemsProcessed(state.iterations() * 5000);
}
BENCHMARK(BM_JsonQuery)->Unit(benchmark::kMillisecond);

// The dependency rule of a file with 400 headers over continued lines.
void BM_ParseDependencyRule(benchmark::State& state) {
  std::string text = "file.o: src/file.cc";
  for (int i = 0; i < 400; ++i) {
    // Each header follows a backslash and a newline, so the parser has to join 400 continuations
    // into one rule.
    text += " \\\n /usr/include/c++/12/header" + std::to_string(i) + ".h";
  }
  text += "\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(ParseDependencyRule(text));
  }
  state.SetBytesProcessed(state.iterations() * text.size());
}
BENCHMARK(BM_ParseDependencyRule);

}  // namespace
}  // namespace torvy::cli::lint
