// The option records of the upgrade commands. Each record begins with the
// one before it, so a command's record can be handed wherever the daemon
// query's options or the shared options are expected:
//
//   ClientUpgradeOptions   what the daemon's upgrade service is asked for
//   CommonUpgradeOptions   + the options `upgrade` and `on-upgrade` share
//   UpgradeOptions         + the options of `upgrade` alone
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_set.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace torvy::cli {

// The valid scope words, in the order of help texts and membership checks.
inline constexpr const char* kUpgradeScopes[] = {"check", "plugins", "runtimes",
                                                 "tools", "cli"};
// Every scope but the program itself, joined as `on-upgrade` takes them.
inline constexpr const char* kNonCliScopes = "check,plugins,runtimes,tools";

struct ClientUpgradeOptions {
  // Look for the newest staging release instead of the newest production one.
  bool bleeding_edge = false;
  // Any of kUpgradeScopes; empty means every kind.
  absl::btree_set<std::string> scopes;
  // Names to restrict the search of each kind to.
  absl::flat_hash_set<std::string> tools;
  absl::flat_hash_set<std::string> linters;
  absl::flat_hash_set<std::string> plugins;
  absl::flat_hash_set<std::string> runtimes;
  // Skip querying validated linter versions.
  bool bypass_validated = false;
  // Offer plugin releases whose required program version does not match.
  bool bypass_plugin_constraint = false;
  // The file, relative to the repository root, that receives the upgrades
  // instead of .torvy/torvy.yaml.
  std::optional<std::filesystem::path> apply_to;
  bool only_detected_fmt = false;
  bool only_detected_lint = false;
  // Answers to every prompt; never both true. Not sent to the daemon.
  bool yes_to_all = false;
  bool no_to_all = false;
};

struct CommonUpgradeOptions : ClientUpgradeOptions {
  // Act only in a repository in single-player mode.
  bool single_player_only = false;
  // The names given with --filter, in command-line order.
  std::vector<std::string> filters;
};

struct UpgradeOptions : CommonUpgradeOptions {
  // Only report what could be upgraded.
  bool dry_run = false;
  // Only print the notification of what could be upgraded.
  bool notify = false;
  // Run the new program's `on-upgrade` after upgrading the program.
  bool run_on_upgrade = true;
};

// DeriveUpgradeOptions()
//
// A fresh record that keeps only `apply_to`, `yes_to_all` and `no_to_all`
// of `from`: the follow-up queries of an upgrade choose their own scopes.
UpgradeOptions DeriveUpgradeOptions(const ClientUpgradeOptions& from);

}  // namespace torvy::cli
