#include "torvy/base/process/group_records.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "torvy/base/strings/fixed_text.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;

std::mutex directory_mutex;
fs::path& Directory() {
  static auto* directory = new fs::path();
  return *directory;
}

struct ProcessStat {
  pid_t group = 0;
  pid_t session = 0;
  // Clock ticks after boot.
  unsigned long long start = 0;
};

// The helpers below also run in a child that shares its parent's memory
// (WriteOwnGroupRecord): raw system calls and no allocation.

// Reads the number at `text` (a minus sign is skipped), moving past it and
// the space after it. False when there is none.
TORVY_NO_SANITIZE bool ParseNumber(const char*& text, const char* end,
                                   unsigned long long& value) {
  if (text < end && *text == '-') ++text;
  value = 0;
  const char* start = text;
  while (text < end && *text >= '0' && *text <= '9') {
    value = value * 10 + static_cast<unsigned long long>(*text++ - '0');
  }
  if (text == start) return false;
  if (text < end && *text == ' ') ++text;
  return true;
}

// The group, session and start time in `path` (a /proc/<pid>/stat file).
TORVY_NO_SANITIZE bool ReadProcStat(const char* path, ProcessStat& stat) {
  // The fields up to the start time fit, whatever follows them.
  char text[1024];
  const long fd = syscall(SYS_open, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const long size = syscall(SYS_read, fd, text, sizeof(text));
  syscall(SYS_close, fd);
  if (size <= 0) return false;
  // The command name, in parentheses, may hold spaces and parentheses.
  const char* end = text + size;
  const char* at = nullptr;
  for (const char* p = end - 2; p >= text; --p) {
    if (p[0] == ')' && p[1] == ' ') {
      at = p + 2;
      break;
    }
  }
  if (at == nullptr || end - at < 2) return false;
  at += 2;  // the state (field 3) and its space
  // Fields 4 to 22 are numbers: group is field 5, session 6, start time 22.
  for (int field = 4; field <= 22; ++field) {
    unsigned long long value = 0;
    if (!ParseNumber(at, end, value)) return false;
    if (field == 5) stat.group = static_cast<pid_t>(value);
    if (field == 6) stat.session = static_cast<pid_t>(value);
    if (field == 22) stat.start = value;
  }
  return true;
}

std::optional<ProcessStat> ReadStat(const std::string& pid) {
  ProcessStat stat;
  if (!ReadProcStat(("/proc/" + pid + "/stat").c_str(), stat)) {
    return std::nullopt;
  }
  return stat;
}

bool IsNumber(const std::string& text) {
  return !text.empty() &&
         text.find_first_not_of("0123456789") == std::string::npos;
}

}  // namespace

void SetGroupRecordDirectory(const fs::path& directory) {
  std::error_code error;
  if (!directory.empty()) fs::create_directories(directory, error);
  std::lock_guard lock(directory_mutex);
  Directory() = error ? fs::path() : directory;
}

fs::path GroupRecordDirectory() {
  std::lock_guard lock(directory_mutex);
  return Directory();
}

void ForgetGroup(const fs::path& directory, pid_t leader) {
  std::error_code error;
  fs::remove(directory / std::to_string(leader), error);
}

int EndRecordedGroups(const fs::path& directory) {
  std::error_code error;
  std::vector<std::pair<fs::path, pid_t>> records;
  for (const fs::directory_entry& entry :
       fs::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    if (IsNumber(name)) records.emplace_back(entry.path(), std::stoi(name));
  }
  if (records.empty()) return 0;
  // Who is in which group now.
  std::unordered_map<pid_t, std::vector<ProcessStat>> members;
  for (const fs::directory_entry& entry :
       fs::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (!IsNumber(name)) continue;
    if (std::optional<ProcessStat> stat = ReadStat(name)) {
      members[stat->group].push_back(*stat);
    }
  }
  int killed = 0;
  for (const auto& [path, group] : records) {
    unsigned long long start = 0;
    pid_t session = 0;
    std::ifstream file(path);
    const bool read = static_cast<bool>(file >> start >> session);
    file.close();
    fs::remove(path, error);
    if (!read || group <= 1) continue;
    const auto found = members.find(group);
    if (found == members.end()) continue;
    bool ours = true;
    if (const std::optional<ProcessStat> leader =
            ReadStat(std::to_string(group))) {
      // The pid, and so the group id, would be another program's if the
      // leader's start time differed.
      ours = leader->start == start && leader->group == group;
    } else {
      // While members hold the group id, no new process can take it.
      for (const ProcessStat& member : found->second) {
        if (member.session != session || member.start < start) ours = false;
      }
    }
    if (ours && ::kill(-group, SIGKILL) == 0) ++killed;
  }
  return killed;
}

namespace process_internal {

TORVY_NO_SANITIZE void WriteOwnGroupRecord(const char* directory) {
  ProcessStat stat;
  if (!ReadProcStat("/proc/self/stat", stat)) return;
  // <directory>/<pid>, holding "<start time> <session>\n".
  FixedText<4096> path;
  path.AppendCString(directory);
  path.Append("/");
  path.AppendNumber(static_cast<uint64_t>(syscall(SYS_getpid)));
  if (path.truncated) return;
  FixedText<48> record;
  record.AppendNumber(stat.start);
  record.Append(" ");
  record.AppendNumber(static_cast<uint64_t>(stat.session));
  record.Append("\n");
  const long fd = syscall(SYS_open, path.data,
                          O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  syscall(SYS_write, fd, record.data, record.length);
  syscall(SYS_close, fd);
}

}  // namespace process_internal
}  // namespace torvy::base
