// Glob patterns of the configuration (linter file filters, action triggers,
// attribute rules) translated into RE2 expressions. Matching is left to the
// callers, which search the expression in slash-separated relative paths.
//
// Example:
//   RE2 re(GlobToRegex("src/**/*.cc"));
//   RE2::PartialMatch("src/a/b.cc", re);  // true
#pragma once

#include <cstddef>
#include <optional>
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

// GlobDialect
//
// What a caller's glob syntax does beyond GlobToRegex()'s shared rules for
// anchoring, "*", "?" and "**": how a literal byte is written and what "["
// starts. git's patterns, for one, have bracket expressions.
struct GlobDialect {
  // Appends the expression that matches the byte `c` literally.
  void (*append_literal)(char c, std::string& out);
  // Called at "[" (index `i`); appends its expression and moves `i` to the
  // last character it used. Returns false when the pattern can never match.
  // Null: "[" is literal.
  bool (*append_bracket)(std::string_view pattern, size_t& i,
                         std::string& out) = nullptr;
};

// TranslateGlob()
//
// GlobToRegex() under `dialect`. Returns nothing when the pattern can never
// match (a lone trailing backslash, or a bracket the dialect refuses).
std::optional<std::string> TranslateGlob(std::string_view pattern,
                                         const GlobDialect& dialect);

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
