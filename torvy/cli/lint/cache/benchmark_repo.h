// Shared set-up of the lint benchmarks: 10,000 Python files in directories
// of 500, a batching fake linter "fake" on PATH's first directory, and a
// cache, download cache and home of the benchmark's own. Header-only.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::cli::lint::testing {

inline constexpr int kBenchmarkFiles = 10'000;

inline constexpr char kBenchmarkConfig[] = R"yaml(version: 0.1
lint:
  definitions:
    - name: fake
      files: [python]
      commands:
        - name: lint
          output: regex
          run: fake ${target}
          batch: true
          cache_results: true
          success_codes: [0, 1]
          parse_regex: "(?P<path>[^:\\n]+):(?P<line>\\d+):(?P<col>\\d+): (?P<code>\\w+) (?P<message>[^\\n]*)"
  enabled: [fake]
)yaml";

struct BenchmarkRepo {
  // `content(i)` is the text of the i-th file; `linter` the fake's script.
  BenchmarkRepo(const std::string& prefix,
                const std::function<std::string(int)>& content,
                const std::string& linter)
      : dir(base::AutoDeleteDir::Create(prefix)), repo(dir.path() / "repo") {
    namespace fs = std::filesystem;
    fs::create_directories(repo / ".torvy");
    fs::create_directories(bin());
    setenv("TORVY_CACHE", (dir.path() / "cache").c_str(), 1);
    setenv("TORVY_DOWNLOAD_CACHE", (dir.path() / "downloads").c_str(), 1);
    setenv("HOME", (dir.path() / "home").c_str(), 1);
    std::ofstream(repo / ".torvy" / "torvy.yaml") << kBenchmarkConfig;
    for (int i = 0; i < kBenchmarkFiles; ++i) {
      const std::string name =
          "d" + std::to_string(i / 500) + "/f" + std::to_string(i) + ".py";
      fs::create_directories((repo / name).parent_path());
      std::ofstream(repo / name) << content(i);
      paths.push_back(name);
    }
    const fs::path script = bin() / "fake";
    std::ofstream(script) << linter;
    chmod(script.c_str(), 0755);
  }

  std::filesystem::path bin() const { return dir.path() / "bin"; }
  // PATH for the session: the fake first, then the system's tools.
  std::string search_path() const { return bin().string() + ":/usr/bin:/bin"; }

  base::AutoDeleteDir dir;
  std::filesystem::path repo;
  std::vector<std::string> paths;
};

}  // namespace torvy::cli::lint::testing
