/*
 * Turns the TORVY_CLI_VISIBILITY environment variable into one level per process and applies it to
 * CLI11 subcommands and flags. The public overloads fetch that level through GetCliVisibility and
 * pass it to the detail functions, which take it as an argument and so can be run for several
 * levels in one process. Hiding works through CLI11 group names: an empty group keeps an entry out
 * of the help.
 */
#include "torvy/base/cli/visibility.h"

#include <CLI/CLI.hpp>
#include <array>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "torvy/base/exceptions.h"

namespace torvy::base {
namespace {

// The names must keep the spelling that ParseCliVisibility builds: a k, one capital, the rest
// lower case.
constexpr std::array<std::pair<std::string_view, CliVisibility>, 5> kLevels = {{
    {"kRelease", CliVisibility::kRelease},
    {"kExtended", CliVisibility::kExtended},
    {"kPreview", CliVisibility::kPreview},
    {"kHidden", CliVisibility::kHidden},
    {"kInternal", CliVisibility::kInternal},
}};

// Indexed by level - 1.
constexpr std::array<const char*, 4> kSubcommandGroups = {
    "extended subcommands",
    "preview subcommands",
    "hidden subcommands",
    "internal subcommands",
};

}  // namespace

namespace detail {

CliVisibility ParseCliVisibility(const char* value) {
  if (value == nullptr || *value == '\0') return CliVisibility::kExtended;
  // Any mix of case names a level: "hidden" and "HIDDEN" give kHidden.
  std::string name = "k";
  // "hIdDeN" becomes "kHidden"; "kHidden" becomes "kKhidden", matches nothing and gives kRelease.
  for (const char* c = value; *c != '\0'; ++c) {
    char ch = *c;
    if (c == value && ch >= 'a' && ch <= 'z')
      ch = static_cast<char>(ch - 'a' + 'A');
    if (c != value && ch >= 'A' && ch <= 'Z')
      ch = static_cast<char>(ch - 'A' + 'a');
    name += ch;
  }
  for (const auto& [level_name, level] : kLevels) {
    if (name == level_name) return level;
  }
  return CliVisibility::kRelease;
}

void ApplyCliVisibility(CLI::App* command, CliVisibility level,
                        CliVisibility current) {
  // kRelease would index the headings at -1, so the range is checked first.
  PRECONDITION(level >= CliVisibility::kExtended &&
               level <= CliVisibility::kInternal);
  command->group(current < level
                     ? std::string()
                     : kSubcommandGroups[static_cast<int>(level) - 1]);
  // An empty group hides the entry but leaves it parseable, hence the separate switch for internal
  // ones.
  command->disabled(level == CliVisibility::kInternal &&
                    current < CliVisibility::kInternal);
}

void ApplyCliVisibility(CLI::Option* option, CliVisibility current) {
  option->group(current > CliVisibility::kPreview ? "hidden flags" : "");
  // Hidden flags always accept an explicit value, as in --flag=false.
  option->disable_flag_override(false);
}

}  // namespace detail

CliVisibility GetCliVisibility() {
  static std::once_flag once;
  static CliVisibility level;
  // Threads racing on the first call wait here until the level is set, so the read below needs no
  // lock.
  std::call_once(once, [] {
    level = detail::ParseCliVisibility(std::getenv("TORVY_CLI_VISIBILITY"));
  });
  return level;
}

void ApplyCliVisibility(CLI::App* command, CliVisibility level) {
  detail::ApplyCliVisibility(command, level, GetCliVisibility());
}

void ApplyCliVisibility(CLI::Option* option) {
  detail::ApplyCliVisibility(option, GetCliVisibility());
}

void ApplyCliVisibility(CliCommand command, CliVisibility level) {
  ApplyCliVisibility(&command.app(), level);
}

void ApplyCliVisibility(CliOption option) { ApplyCliVisibility(option.get()); }

}  // namespace torvy::base
