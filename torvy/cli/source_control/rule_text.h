// Text helpers shared by the attribute and ignore rule readers.
#pragma once

#include <string>
#include <string_view>

namespace torvy::cli::source_control::internal {

// Drops a UTF-8 byte-order mark at the start, as git does.
std::string_view SkipByteOrderMark(std::string_view text);

// Takes the next line (without its "\n") off the front of `rest`.
std::string_view TakeLine(std::string_view& rest);

// Translates a glob with GlobToRegex(), or returns false for a glob git can
// never match (one ending in a lone backslash).
bool TryGlobToRegex(std::string_view glob, std::string& regex);

}  // namespace torvy::cli::source_control::internal
