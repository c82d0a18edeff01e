// Text helpers shared by the attribute and ignore rule readers.
#pragma once

#include <re2/re2.h>

#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::source_control::internal {

// Drops a UTF-8 byte-order mark at the start, as git does.
std::string_view SkipByteOrderMark(std::string_view text);

// Takes the next line (without its "\n") off the front of `rest`.
std::string_view TakeLine(std::string_view& rest);

// GitPatternToRegex()
//
// Returns the RE2 expression (for an unanchored search with
// GitPatternOptions()) that matches a slash-separated relative path as git
// matches `pattern`: "*", "?" and "**" as GlobToRegex() has them, plus
// bracket expressions ("[abc]", "[a-z]", "[!a]", "[^a]", "[]a]", "[\]]",
// "[[:digit:]]"), which match one byte and never "/"; a run of three or more
// stars between slashes is read as "**". Returns std::nullopt
// for a pattern git can never match: one ending in a lone backslash, with a
// bracket that does not close, an unknown class name or an empty set.
std::optional<std::string> GitPatternToRegex(std::string_view pattern);

// Options for expressions of GitPatternToRegex(): git matches bytes, so "?"
// takes one byte of a multi-byte character, and a newline is a plain byte.
RE2::Options GitPatternOptions();

}  // namespace torvy::cli::source_control::internal
