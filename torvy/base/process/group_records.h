// The process groups a long-lived program (the daemon) starts for its tools,
// recorded one file each while they run, so that the next daemon, or the
// command that stopped one, can end the groups a killed daemon left behind:
// a tool's leader dies with the daemon, but the helpers it started live on.
#pragma once

#include <sys/types.h>

#include <filesystem>

namespace torvy::base {

// SetGroupRecordDirectory()
//
// From now on every child started in a process group of its own is
// recorded in `directory` (created when missing) until it is reaped. An
// empty path stops recording. Set once, early, by the daemon.
void SetGroupRecordDirectory(const std::filesystem::path& directory);

// GroupRecordDirectory()
//
// The directory set, or an empty path. A child started in a group of its
// own writes its record there itself, "<start time> <session>" in a file
// named after its pid, before its program runs (see ChildSetupValues).
std::filesystem::path GroupRecordDirectory();

// ForgetGroup()
//
// Removes the record of the group that `leader` led from `directory`, where
// its child wrote it, once the leader is reaped.
void ForgetGroup(const std::filesystem::path& directory, pid_t leader);

// EndRecordedGroups()
//
// Kills (SIGKILL) each group recorded in `directory` that is still the one
// recorded: its leader has the recorded start time, or, with the leader
// gone, every member is of the recorded session and started after it. A
// group id some other program reuses is left alone. Removes the records;
// returns the number of groups killed. Call only while no program records
// there (the daemon that did is gone).
int EndRecordedGroups(const std::filesystem::path& directory);

namespace process_internal {

// WriteOwnGroupRecord()
//
// Writes the record of the group the calling process leads into
// `directory`. For a child between its set-up and exec, which may share its
// parent's memory: raw system calls only, no allocation. Best effort: a
// record that cannot be written is skipped, as the program still has to run.
void WriteOwnGroupRecord(const char* directory);

}  // namespace process_internal
}  // namespace torvy::base
