/*
 * Turns the filter text into a LinterSelection, or throws a UserException that says what is wrong
 * with it. The text is split into entries, one pass over them sorts the names into sets of
 * problems, and the checks then run in a fixed order, so the first failing check decides the
 * message and names every linter it concerns. Only after all checks pass are the included entries
 * applied, then the excluded ones. The later steps rely on those checks, for example that no
 * linter has both included and excluded codes.
 */
#include "torvy/cli/lint/context/linter_selection.h"

#include <absl/container/btree_set.h>
#include <absl/strings/str_join.h>
#include <fmt/format.h>

#include <ranges>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/context/linter.h"

namespace torvy::cli::lint {
namespace {

using NameSet = absl::btree_set<std::string>;

// "[--filter] 'a,b' are ..." with the wording for one name or several.
[[noreturn]] void ThrowNames(const NameSet& names, std::string_view one,
                             std::string_view many) {
  // The set is ordered and free of duplicates, so a name repeated in the filter appears once and
  // the message does not depend on the filter's order.
  throw base::UserException(fmt::format("[--filter] '{}' {}",
                                        absl::StrJoin(names, ","),
                                        names.size() == 1 ? one : many));
}

void SelectAll(const LinterMap& linters, LinterSelection& selection) {
  for (const auto& [name, linter] : linters) {
    if (selection.kinds.contains(linter->command().kind)) {
      // The map holds one entry per command, so a name can come up several times; try_emplace
      // keeps the first. The default CodeSelection excludes an empty list of codes and so admits
      // every code. Only the kind is tested here, not whether the linter is enabled.
      selection.linters.try_emplace(name);
    }
  }
}

}  // namespace

FilterEntry ParseFilterEntry(std::string_view item) {
  // "-prettier/x" gives exclude, linter "prettier" and code "x". Only the first slash splits, so
  // "a/b/c" has the code "b/c", and "a/" has a code that is present but empty. The linter field is
  // a view into the caller's text, which must outlive the entry; the code is a copy.
  FilterEntry entry;
  if (item.starts_with('-')) {
    entry.exclude = true;
    item.remove_prefix(1);
  }
  const size_t slash = item.find('/');
  entry.linter = item.substr(0, slash);
  if (slash != std::string_view::npos) {
    entry.code = std::string(item.substr(slash + 1));
  }
  return entry;
}

bool LinterSelection::Contains(const Linter& linter) const {
  // The name alone is not enough: one linter may have both lint and format commands, and a
  // formatting session must take only the latter.
  return linters.contains(linter.name()) &&
         kinds.contains(linter.command().kind);
}

std::unique_ptr<LinterSelection> BuildLinterSelection(
    const LinterMap& linters, const std::optional<std::string>& filter,
    bool formatters_only) {
  auto selection = std::make_unique<LinterSelection>();
  if (formatters_only) {
    selection->kinds = {CommandKind::kFormat};
  } else {
    selection->kinds = {CommandKind::kLint, CommandKind::kFormat};
  }
  if (!filter) {
    SelectAll(linters, *selection);
    return selection;
  }

  std::vector<FilterEntry> entries;
  std::string_view text = *filter;
  for (;;) {
    const size_t comma = text.find(',');
    // Without a comma left, substr() takes the whole rest. A trailing comma produces one more
    // entry with an empty name, which is looked up like any other.
    entries.push_back(ParseFilterEntry(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }

  bool names_torvy = false;
  bool includes_whole = false;
  bool excludes_whole = false;
  NameSet with_codes, without_codes, codes_included, codes_excluded;
  NameSet unsupported, not_enabled, formatters_with_codes, not_formatters;
  for (const FilterEntry& entry : entries) {
    const std::string name(entry.linter);
    if (entry.code) {
      with_codes.insert(name);
      (entry.exclude ? codes_excluded : codes_included).insert(name);
    } else {
      without_codes.insert(name);
      (entry.exclude ? excludes_whole : includes_whole) = true;
    }
    // One name covers several commands, so the flags below ask whether at least one of them is
    // enabled, lints or formats.
    auto [begin, end] = linters.equal_range(name);
    if (begin == end) {
      unsupported.insert(name);
      if (name == "torvy") names_torvy = true;
      // An unknown name has no commands to inspect; going on would also report it as not enabled.
      continue;
    }
    bool any_enabled = false;
    bool any_lint = false;
    bool any_format = false;
    for (auto it = begin; it != end; ++it) {
      const Linter& linter = *it->second;
      if (linter.command().enabled && linter.definition().enabled) {
        any_enabled = true;
      }
      any_lint |= linter.command().kind == CommandKind::kLint;
      any_format |= linter.command().kind == CommandKind::kFormat;
    }
    if (!any_enabled) not_enabled.insert(name);
    if (entry.code && !any_lint) formatters_with_codes.insert(name);
    if (formatters_only && !any_format) not_formatters.insert(name);
  }

  // Must come before the check for unsupported names, since "torvy" is in that set too and would
  // get the general message.
  if (names_torvy) {
    throw base::UserException(
        "[--filter] 'torvy' is not a valid linter filter; you may not filter "
        "built-in issues");
  }
  if (!unsupported.empty()) {
    std::vector<std::string> hints;
    for (const std::string& name : unsupported) {
      if (auto near = base::NearestName(name, std::views::keys(linters))) {
        // A single unknown name is already quoted in the message, so its hint is just the
        // suggestion. With several, each hint also says which name it belongs to.
        hints.push_back(unsupported.size() == 1
                            ? fmt::format("'{}'", *near)
                            : fmt::format("'{}' for '{}'", *near, name));
      }
    }
    if (!hints.empty()) {
      throw base::UserException(
          fmt::format("[--filter] '{}' {}; did you mean {}?",
                      absl::StrJoin(unsupported, ","),
                      unsupported.size() == 1 ? "is not a supported linter"
                                              : "are not supported linters",
                      absl::StrJoin(hints, ", ")));
    }
    ThrowNames(unsupported, "is not a supported linter",
               "are not supported linters");
  }
  if (!not_formatters.empty()) {
    ThrowNames(not_formatters, "is not a formatter", "are not formatters");
  }
  if (!not_enabled.empty()) {
    ThrowNames(not_enabled, "is not enabled", "are not enabled");
  }
  // "a,-b" is refused, but "a,-b/x" is not, because only entries without a code set these flags.
  if (includes_whole && excludes_whole) {
    throw base::UserException(
        "[--filter] cannot contain a mix of linters to include and exclude");
  }
  NameSet both;
  for (const std::string& name : with_codes) {
    if (without_codes.contains(name)) both.insert(name);
  }
  if (!both.empty()) {
    ThrowNames(both, "appears in both a linter and linter/code filter",
               "appear in both a linter and linter/code filter");
  }
  // A CodeSelection has a single mode, so "a/x,-a/y" could not be stored.
  NameSet mixed_codes;
  for (const std::string& name : codes_included) {
    if (codes_excluded.contains(name)) mixed_codes.insert(name);
  }
  if (!mixed_codes.empty()) {
    throw base::UserException(fmt::format(
        "[--filter] '{}' cannot contain a mix of codes to include and exclude",
        absl::StrJoin(mixed_codes, ",")));
  }
  if (!formatters_with_codes.empty()) {
    ThrowNames(formatters_with_codes,
               "is a formatter and does not have linter codes",
               "are formatters and do not have linter codes");
  }

  for (const FilterEntry& entry : entries) {
    if (entry.exclude) continue;
    // The lookup creates an entry that admits every code, which is right for a bare name. Codes
    // add up: "a/x,a/y" becomes kOnly with x and y.
    CodeSelection& codes = selection->linters[std::string(entry.linter)];
    if (entry.code) {
      codes.mode = CodeSelection::Mode::kOnly;
      codes.codes.insert(*entry.code);
    }
  }
  // Empty here means that the filter has no included entry, so exclusions subtract from all
  // linters. This has to happen before they are applied; a filter that excludes everything then
  // leaves an empty selection instead of filling it again.
  if (selection->linters.empty()) SelectAll(linters, *selection);
  for (const FilterEntry& entry : entries) {
    if (!entry.exclude) continue;
    const std::string name(entry.linter);
    if (entry.code) {
      CodeSelection& codes = selection->linters[name];
      codes.mode = CodeSelection::Mode::kExcept;
      codes.codes.insert(*entry.code);
    } else {
      selection->linters.erase(name);
    }
  }
  return selection;
}

}  // namespace torvy::cli::lint
