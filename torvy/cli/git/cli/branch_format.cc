/*
 * Turns a branch-name pattern and a typed name into the final branch name, and reports patterns
 * that cannot be used. Expansion walks the pattern from left to right, handing the text between
 * each "${" and "}" to the token parser. Failures first print what is wrong on the given stream
 * and then throw one shared exception that says where to fix the setting.
 */
#include "torvy/cli/git/cli/branch_format.h"

#include <cctype>
#include <locale>
#include <stdexcept>

#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"

namespace torvy::cli::git {
// The user's configuration is at fault, not the program: say where to mend it.
void ThrowBadBranchFormat() {
  throw base::SituationException(
      "Fix branch_name_format in the repo: git: block of .torvy/torvy.yaml: "
      "it must hold ${BRANCH_NAME} and may hold ${EMAIL_USERNAME} and "
      "${RIRURA_FIRST_NAME}");
}

BranchFormatToken ParseBranchFormatToken(std::FILE* out, int color,
                                         std::string_view name) {
  if (name == "RIRURA_FIRST_NAME") return BranchFormatToken::kRiruraFirstName;
  if (name == "BRANCH_NAME") return BranchFormatToken::kBranchName;
  if (name == "EMAIL_USERNAME") return BranchFormatToken::kEmailUsername;
  base::PrintError(out, color, "Token type '{}' not supported", name);
  ThrowBadBranchFormat();
}

void PrintBranchFormatMismatch(std::FILE* out, int color) {
  // Doubled braces are the formatter's escape, so the user sees '${' '}' with single ones.
  base::PrintError(out, color,
                   "Branch format string is not properly formatted. "
                   "Mismatched '${{' '}}' tokens");
}

void PrintBranchFormatMissingToken(std::FILE* out, int color) {
  base::PrintError(out, color,
                   "Branch format string is not properly formatted. Must "
                   "include at least the token ${{BRANCH_NAME}}");
}

std::string ExpandBranchFormat(std::FILE* out, int color,
                               std::string_view format, std::string_view name,
                               bool satisfied) {
  // An empty format means no pattern is set: the name comes back with its capitals, and the
  // required token is not asked for.
  if (format.empty()) return std::string(name);
  std::string result;
  bool seen = satisfied;
  size_t position = 0;
  while (position < format.size()) {
    const size_t open = format.find("${", position);
    if (open == std::string_view::npos) break;
    result.append(format.substr(position, open - position));
    const size_t close = format.find('}', open + 2);
    if (close == std::string_view::npos) {
      PrintBranchFormatMismatch(out, color);
      ThrowBadBranchFormat();
    }
    // For "a/${BRANCH_NAME}", open is 2 and close is 15, so the token is the 11 characters from 4.
    // The next search starts at 16, the end of the format.
    const std::string_view token = format.substr(open + 2, close - open - 2);
    if (ParseBranchFormatToken(out, color, token) ==
        BranchFormatToken::kBranchName) {
      result.append(name);
      seen = true;
    } else {
      result.append("undefined");
    }
    position = close + 1;
  }
  if (position < format.size()) result.append(format.substr(position));
  // Checked only after the whole walk, so an unclosed or unknown token is reported in preference
  // to a missing name.
  if (!seen) {
    PrintBranchFormatMissingToken(out, color);
    ThrowBadBranchFormat();
  }
  const std::locale locale;
  // Literal text is lowered along with the name, one char at a time.
  for (char& c : result) c = std::tolower(c, locale);
  return result;
}

}  // namespace torvy::cli::git
