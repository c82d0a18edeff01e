// Test helper program: prepares a hermetic runtime the way every caller
// does, so tests can prepare in separate processes and kill them midway.
// Usage: prepare_child URL VERSION, with TORVY_DOWNLOAD_CACHE set. Prints
// "prepared" when Prepare() returns.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <exception>

#include "torvy/cli/runtimes/language_runtimes.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s URL VERSION\n", argv[0]);
    return 2;
  }
  // Standard output carries the outcome only.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("prepare_child"));
  try {
    namespace runtimes = torvy::cli::runtimes;
    torvy::base::Download download;
    download.name = "node";
    download.downloads.push_back({.url = argv[1]});
    runtimes::RuntimeConfig config;
    config.type = runtimes::RuntimeType::kNode;
    config.enabled = true;
    config.download = "node";
    config.version = argv[2];
    config.system_version = runtimes::SystemVersion::kIgnored;
    const runtimes::NodeRuntime node(&download, config, nullptr, nullptr, {});
    node.Prepare(60000);
    std::printf("prepared\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "prepare failed: %s\n", e.what());
    return 1;
  }
}
