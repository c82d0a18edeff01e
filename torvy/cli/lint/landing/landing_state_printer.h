// The landing state as text: the ISSUES, FAILURES, NOTICES and ACTIONS
// sections and the summary lines that `check` shows in the terminal and keeps
// in its CI report. A pure text producer: it writes nothing to the terminal;
// it only reads the environment, the terminal size and the current directory,
// and writes detail files for very long messages.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/tui/element.h"

namespace torvy::cli::lint {

struct ClientOptions;
struct LandingState;

// What the caller knows about the run beyond the landing state.
struct PrintContext {
  std::filesystem::path working_directory;  // not read by the printer
  const LandingState* landing_state = nullptr;
  // A "/torvy skip-check" request applies to this run.
  bool skip_check_requested = false;
  // Distinct paths over the landing state's lint actions.
  uint64_t checked_file_count = 0;
};

// Rendering settings handed to every table.
struct PrintOptions {
  // Applied to every table, in order.
  std::vector<tui::Decorator> decorators;
  // Frames every table.
  bool border = false;
  // Where the bulk of very long issue messages goes; none keeps them whole.
  std::optional<std::string> details_directory;
};

// PrintLandingState()
//
// The text of the landing state. `color` 1 gives styled text, anything else
// plain text; `summary_only` 1 gives only the summary lines. Throws when a
// requested path is not relative, for a lint action without a verb, and
// when a detail file cannot be written.
std::string PrintLandingState(const PrintContext& context,
                              const ClientOptions& options, int color,
                              int summary_only,
                              std::optional<PrintOptions> print_options = {});

// GetEnvOverride()
//
// The unsigned number at the start of the variable's value, or `fallback`
// when it is unset or does not start with a number (logged).
uint64_t GetEnvOverride(std::string_view name, uint64_t fallback);

// TruncateUtf8()
//
// The longest prefix of `text` of at most `max_bytes` bytes that does not
// end inside a UTF-8 character.
std::string_view TruncateUtf8(std::string_view text, size_t max_bytes);

}  // namespace torvy::cli::lint
