// The main branch (the "torvy branch" that changes are compared against)
// and the repository's identity on its code host, both read from the git
// configuration. The operations are GitSourceControl::GetTorvyBranch(),
// GitSourceControl::SetRepoConfig() and GetTorvyBranchReference(), declared
// in git_source_control.h. Remote addresses are kept without their user
// information (base::RedactUrlUserInfo()).
#pragma once

#include <string_view>

namespace torvy::cli::source_control {

// Where the detection failure points the user to.
inline constexpr std::string_view kRepoConfigDocsUrl =
    "https://docs.torvy.dev/reference/torvy-yaml#repo";

}  // namespace torvy::cli::source_control
