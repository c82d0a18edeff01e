/*
 * Times ConvertToProto() on 10,000 issues whose source files lie in a temporary directory. The
 * files and the landing state are made once, before the timed loop, and each iteration converts
 * the whole state.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/upload/check_upload.h"
#include "torvy/services/proto/check/v1/check.pb.h"

namespace torvy::cli::lint {
namespace {

// 1,000 source files of 200 lines with 10 issues each, read from disk the
// way an upload reads them.
void BM_ConvertToProto(benchmark::State& state) {
  const int files = 1000;
  const int per_file = 10;
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("convert-benchmark");
  std::string text;
  for (int line = 1; line <= 200; ++line) {
    text += "    value_" + std::to_string(line) + " = compute(value_" +
            std::to_string(line - 1) + ", 42)\n";
  }
  LandingState landing;
  for (int f = 0; f < files; ++f) {
    const std::string name = "src/module" + std::to_string(f) + ".py";
    std::filesystem::create_directories(dir.path() / "src");
    std::ofstream(dir.path() / name) << text;
    for (int i = 1; i <= per_file; ++i) {
      LandingState::FileIssue issue;
      issue.file = base::RelativePath(name);
      issue.line = static_cast<uint64_t>(i * 19);
      issue.column = 5;
      issue.linter = "ruff";
      issue.code = "E" + std::to_string(i);
      issue.message = "line too long";
      issue.level = Level::kMedium;
      issue.target_type = "python";
      // Issues 5 and 10 of each file are existing ones. None is fixed, so the conversion skips
      // none.
      issue.issue_class = i % 5 == 0 ? IssueClass::kExisting : IssueClass::kNew;
      landing.issues.push_back(issue);
    }
  }
  const base::AbsolutePath root(dir.path());
  for (auto _ : state) {
    // New in each iteration, because ConvertToProto() appends and a shared message would keep
    // growing.
    services::check::proto::v1::CheckIssuesUpload upload;
    ConvertToProto(landing, root, "acme", "tools",
                   "0123456789abcdef0123456789abcdef01234567", 1, &upload);
    benchmark::DoNotOptimize(upload.issues_size());
  }
  // Counts issues, so the reported rate is issues per second.
  state.SetItemsProcessed(state.iterations() * landing.issues.size());
}
BENCHMARK(BM_ConvertToProto)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace torvy::cli::lint
