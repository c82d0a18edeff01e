// Editor positions in a UTF-8 document and the content changes of
// "textDocument/didChange". Lines end at "\n" alone (a "\r" before it
// belongs to the line); `character` counts UTF-16 code units, so a
// character outside the Basic Multilingual Plane counts two.
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/cli/lsp/records.h"

namespace torvy::cli::lsp {

// One element of "contentChanges": a range and its replacement, or, without
// a range, the document's whole new text.
struct ContentChange {
  std::optional<Range> range;
  std::string text;
};

// One element of "contentChanges" as the editor sends it: "text" required,
// "range" absent or null for none.
void from_json(const nlohmann::json& j, ContentChange& value);

// ResolvePosition()
//
// The byte offset of `position` in `text`, from 0 to its length. A character
// past the end of its line means the line's end; a position inside a
// surrogate pair resolves to the end of its four-byte sequence. Throws
// std::out_of_range "Position line {} is out of range." when the text has
// fewer lines, and std::runtime_error "Invalid UTF-8, 0x{:02X}" for a byte
// that cannot start a sequence.
size_t ResolvePosition(std::string_view text, const Position& position);

// ApplyChanges()
//
// `text` with `changes` applied in order, each to the result of the one
// before. On failure logs the error and the changes, and rethrows; the
// caller's text is never touched. Also throws std::out_of_range for a range
// that ends before it starts.
std::string ApplyChanges(std::string_view text,
                         const std::vector<ContentChange>& changes);

// ContentChangesToJson()
//
// One {"text", and "range" when set} object per change, for the log.
nlohmann::json ContentChangesToJson(const std::vector<ContentChange>& changes);

}  // namespace torvy::cli::lsp
