// Which linters, and which of their issue codes, a session asked for: the
// text of the [--filter] option ("eslint,-prettier/x") and the
// formatters-only flag of formatting sessions, checked against the linters
// the lint context created.
#pragma once

#include <absl/container/btree_map.h>
#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace torvy::cli::lint {

class Linter;
enum class CommandKind : int32_t;

// One comma-separated item of the filter text.
struct FilterEntry {
  bool exclude = false;  // the item began with "-"
  std::string_view linter;
  // The text after the first "/", present exactly when there is one.
  std::optional<std::string> code;
};

// FilterEntry of one item.
FilterEntry ParseFilterEntry(std::string_view item);

struct CodeSelection {
  enum class Mode : int32_t {
    kOnly = 0,    // only the listed codes
    kExcept = 1,  // every code but the listed ones
  };
  Mode mode = Mode::kExcept;
  absl::flat_hash_set<std::string> codes;
};

using LinterMap = absl::btree_multimap<std::string, std::unique_ptr<Linter>>;

struct LinterSelection {
  absl::flat_hash_map<std::string, CodeSelection> linters;
  absl::flat_hash_set<CommandKind> kinds;

  // Whether `linter`'s name is selected and its command kind is.
  bool Contains(const Linter& linter) const;
};

// BuildLinterSelection()
//
// Without a filter text every linter of a selected kind, with every code.
// Throws UserException "[--filter] ..." for a text that names unknown,
// disabled or (in a formatting session) non-formatting linters, or mixes
// what cannot be mixed.
std::unique_ptr<LinterSelection> BuildLinterSelection(
    const LinterMap& linters, const std::optional<std::string>& filter,
    bool formatters_only);

}  // namespace torvy::cli::lint
