// The cost of one Execute() of /bin/true against the bare minimum: fork,
// exec and waitpid with nothing around them.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "torvy/base/process/execute.h"

namespace torvy::base {
namespace {

void BM_BareForkExecWait(benchmark::State& state) {
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  char* const envp[] = {nullptr};
  for (auto _ : state) {
    const pid_t pid = fork();
    if (pid == 0) {
      execve("/bin/true", argv, envp);
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    benchmark::DoNotOptimize(status);
  }
}
BENCHMARK(BM_BareForkExecWait)->UseRealTime();

// As a linter runs: both streams captured, a niceness and a time limit.
void BM_ExecuteTrue(benchmark::State& state) {
  ExecuteOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  if (state.range(0) != 0) {
    options.niceness = 10;
    options.timeout = 60'000'000;
    options.kill_on_parent_death = true;
  }
  for (auto _ : state) {
    ExecutionResult result = Execute({"/bin/true"}, options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecuteTrue)->Arg(0)->Arg(1)->UseRealTime();

// A bare name, searched along PATH.
void BM_ExecuteTrueFromPath(benchmark::State& state) {
  ExecuteOptions options;
  options.capture_stdout = true;
  options.capture_stderr = true;
  for (auto _ : state) {
    ExecutionResult result = Execute({"true"}, options);
    benchmark::DoNotOptimize(result);
  }
}
BENCHMARK(BM_ExecuteTrueFromPath)->UseRealTime();

// fork() copies the page tables, so its cost grows with the program's
// memory; a linting daemon is large. Both again with 1 GiB touched.
void TouchMemory() {
  static std::vector<char>* ballast = [] {
    auto* memory = new std::vector<char>(size_t{1} << 30, 1);
    return memory;
  }();
  benchmark::DoNotOptimize(ballast->data());
}

void BM_BareForkExecWaitLarge(benchmark::State& state) {
  TouchMemory();
  BM_BareForkExecWait(state);
}
BENCHMARK(BM_BareForkExecWaitLarge)->UseRealTime();

void BM_ExecuteTrueLarge(benchmark::State& state) {
  TouchMemory();
  BM_ExecuteTrue(state);
}
BENCHMARK(BM_ExecuteTrueLarge)->Arg(0)->UseRealTime();

}  // namespace
}  // namespace torvy::base
