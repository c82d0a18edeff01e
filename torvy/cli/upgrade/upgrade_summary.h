// The texts people read about an upgrade state: the list of upgrades found
// or applied, the summary after applying, the error block, a plain dump for
// error reports, and the pieces the prompts print. Styles follow the colour
// mode: 1 styled, anything else plain.
//
// Versions that the producers of a state always set (the program's entry,
// plugin and tool upgrades, upgraded linters with a latest version, every
// package) are read with .value(): a state that lacks one breaks that
// contract and gets std::bad_optional_access, never a half text.
#pragma once

#include <fmt/color.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/upgrade/upgrade_state.h"

namespace torvy::cli {

// The fixed roles of the upgrade texts.
namespace upgrade_style {
inline constexpr fmt::text_style kHeading = fmt::emphasis::bold;
// Versions in use, and notes after a line.
inline constexpr fmt::text_style kOld =
    fmt::fg(fmt::terminal_color::bright_black);
inline constexpr fmt::text_style kOldHeading =
    fmt::fg(fmt::terminal_color::bright_black) | fmt::emphasis::bold;
// Versions offered.
inline constexpr fmt::text_style kNew =
    fmt::fg(fmt::terminal_color::bright_green);
// The word "new" of a component to enable.
inline constexpr fmt::text_style kFresh =
    fmt::fg(fmt::terminal_color::bright_yellow);
inline constexpr fmt::text_style kErrorHeading =
    fmt::fg(fmt::terminal_color::red) | fmt::emphasis::bold;
inline constexpr fmt::text_style kError = fmt::fg(fmt::terminal_color::red);
// Commands to type.
inline constexpr fmt::text_style kCommand =
    fmt::fg(fmt::terminal_color::bright_cyan);
}  // namespace upgrade_style

// FormatUpgradeList()
//
// The upgrades by kind of component, worded as found or, with `applied`, as
// done. Errors and the launcher record are never shown.
[[nodiscard]] std::string FormatUpgradeList(int color,
                                            const UpgradeState& state,
                                            bool applied);

// FormatLookupFailures()
//
// One line per plugin whose latest release could not be looked up, with
// the reason: "Could not look up the latest release of plugin {name}:
// {reason}\n"; empty when every look-up worked.
[[nodiscard]] std::string FormatLookupFailures(int color,
                                               const UpgradeState& state);

// PrintUpgradeSummary()
//
// "Already up to date\n" for a state that holds nothing; otherwise the
// applied list followed by the error block when there are errors. Failed
// plugin look-ups follow (FormatLookupFailures()), and a state that holds
// only those is never said to be up to date.
[[nodiscard]] std::string PrintUpgradeSummary(int color,
                                              const UpgradeState& state);

// FormatUpgradeErrors()
//
// "Errors applying upgrades:\n" (or "getting") and one line per error.
[[nodiscard]] std::string FormatUpgradeErrors(int color,
                                              const UpgradeState& state,
                                              bool applying);

// FormatUpgradeState()
//
// An unstyled dump of the state for error reports, under "Upgrades:" and
// "Errors:".
[[nodiscard]] std::string FormatUpgradeState(const UpgradeState& state);

// PrintFileTypeCounts()
//
// Appends " (2 markdown, 1 yaml file)": the counts of one linter, only the
// last carrying the word "file" or "files". Nothing for no counts.
void PrintFileTypeCounts(int color, std::ostream& stream,
                         const UpgradeState::Map<uint64_t>& counts);

// LinterConfigLabel()
//
// The file name of the entry's configuration file, else its configuration
// name, else nothing.
[[nodiscard]] std::optional<std::string> LinterConfigLabel(
    const UpgradeState::LinterUpgradeEntry& entry);

// GetLinterConfigFiles()
//
// The configuration files of the linters to enable, then of those to
// upgrade, in name order. Throws std::runtime_error for a file that is not
// relative to the repository root.
[[nodiscard]] std::vector<base::RelativePath> GetLinterConfigFiles(
    const UpgradeState& state);

// PrintNewComponentsHeader()
//
// Writes "{count} new {noun} detected:\n\n"; `noun` comes in the right
// number. Colour 0 plain, 1 styled, any other value nothing.
void PrintNewComponentsHeader(int color, std::FILE* stream,
                              const fmt::text_style& style, uint64_t count,
                              std::string_view noun);

}  // namespace torvy::cli
