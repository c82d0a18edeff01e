/*
 * Keeps an environment as NAME=VALUE strings in a vector. The initializer list, the program's own
 * variables and Boost environments all enter through Set(), which replaces an entry whose name is
 * already there and so keeps the first position with the last value. Names are found by linear
 * search.
 */
#include "torvy/base/process/process_environment.h"

#include <boost/process/environment.hpp>

extern char** environ;

namespace torvy::base {

ProcessEnvironment ProgramEnvironment() {
  ProcessEnvironment env;
  // `environ` itself can be null, for example after clearenv().
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    env.Set(EnvEntryName(text), EnvEntryValue(text));
  }
  return env;
}

ProcessEnvironment::ProcessEnvironment(
    std::initializer_list<std::string_view> entries) {
  for (std::string_view entry : entries) {
    Set(EnvEntryName(entry), EnvEntryValue(entry));
  }
}

void ProcessEnvironment::Set(std::string_view name, std::string_view value) {
  // Built before any entry changes, so `name` and `value` may point into the entry being replaced.
  std::string entry;
  entry.reserve(name.size() + 1 + value.size());
  entry.append(name).append(1, '=').append(value);
  for (std::string& existing : entries_) {
    if (EnvEntryName(existing) == name) {
      existing = std::move(entry);
      return;
    }
  }
  entries_.push_back(std::move(entry));
}

// The view points into the stored entry; a later Set() can invalidate it.
std::optional<std::string_view> ProcessEnvironment::Get(
    std::string_view name) const {
  for (const std::string& entry : entries_) {
    if (EnvEntryName(entry) == name) return EnvEntryValue(entry);
  }
  return std::nullopt;
}

std::string_view EnvEntryName(std::string_view entry) {
  return entry.substr(0, entry.find('='));
}

std::string_view EnvEntryValue(std::string_view entry) {
  const size_t equals = entry.find('=');
  return equals == std::string_view::npos ? std::string_view()
                                          : entry.substr(equals + 1);
}

ProcessEnvironment ToProcessEnvironment(
    const boost::process::environment& environment) {
  ProcessEnvironment result;
  for (const auto& entry : environment) {
    result.Set(entry.get_name(), entry.to_string());
  }
  return result;
}

}  // namespace torvy::base
