#include "torvy/base/files/relative_path.h"

#include <stdexcept>
#include <string_view>
#include <system_error>

#include "torvy/base/files/path_utils.h"

namespace torvy::base {

namespace {

// True when `text` is already its own normal form and below the base: no
// root, no empty, "." or ".." component, no trailing slash. Most paths are
// such, and skip the walk over their components.
bool PlainRelative(std::string_view text) {
  if (text.empty() || text.front() == '/' || text.back() == '/') return false;
  size_t start = 0;
  for (;;) {
    const size_t end = text.find('/', start);
    const std::string_view part =
        text.substr(start, end == std::string_view::npos ? end : end - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

// True when `text` is an absolute path in its own normal form: "/" or "/"
// followed by a plain relative path. Joins onto a normal base with a plain
// relative path, the most common ones, are such.
bool PlainAbsolute(std::string_view text) {
  return text == "/" || (text.size() > 1 && text.front() == '/' &&
                         PlainRelative(text.substr(1)));
}

}  // namespace

RelativePath::RelativePath(std::filesystem::path path, bool allow_dot_dot) {
  if (PlainRelative(path.native())) {
    path_ = std::move(path);
    return;
  }
  path_ = NormalizePath(path);
  if (path_.has_root_directory()) {
    throw std::runtime_error(fmt::format(
        "RelativePath can not be constructed with an absolute path: {}",
        path_.native()));
  }
  if (!allow_dot_dot) {
    for (const std::filesystem::path& component : path_) {
      if (component == "..") {
        throw std::runtime_error(
            fmt::format("RelativePath can not contain ..: {}", path_.native()));
      }
    }
  }
}

AbsolutePath::AbsolutePath(std::filesystem::path path) {
  if (PlainAbsolute(path.native())) {
    path_ = std::move(path);
    return;
  }
  path_ = NormalizePath(path);
  if (!path.has_root_directory()) {
    throw std::runtime_error(fmt::format(
        "AbsolutePath can not be constructed with a relative path: {}",
        path.native()));
  }
}

bool AbsolutePath::Contains(const std::filesystem::path& other) const {
  // Normalised first, so that "/repo/a/../../etc" is not taken for a path
  // below "/repo"; a relative path is read against this one, as a join would.
  const std::filesystem::path full =
      other.has_root_directory() ? other : path_ / other;
  const std::filesystem::path relative =
      NormalizePath(full).lexically_relative(path_);
  return relative.empty() || *relative.begin() != "..";
}

RelativePath MakeRelativePath(const std::filesystem::path& path,
                              const AbsolutePath& base) {
  const std::filesystem::path full =
      path.has_root_directory() ? path.lexically_normal()
                                : (base.path() / path).lexically_normal();
  return RelativePath(full.lexically_relative(base.path()));
}

bool IsSymlinkTo(const std::filesystem::path& target,
                 const std::filesystem::path& link) {
  std::error_code error;
  if (!std::filesystem::is_symlink(
          std::filesystem::symlink_status(link, error))) {
    return false;
  }
  const std::filesystem::path stored =
      std::filesystem::read_symlink(link, error);
  return !error && stored == target;
}

}  // namespace torvy::base
