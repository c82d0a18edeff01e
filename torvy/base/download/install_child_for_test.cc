// Test helper program: installs one download the way every caller does, so
// tests can run installations in separate processes, kill them midway and
// race them. Usage: install_child ROOT URL STRIP. Prints "locked" or
// "complete", then "installed" after writing the marker.
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>

#include "torvy/base/download/download.h"
#include "torvy/base/download/path_lock.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s ROOT URL STRIP\n", argv[0]);
    return 2;
  }
  // Standard output carries the steps only.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("install_child"));
  try {
    torvy::base::Download definition;
    definition.name = "tool";
    torvy::base::DownloadEntry entry;
    entry.url = argv[2];
    entry.strip_components = static_cast<uint32_t>(std::atoi(argv[3]));
    definition.downloads.push_back(entry);
    const torvy::base::VersionedDownload download(argv[1], definition, "1.0");
    torvy::base::DirectoryMarker marker(download.destination());
    std::printf("%s\n", marker.HoldsLock() ? "locked" : "complete");
    std::fflush(stdout);
    if (!marker.HoldsLock()) return 0;
    download.Download(std::chrono::seconds(60));
    marker.WriteMarker();
    std::printf("installed\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "install failed: %s\n", e.what());
    return 1;
  }
}
