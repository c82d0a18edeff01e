// Versions of outside software: reading a tool's version out of its output
// with an expression that may use the tokens ${semver} and ${short_semver},
// and the ${major_version} token of templates that depend on a version.
//
// Example:
//   ParseVersion("PHP 8.2.7 (cli)", "PHP ${short_semver}");  // "8.2.7"
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/strings/template.h"

namespace torvy::base {

// No version could be extracted from a tool's output.
class VersionNotFoundException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ParseVersion()
//
// Returns the first capture group of `expression`, with its version tokens
// resolved, searched anywhere in `output`. Throws VersionNotFoundException
// when nothing matches (or the expression is empty or does not compile), and
// UnknownTokensException for other tokens.
std::string ParseVersion(std::string_view output, std::string_view expression);

// MajorVersionReplacers()
//
// One replacer answering "major_version" with the text before the first dot
// of `version` ("1" for 1.21.3). Throws std::runtime_error when `version`
// holds no dot.
std::vector<Replacer> MajorVersionReplacers(std::string_view version);

}  // namespace torvy::base
