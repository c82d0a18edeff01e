// Where the messages of the tool parsers send users for help; one place, so
// that a move of the site changes every message.
#pragma once

#include <string_view>

namespace torvy::cli::lint {

// The community channel, for reports the parsers cannot make sense of.
inline constexpr std::string_view kSupportAddress =
    "https://community.torvy.dev";

// How to add packages to the Python environment of a linter.
inline constexpr std::string_view kPythonPackagesDocsAddress =
    "https://docs.torvy.dev/check/python-packages";

}  // namespace torvy::cli::lint
