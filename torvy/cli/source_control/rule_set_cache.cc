/*
 * Decides by comparing text whether one relative path lies below another, and yields the
 * remainder.
 */
#include "torvy/cli/source_control/rule_set_cache.h"

namespace torvy::cli::source_control {

bool IsStrictlyBelow(const base::RelativePath& path,
                     const base::RelativePath& directory,
                     std::string_view& relative) {
  const std::string& path_text = path.string();
  if (path_text == ".") {
    return false;
  }
  const std::string& directory_text = directory.string();
  if (directory_text == ".") {
    relative = path_text;
    return true;
  }
  // The slash test keeps "srcs/a" out of "src", and the size test demands a name after the slash.
  // "src/a" yields "a", a view into the path's own text.
  if (path_text.size() > directory_text.size() + 1 &&
      path_text.starts_with(directory_text) &&
      path_text[directory_text.size()] == '/') {
    relative = std::string_view(path_text).substr(directory_text.size() + 1);
    return true;
  }
  return false;
}

}  // namespace torvy::cli::source_control
