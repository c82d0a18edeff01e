#include "torvy/base/files/path_utils.h"

namespace torvy::base {

std::filesystem::path NormalizePath(const std::filesystem::path& path) {
  std::filesystem::path normal = path.lexically_normal();
  if (normal.empty()) {
    return ".";
  }
  const std::string& text = normal.native();
  if (text.size() > 1 && text.back() == '/') {
    return text.substr(0, text.size() - 1);
  }
  return normal;
}

std::pair<std::filesystem::path, std::filesystem::path> ResolvePath(
    const std::filesystem::path& base, const std::filesystem::path& path) {
  if (base.empty()) {
    return {path, path};
  }
  if (path.has_root_directory()) {
    return {path, path.lexically_relative(base)};
  }
  return {base / path, path};
}

}  // namespace torvy::base
