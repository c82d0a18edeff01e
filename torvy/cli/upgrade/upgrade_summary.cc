#include "torvy/cli/upgrade/upgrade_summary.h"

#include <absl/container/btree_set.h>
#include <fmt/format.h>

#include <sstream>

#include "torvy/base/console/console.h"

namespace torvy::cli {
namespace {

using base::FormatStyled;
namespace summary_style = upgrade_style;

const std::string& SummaryLabel(const std::string& key,
                                const UpgradeState::UpgradeEntry& entry) {
  return entry.display_name ? *entry.display_name : key;
}

// "{n} linters were upgraded:" or "{n} linter upgrades found:"; the nouns
// here all take an "s" in the plural.
std::string SummaryHeading(int color, bool applied, uint64_t count,
                           std::string_view noun) {
  const bool one = count == 1;
  if (applied) {
    return FormatStyled(color, summary_style::kHeading, "{} {}{} upgraded:\n\n",
                        count, noun, one ? " was" : "s were");
  }
  return FormatStyled(color, summary_style::kHeading, "{} {} {} found:\n\n",
                      count, noun, one ? "upgrade" : "upgrades");
}

// "  {label} {old} → {new}\n"; both versions must be present.
std::string SummaryVersionLine(int color, std::string_view indent,
                               const std::string& key,
                               const UpgradeState::UpgradeEntry& entry) {
  const std::string& current = entry.current.value();
  const std::string& latest = entry.latest.value();
  return fmt::format("{}{} {} → {}\n", indent, SummaryLabel(key, entry),
                     FormatStyled(color, summary_style::kOld, "{}", current),
                     FormatStyled(color, summary_style::kNew, "{}", latest));
}

void SummaryPackageLines(
    int color, const UpgradeState::Map<UpgradeState::UpgradeEntry>& packages,
    std::ostream& out) {
  for (const auto& [name, package] : packages) {
    out << SummaryVersionLine(color, "    ", name, package);
  }
}

// "  {label} new → {latest}", or "  {label} new" without a version; no line
// feed, the caller may add notes.
std::string SummaryEnableLine(int color, const std::string& key,
                              const UpgradeState::UpgradeEntry& entry) {
  const std::string fresh =
      FormatStyled(color, summary_style::kFresh, "{}", "new");
  if (entry.latest) {
    return fmt::format(
        "  {} {} → {}", SummaryLabel(key, entry), fresh,
        FormatStyled(color, summary_style::kNew, "{}", *entry.latest));
  }
  return fmt::format("  {} {}", SummaryLabel(key, entry), fresh);
}

// The keys of both maps, each once, in order.
template <typename Value>
absl::btree_set<std::string> SummaryMergedNames(
    const UpgradeState::Map<Value>& upgrades,
    const UpgradeState::Map<Value>& enables) {
  absl::btree_set<std::string> names;
  for (const auto& [name, _] : upgrades) names.insert(name);
  for (const auto& [name, _] : enables) names.insert(name);
  return names;
}

void SummaryLinters(int color, const UpgradeState& state, bool applied,
                    std::ostream& out) {
  const uint64_t count =
      state.check_enables.size() + state.check_upgrades.size();
  if (count == 0) return;
  out << SummaryHeading(color, applied, count, "linter");
  for (const std::string& name :
       SummaryMergedNames(state.check_upgrades, state.check_enables)) {
    // A linter in both maps shows once, as an upgrade.
    if (auto it = state.check_upgrades.find(name);
        it != state.check_upgrades.end()) {
      const UpgradeState::UpgradeEntry& linter = it->second.linter;
      if (linter.latest && !linter.latest->empty()) {
        out << SummaryVersionLine(color, "  ", name, linter);
      } else {
        const std::string none =
            FormatStyled(color, summary_style::kOld, "{}", "None");
        out << fmt::format("  {} {} → {}\n", SummaryLabel(name, linter), none,
                           none);
      }
      SummaryPackageLines(color, it->second.packages, out);
      continue;
    }
    const UpgradeState::LinterUpgradeEntry& entry =
        state.check_enables.at(name);
    out << SummaryEnableLine(color, name, entry.linter);
    if (!applied) PrintFileTypeCounts(color, out, entry.file_type_counts);
    if (const std::optional<std::string> config = LinterConfigLabel(entry)) {
      out << (applied
                  ? FormatStyled(color, summary_style::kOld, " (created {})",
                                 *config)
                  : FormatStyled(color, summary_style::kOld, " ({})", *config));
    }
    out << "\n";
  }
  out << "\n";
}

void SummaryTools(int color, const UpgradeState& state, bool applied,
                  std::ostream& out) {
  const uint64_t count = state.tool_enables.size() + state.tool_upgrades.size();
  if (count == 0) return;
  out << SummaryHeading(color, applied, count, "tool");
  for (const std::string& name :
       SummaryMergedNames(state.tool_upgrades, state.tool_enables)) {
    if (auto it = state.tool_upgrades.find(name);
        it != state.tool_upgrades.end()) {
      out << SummaryVersionLine(color, "  ", name, it->second.tool);
      SummaryPackageLines(color, it->second.packages, out);
      continue;
    }
    out << SummaryEnableLine(color, name, state.tool_enables.at(name).tool)
        << "\n";
  }
  out << "\n";
}

void SummaryErrorLines(
    int color, std::string_view prefix,
    const UpgradeState::Map<UpgradeState::UpgradeErrorEntry>& errors,
    std::string& out) {
  for (const auto& [name, error] : errors) {
    const std::string& label = error.display_name ? *error.display_name : name;
    out += FormatStyled(color, summary_style::kError, "{}{}: {}\n", prefix,
                        label, error.error_message);
  }
}

bool SummaryHasErrors(const UpgradeState& state) {
  return state.cli_error || !state.check_errors.empty() ||
         !state.plugin_errors.empty() || !state.runtime_errors.empty() ||
         !state.tool_errors.empty();
}

// Dump lines for the plain state; absent versions are spelt out.
std::string_view DumpVersion(const std::optional<std::string>& version) {
  return version ? std::string_view(*version) : std::string_view("no version");
}

}  // namespace

std::string FormatUpgradeList(int color, const UpgradeState& state,
                              bool applied) {
  std::ostringstream out;
  if (state.cli_upgrade) {
    const std::string& current = state.cli_upgrade->current.value();
    const std::string& latest = state.cli_upgrade->latest.value();
    out << FormatStyled(color, summary_style::kHeading, "{}",
                        applied ? "cli upgraded: " : "cli upgrade available: ")
        << FormatStyled(color, summary_style::kOldHeading, "{} ", current)
        << "→ " << FormatStyled(color, summary_style::kNew, "{}\n", latest)
        << FormatStyled(color, summary_style::kOld, "\n");
  }
  SummaryLinters(color, state, applied, out);
  if (!state.plugin_upgrades.empty()) {
    out << SummaryHeading(color, applied, state.plugin_upgrades.size(),
                          "plugin");
    for (const auto& [name, plugin] : state.plugin_upgrades) {
      out << SummaryVersionLine(color, "  ", name, plugin);
    }
    out << "\n";
  }
  if (!state.runtime_upgrades.empty()) {
    out << SummaryHeading(color, applied, state.runtime_upgrades.size(),
                          "runtime");
    for (const auto& [name, runtime] : state.runtime_upgrades) {
      out << fmt::format("  {} {} → {}\n", SummaryLabel(name, runtime),
                         FormatStyled(color, summary_style::kOld, "{}",
                                      runtime.current.value_or("current")),
                         FormatStyled(color, summary_style::kNew, "{}",
                                      runtime.latest.value_or("latest")));
    }
    out << "\n";
  }
  SummaryTools(color, state, applied, out);
  return std::move(out).str();
}

std::string FormatLookupFailures(int color, const UpgradeState& state) {
  std::string out;
  for (const auto& [name, failure] : state.plugin_lookup_failures) {
    out += FormatStyled(
        color, summary_style::kError,
        "Could not look up the latest release of plugin {}: {}\n",
        failure.display_name.value_or(name), failure.error_message);
  }
  return out;
}

std::string PrintUpgradeSummary(int color, const UpgradeState& state) {
  const bool has_errors = SummaryHasErrors(state);
  const bool nothing =
      !state.cli_upgrade && state.plugin_upgrades.empty() &&
      state.check_upgrades.empty() && state.runtime_upgrades.empty() &&
      state.check_enables.empty() && state.tool_upgrades.empty() &&
      state.tool_enables.empty() && !has_errors;
  const std::string failed_lookups = FormatLookupFailures(color, state);
  if (nothing) {
    if (!failed_lookups.empty()) return failed_lookups;
    return FormatStyled(color, summary_style::kNew, "Already up to date\n");
  }
  std::string text = FormatUpgradeList(color, state, /*applied=*/true);
  if (has_errors) text += FormatUpgradeErrors(color, state, /*applying=*/true);
  return text + failed_lookups;
}

std::string FormatUpgradeErrors(int color, const UpgradeState& state,
                                bool applying) {
  std::string out =
      FormatStyled(color, summary_style::kErrorHeading, "Errors {} upgrades:\n",
                   applying ? "applying" : "getting");
  // Runtime and tool errors are listed but do not count towards the indent.
  const size_t counted = (state.cli_error ? 1 : 0) + state.check_errors.size() +
                         state.plugin_errors.size();
  const std::string_view prefix = counted >= 2 ? " " : "";
  if (state.cli_error) {
    out += FormatStyled(color, summary_style::kError, "{}{}: {}\n", prefix,
                        "cli", state.cli_error->error_message);
  }
  SummaryErrorLines(color, prefix, state.check_errors, out);
  SummaryErrorLines(color, prefix, state.plugin_errors, out);
  SummaryErrorLines(color, prefix, state.runtime_errors, out);
  SummaryErrorLines(color, prefix, state.tool_errors, out);
  return out;
}

std::string FormatUpgradeState(const UpgradeState& state) {
  std::string out = "Upgrades:\n";
  for (const auto& [name, entry] : state.check_enables) {
    out += fmt::format("Linter Enable {}: {}\n", name,
                       DumpVersion(entry.linter.latest));
  }
  for (const auto& [name, entry] : state.check_upgrades) {
    out += fmt::format("Linter Upgrade {}: {}->{}\n", name,
                       DumpVersion(entry.linter.current),
                       DumpVersion(entry.linter.latest));
  }
  for (const auto& [name, entry] : state.tool_enables) {
    out += fmt::format("Tool Enable {}: {}\n", name,
                       DumpVersion(entry.tool.latest));
  }
  for (const auto& [name, entry] : state.tool_upgrades) {
    out += fmt::format("Tool Upgrade {}: {}->{}\n", name,
                       DumpVersion(entry.tool.current),
                       DumpVersion(entry.tool.latest));
  }
  for (const auto& [name, entry] : state.plugin_upgrades) {
    out += fmt::format("Plugin Upgrade {}: {}->{}\n", name,
                       DumpVersion(entry.current), DumpVersion(entry.latest));
  }
  for (const auto& [name, entry] : state.runtime_upgrades) {
    out += fmt::format("Runtime Upgrade {}: {}->{}\n", name,
                       DumpVersion(entry.current), DumpVersion(entry.latest));
  }
  out += "Errors:\n";
  for (const auto& [name, error] : state.check_errors) {
    out += fmt::format("Linter Error {}: {}\n", name, error.error_message);
  }
  for (const auto& [name, error] : state.plugin_errors) {
    out += fmt::format("Plugin Error {}: {}\n", name, error.error_message);
  }
  for (const auto& [name, error] : state.runtime_errors) {
    out += fmt::format("Runtime Error {}: {}\n", name, error.error_message);
  }
  if (state.cli_error) {
    out += fmt::format("Cli Error: {}\n", state.cli_error->error_message);
  }
  return out;
}

void PrintFileTypeCounts(int color, std::ostream& stream,
                         const UpgradeState::Map<uint64_t>& counts) {
  if (counts.empty()) return;
  std::string items;
  size_t index = 0;
  for (const auto& [file_type, count] : counts) {
    const bool last = ++index == counts.size();
    // Only the last item carries the noun, in the number of its own count.
    const std::string_view suffix = !last        ? ""
                                    : count == 1 ? " file"
                                                 : " files";
    if (!items.empty()) items += ", ";
    items += file_type == "ALL"
                 ? fmt::format("{}{}", count, suffix)
                 : fmt::format("{} {}{}", count, file_type, suffix);
  }
  stream << FormatStyled(color, summary_style::kOld, " ({})", items);
}

std::optional<std::string> LinterConfigLabel(
    const UpgradeState::LinterUpgradeEntry& entry) {
  if (entry.config_file) return entry.config_file->filename().string();
  return entry.config_name;
}

std::vector<base::RelativePath> GetLinterConfigFiles(
    const UpgradeState& state) {
  std::vector<base::RelativePath> files;
  for (const auto* linters : {&state.check_enables, &state.check_upgrades}) {
    for (const auto& [name, entry] : *linters) {
      if (entry.config_file) files.emplace_back(*entry.config_file);
    }
  }
  return files;
}

void PrintNewComponentsHeader(int color, std::FILE* stream,
                              const fmt::text_style& style, uint64_t count,
                              std::string_view noun) {
  base::PrintStyled(color, stream, style, "{} new {} detected:\n\n", count,
                    noun);
}

}  // namespace torvy::cli
