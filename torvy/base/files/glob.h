// Glob patterns of the configuration (linter file filters, action triggers,
// attribute rules) translated into RE2 expressions. Matching is left to the
// callers, which search the expression in slash-separated relative paths.
//
// Example:
//   RE2 re(GlobToRegex("src/**/*.cc"));
//   RE2::PartialMatch("src/a/b.cc", re);  // true
#pragma once

#include <string>
#include <string_view>

namespace torvy::base {

// GlobToRegex()
//
// Returns the RE2 expression for `pattern`, built for an unanchored search:
// "*" and "?" stay within one path component, "/**/" spans any number of
// them, "**/" at the start and a pattern without "/" match at any component,
// a trailing "/**" matches everything below a directory, and a backslash
// makes the next character literal. Every other regular-expression
// metacharacter is escaped, so brackets and braces are literal. Throws
// std::runtime_error when the pattern ends with a lone backslash.
std::string GlobToRegex(std::string_view pattern);

// AnchoredGlobToRegex()
//
// GlobToRegex() of "/" followed by `pattern`: the pattern is anchored at the
// start of the path even when it contains no slash.
std::string AnchoredGlobToRegex(std::string_view pattern);

// HasWildcard()
//
// Returns whether `text` contains "*" or "?", i.e. needs glob translation
// rather than a literal path match.
bool HasWildcard(std::string_view text);

}  // namespace torvy::base
