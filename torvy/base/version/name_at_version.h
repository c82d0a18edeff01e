// Configuration entries that name a linter, tool, runtime or plugin with an
// optional version: "eslint@8.1.0", "@scope/pkg@1.0", "eslint@8.1.0!" (the
// "!" holds the version). The version text is not checked here.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::base {

struct NameAtVersion {
  std::string name;
  // Empty when the entry names no version; without the trailing "!".
  std::string version;
  // The version text ended with "!".
  bool exclamation = false;

  friend bool operator==(const NameAtVersion&, const NameAtVersion&) = default;
};

// ParseNameAtVersion()
//
// Splits `entry` at the first "@" that is not its first character, so a
// scoped name keeps its leading "@". Never fails.
NameAtVersion ParseNameAtVersion(std::string_view entry);

// CheckDisabledEntryHasNoVersion()
//
// The message for an entry of a disabled list that holds an "@" anywhere
// (a leading one included), or no value.
std::optional<std::string> CheckDisabledEntryHasNoVersion(
    std::string_view entry);

// JoinNameAtVersion()
//
// "name@version", or the bare name when `version` is empty.
std::string JoinNameAtVersion(const std::string& name,
                              const std::string& version);

// What an enable command asks for: each name once, split by whether it
// names a version.
struct EnableRequests {
  // Name to the version asked for.
  std::map<std::string, std::string> versioned;
  std::set<std::string> unversioned;
};

// SplitEnableRequests()
//
// Splits "name" and "name@version" requests. A name asked for twice, with
// or without versions, throws UserException "Cannot enable multiple
// versions of the same {kind}: {name}".
EnableRequests SplitEnableRequests(const std::vector<std::string>& requests,
                                   std::string_view kind);

}  // namespace torvy::base
