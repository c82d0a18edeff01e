#include "torvy/cli/source_control/rule_text.h"

#include <stdexcept>

#include "torvy/base/files/glob.h"

namespace torvy::cli::source_control::internal {

std::string_view SkipByteOrderMark(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) {
    text.remove_prefix(3);
  }
  return text;
}

std::string_view TakeLine(std::string_view& rest) {
  const size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  return line;
}

bool TryGlobToRegex(std::string_view glob, std::string& regex) {
  size_t backslashes = 0;
  for (size_t i = glob.size(); i > 0 && glob[i - 1] == '\\'; --i) {
    ++backslashes;
  }
  if (backslashes % 2 == 1) {
    return false;
  }
  regex = base::GlobToRegex(glob);
  return true;
}

}  // namespace torvy::cli::source_control::internal
