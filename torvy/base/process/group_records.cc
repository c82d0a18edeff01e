#include "torvy/base/process/group_records.h"

#include <signal.h>

#include <atomic>
#include <charconv>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unordered_map>
#include <vector>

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

std::optional<ProcessStat> ReadStat(const std::string& pid) {
  std::ifstream file("/proc/" + pid + "/stat");
  if (!file) return std::nullopt;
  const std::string text((std::istreambuf_iterator<char>(file)),
                         std::istreambuf_iterator<char>());
  // The command name, in parentheses, may hold spaces and parentheses.
  const size_t end = text.rfind(") ");
  if (end == std::string::npos) return std::nullopt;
  std::istringstream fields(text.substr(end + 2));
  std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                 std::istream_iterator<std::string>()};
  // From the state (field 3): group is field 5, session 6, start time 22.
  if (words.size() < 20) return std::nullopt;
  ProcessStat stat;
  try {
    stat.group = static_cast<pid_t>(std::stol(words[2]));
    stat.session = static_cast<pid_t>(std::stol(words[3]));
    stat.start = std::stoull(words[19]);
  } catch (const std::exception&) {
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

void ForgetGroup(pid_t leader) {
  fs::path directory;
  {
    std::lock_guard lock(directory_mutex);
    directory = Directory();
  }
  if (directory.empty()) return;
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

}  // namespace torvy::base
