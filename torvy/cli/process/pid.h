// The process-id text of the daemon's "server.lock" and "server.pid": the
// decimal id and ten blanks. The files are not truncated, so the blanks
// cover the digits of a longer id an earlier daemon left; readers take the
// leading number.
#pragma once

#include <optional>

namespace torvy::base {
class File;
}  // namespace torvy::base

namespace torvy::cli::process {

// WritePid()
//
// Writes this process's id text at the file's position and flushes.
void WritePid(base::File& file);

// ReadPid()
//
// The number at the start of what is left of the file (leading white space
// skipped); nothing when the text does not start with one. Throws
// std::out_of_range for a number beyond 32 bits.
std::optional<int> ReadPid(base::File& file);

}  // namespace torvy::cli::process
