// Branch-name patterns: the repository can prescribe how new branch names
// look ("feat/${BRANCH_NAME}"); `branch` expands the typed name through the
// pattern and filters its listing by the text around the name.
//
// Example:
//
//   ExpandBranchFormat(stdout, color, "feat/${BRANCH_NAME}", "Login", false)
//       == "feat/login"
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace torvy::cli::git {

// The tokens a pattern may hold between "${" and "}".
enum class BranchFormatToken {
  kRiruraFirstName = 0,  // expands to "undefined"
  kBranchName = 1,       // the typed branch name
  kEmailUsername = 2,    // expands to "undefined"
};

// ThrowBadBranchFormat()
//
// Throws the SituationException of a malformed branch_name_format, which
// says where to mend it.
[[noreturn]] void ThrowBadBranchFormat();

// ParseBranchFormatToken()
//
// The token named `name` (exact, case-sensitive). Any other name prints
// "Token type '<name>' not supported" as a failure line on `out` and throws
// a SituationException that says where to mend the format.
BranchFormatToken ParseBranchFormatToken(std::FILE* out, int color,
                                         std::string_view name);

// ExpandBranchFormat()
//
// `format` with its tokens replaced, lower-cased; an empty format gives
// `name` unchanged. Unless `satisfied`, the format must hold
// ${BRANCH_NAME}. A "${" without a closing "}" or a missing name token
// prints its message on `out` and throws as ParseBranchFormatToken() does
// for an unknown token.
std::string ExpandBranchFormat(std::FILE* out, int color,
                               std::string_view format, std::string_view name,
                               bool satisfied);

// The failure line of a "${" without its "}".
void PrintBranchFormatMismatch(std::FILE* out, int color);

// The failure line of a format without ${BRANCH_NAME}.
void PrintBranchFormatMissingToken(std::FILE* out, int color);

}  // namespace torvy::cli::git
