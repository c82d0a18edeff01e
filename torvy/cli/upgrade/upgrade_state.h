// The upgrades and errors of one discovery or one application of upgrades,
// per kind of component, and their conversion to and from the upgrade
// service's messages. The daemon fills a state and answers with its
// messages; clients turn the answer back into a state to print it.
//
// Every map is keyed by component name and ordered by the name's bytes, so
// messages list entries in that order. The first entry (and the first error)
// recorded under a name wins: record with try_emplace or insert.
//
// Example:
//   UpgradeState state;
//   state.plugin_upgrades.try_emplace("tools", UpgradeState::UpgradeEntry{
//       .latest = "v2", .current = "v1"});
//   upgrade::proto::v1::UpgradeResult result;
//   state.ToUpgradeResult(result);
#pragma once

#include <absl/container/btree_map.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

namespace torvy::cli::upgrade::proto::v1 {
class UpgradeResult;
class UpgradeSet;
}  // namespace torvy::cli::upgrade::proto::v1

namespace torvy::cli {

struct UpgradeState {
  // A component's versions; its name is the key it is stored under.
  struct UpgradeEntry {
    std::optional<std::string> latest{};
    std::optional<std::string> current{};
    // Shown instead of the name.
    std::optional<std::string> display_name{};

    bool operator==(const UpgradeEntry&) const = default;
  };

  struct UpgradeErrorEntry {
    std::string error_message{};
    std::optional<std::string> display_name{};

    bool operator==(const UpgradeErrorEntry&) const = default;
  };

  template <typename Value>
  using Map = absl::btree_map<std::string, Value>;

  struct ToolUpgradeEntry {
    UpgradeEntry tool{};
    Map<UpgradeEntry> packages{};

    bool operator==(const ToolUpgradeEntry&) const = default;
  };

  struct LinterUpgradeEntry {
    UpgradeEntry linter{};
    // During discovery the recommended file to copy; once applied the path
    // written, relative to the repository root.
    std::optional<std::filesystem::path> config_file{};
    std::optional<std::string> config_name{};
    Map<UpgradeEntry> packages{};
    // Files the linter would check, by file type ("ALL" for any type).
    Map<uint64_t> file_type_counts{};
    // For the user beside the version (a version no lock of ours pins).
    std::optional<std::string> note{};

    bool operator==(const LinterUpgradeEntry&) const = default;
  };

  // The tool enables that two concurrent discoveries fill, behind one lock.
  class SharedUpdater {
   public:
    explicit SharedUpdater(Map<ToolUpgradeEntry>& tool_enables)
        : tool_enables_(tool_enables) {}

    // Inserts unless `name` is present; true when it was inserted.
    bool InsertToolEnable(const std::string& name, ToolUpgradeEntry entry);

    // Runs `fn` on the map with the lock held.
    template <typename Fn>
    decltype(auto) WithToolEnables(Fn&& fn) {
      std::lock_guard lock(mutex_);
      return fn(tool_enables_);
    }

   private:
    Map<ToolUpgradeEntry>& tool_enables_;
    std::mutex mutex_;
  };

  Map<UpgradeEntry> plugin_upgrades;
  Map<LinterUpgradeEntry> check_upgrades;
  Map<LinterUpgradeEntry> check_enables;
  // Filled when applying only; never sent.
  Map<UpgradeEntry> enabled_runtimes;
  Map<UpgradeEntry> runtime_upgrades;
  Map<ToolUpgradeEntry> tool_upgrades;
  Map<ToolUpgradeEntry> tool_enables;
  std::optional<UpgradeEntry> cli_upgrade;
  // The whole text of the launcher script the program's upgrade wrote.
  std::optional<std::string> launcher_record;
  Map<UpgradeErrorEntry> plugin_errors;
  // Keyed by linter name, or "linters" when the whole discovery failed.
  Map<UpgradeErrorEntry> check_errors;
  // Linters a discovery left off, with the reason; only a discovery fills it.
  Map<UpgradeErrorEntry> check_not_enabled;
  // Plugins whose latest release could not be looked up, with the reason;
  // not an error of the upgrade.
  Map<UpgradeErrorEntry> plugin_lookup_failures;
  Map<UpgradeErrorEntry> runtime_errors;
  // Never sent.
  Map<UpgradeErrorEntry> tool_errors;
  std::optional<UpgradeErrorEntry> cli_error;

  bool operator==(const UpgradeState&) const = default;

  // ToUpgradeSet()
  //
  // Appends the upgrades to `set`. The program's entry goes only with both
  // versions and without its display name; the launcher record only beside
  // a program entry (even one not sent); `enabled_runtimes` never.
  void ToUpgradeSet(upgrade::proto::v1::UpgradeSet& set) const;

  // ToUpgradeResult()
  //
  // The upgrades as ToUpgradeSet() gives them, then the errors, except tool
  // errors and a program error with an empty message.
  void ToUpgradeResult(upgrade::proto::v1::UpgradeResult& result) const;

  // FromUpgradeSet()
  //
  // Adds the set's upgrades; names already present keep their entries. A
  // program entry replaces the state's and always has both versions (empty
  // when the message lacks them).
  void FromUpgradeSet(const upgrade::proto::v1::UpgradeSet& set);

  // FromUpgradeResult()
  //
  // FromUpgradeSet() on the upgrades, then the errors, as above.
  void FromUpgradeResult(const upgrade::proto::v1::UpgradeResult& result);
};

}  // namespace torvy::cli
