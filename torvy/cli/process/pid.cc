/*
 * Formats the process id with padding and parses it back with std::stoi, which stops at the first
 * blank and so ignores whatever follows.
 */
#include "torvy/cli/process/pid.h"

#include <fmt/format.h>
#include <unistd.h>

#include <string>

#include "torvy/base/files/file.h"

namespace torvy::cli::process {

void WritePid(base::File& file) {
  file.Write(fmt::format("{}          ", ::getpid()));
  file.Flush();
}

std::optional<int> ReadPid(base::File& file) {
  const std::string text = file.ReadRemaining();
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace torvy::cli::process
