// Moves stored diagnostics along with the editor's edits, so that they stay
// on the text they describe until fresh lint results replace them.
#pragma once

#include <string_view>
#include <vector>

#include "torvy/cli/lsp/records.h"
#include "torvy/cli/lsp/text_changes.h"

namespace torvy::cli::lsp {

// ShiftDiagnostics()
//
// `diagnostics` moved through `changes`, in order. A diagnostic whose whole
// range lies inside a replaced range, or that meets a change without a
// range (the whole text replaced), is dropped; the others keep their order.
// Text typed at either edge of a diagnostic does not become part of it. The
// ignore edit and the autofix edits for `uri` move the same way (edits of
// other documents stay). Characters count UTF-16 code units. Throws
// std::runtime_error "Invalid UTF-8, 0x{:02X}" for a change text with a byte
// that cannot start a sequence on its last line.
std::vector<Diagnostic> ShiftDiagnostics(
    const std::vector<Diagnostic>& diagnostics,
    const std::vector<ContentChange>& changes, std::string_view uri);

}  // namespace torvy::cli::lsp
