/*
 * Turns editor positions into byte offsets and applies the editor's changes to a UTF-8 text.
 * ApplyChanges works on a copy and resolves each range against the result so far, so the order of
 * the changes matters. A failure is logged together with the changes and passed on.
 */
#include "torvy/cli/lsp/text_changes.h"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "torvy/cli/lsp/json_access.h"
#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {

using nlohmann::json;

size_t ResolvePosition(std::string_view text, const Position& position) {
  size_t line_start = 0;
  for (uint64_t line = 0; line < position.line; ++line) {
    const void* newline = line_start < text.size()
                              ? std::memchr(text.data() + line_start, '\n',
                                            text.size() - line_start)
                              : nullptr;
    if (newline == nullptr) {
      throw std::out_of_range(
          fmt::format("Position line {} is out of range.", position.line));
    }
    line_start = static_cast<const char*>(newline) - text.data() + 1;
  }
  const size_t newline = text.find('\n', line_start);
  const size_t line_end =
      newline == std::string_view::npos ? text.size() : newline;

  // The cap below loses nothing, as valid UTF-8 never has fewer bytes than UTF-16 units, and it
  // keeps a huge `character` at the line's end.
  size_t offset = line_start;
  // Signed: a surrogate pair can take the count below zero.
  int64_t remaining = static_cast<int64_t>(
      std::min<uint64_t>(position.character, line_end - line_start));
  // In "é😀x", character 3 gives offset 6: two bytes for one unit, then four for two. Character 2
  // falls inside the pair and also gives 6, with `remaining` at -1.
  while (remaining > 0 && offset < line_end) {
    const auto lead = static_cast<unsigned char>(text[offset]);
    if (lead < 0x80) {
      offset += 1;
      remaining -= 1;
    } else if (lead >= 0xC0 && lead <= 0xDF) {
      offset += 2;
      remaining -= 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      offset += 3;
      remaining -= 1;
    } else if (lead >= 0xF0 && lead <= 0xF7) {
      offset += 4;
      remaining -= 2;
    } else {
      // The byte in hex: the raw byte would make the message itself invalid
      // UTF-8, which no JSON error report could carry.
      throw std::runtime_error(fmt::format("Invalid UTF-8, 0x{:02X}", lead));
    }
  }
  // A sequence cut short by the line's end stays inside the line.
  return std::min(offset, line_end);
}

std::string ApplyChanges(std::string_view text,
                         const std::vector<ContentChange>& changes) {
  std::string result(text);
  try {
    for (const ContentChange& change : changes) {
      // Replaces everything, including the effect of earlier changes; later ones apply to the new
      // text.
      if (!change.range) {
        result = change.text;
        continue;
      }
      const size_t start = ResolvePosition(result, change.range->start);
      const size_t end = ResolvePosition(result, change.range->end);
      // The offsets are unsigned, so end - start would wrap around to a huge length.
      if (end < start) {
        throw std::out_of_range(fmt::format(
            "Range end {}:{} lies before its start {}:{}.",
            change.range->end.line, change.range->end.character,
            change.range->start.line, change.range->start.character));
      }
      result.replace(start, end - start, change.text);
    }
  } catch (const std::exception& e) {
    LSP_LOG(err, "Failed to apply changes: {}", e.what());
    LSP_LOG(err, "Changes: {}",
            DumpForLog(json{{"changes", ContentChangesToJson(changes)}}));
    // Rethrows the same exception, so its type survives for the caller.
    throw;
  }
  return result;
}

void from_json(const json& j, ContentChange& value) {
  GetRequired(j, "text", value.text);
  GetOptional(j, "range", value.range);
}

json ContentChangesToJson(const std::vector<ContentChange>& changes) {
  json result = json::array();
  for (const ContentChange& change : changes) {
    json object = {{"text", change.text}};
    // Left out when unset, matching from_json, where "range" is optional.
    if (change.range) object["range"] = *change.range;
    result.push_back(std::move(object));
  }
  return result;
}

}  // namespace torvy::cli::lsp
