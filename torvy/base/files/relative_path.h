// Path types for the borders between subsystems: RelativePath, a normalised
// path below a base (normally the repository root) that can never leave it,
// and AbsolutePath, a normalised path from the file-system root. Files are
// handed between subsystems as RelativePath.
#pragma once

#include <fmt/format.h>

#include <compare>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace torvy::base {

// A normalised path with no root directory and, unless built with
// `allow_dot_dot`, no ".." component. Both constructors throw
// std::runtime_error for a value that breaks this.
class RelativePath {
 public:
  RelativePath() : path_(".") {}
  // `allow_dot_dot` admits paths above the base, such as a run-from
  // directory relative to a file.
  RelativePath(std::filesystem::path path, bool allow_dot_dot = false);
  RelativePath(std::string_view path)
      : RelativePath(std::filesystem::path(path)) {}
  RelativePath(const char* path) : RelativePath(std::filesystem::path(path)) {}
  RelativePath(const std::string& path)
      : RelativePath(std::filesystem::path(path)) {}

  // Messages' lists of path strings become lists of RelativePath this way.
  RelativePath& operator=(std::string_view path) {
    return *this = RelativePath(path);
  }
  RelativePath& operator=(const std::string& path) {
    return *this = RelativePath(path);
  }
  RelativePath& operator=(const char* path) {
    return *this = RelativePath(path);
  }

  // The standard join, re-checked: an absolute right side throws.
  RelativePath operator/(const std::filesystem::path& other) const {
    return RelativePath(path_ / other);
  }
  RelativePath operator/(const RelativePath& other) const {
    return *this / other.path_;
  }
  RelativePath operator/(std::string_view other) const {
    return *this / std::filesystem::path(other);
  }
  RelativePath operator/(const std::string& other) const {
    return *this / std::filesystem::path(other);
  }
  RelativePath operator/(const char* other) const {
    return *this / std::filesystem::path(other);
  }

  // The parent directory; "." for a path of one component.
  RelativePath ParentPath() const { return RelativePath(path_.parent_path()); }

  const std::filesystem::path& path() const { return path_; }
  const std::string& string() const { return path_.native(); }
  // The root itself: the default value, ".".
  bool empty() const { return path_.native() == "."; }

  friend bool operator==(const RelativePath&, const RelativePath&) = default;
  friend std::strong_ordering operator<=>(const RelativePath& a,
                                          const RelativePath& b) {
    return a.path_ <=> b.path_;
  }

 private:
  std::filesystem::path path_;
};

// A normalised path with a root directory. The constructor throws
// std::runtime_error for a relative path.
class AbsolutePath {
 public:
  explicit AbsolutePath(std::filesystem::path path);

  // The standard join, normalised: ".." segments are resolved lexically.
  AbsolutePath operator/(const std::filesystem::path& other) const {
    return AbsolutePath(path_ / other);
  }
  AbsolutePath operator/(const RelativePath& other) const {
    return *this / other.path();
  }
  AbsolutePath operator/(std::string_view other) const {
    return *this / std::filesystem::path(other);
  }
  AbsolutePath operator/(const std::string& other) const {
    return *this / std::filesystem::path(other);
  }
  AbsolutePath operator/(const char* other) const {
    return *this / std::filesystem::path(other);
  }

  // Contains()
  //
  // Returns whether `other` lies at or below this path, judged lexically
  // after normalising `other`. A relative `other` is taken relative to this
  // path, so "a/b" is contained and "../../etc" is not.
  bool Contains(const std::filesystem::path& other) const;

  const std::filesystem::path& path() const { return path_; }
  const std::string& string() const { return path_.native(); }

  friend bool operator==(const AbsolutePath&, const AbsolutePath&) = default;
  friend std::strong_ordering operator<=>(const AbsolutePath& a,
                                          const AbsolutePath& b) {
    return a.path_ <=> b.path_;
  }

 private:
  std::filesystem::path path_;
};

// The file-system root, "/".
inline AbsolutePath RootPath() { return AbsolutePath("/"); }

// MakeRelativePath()
//
// Returns `path` relative to `base`, joining a relative `path` to the base
// first. Throws std::runtime_error when the path lies outside the base.
RelativePath MakeRelativePath(const std::filesystem::path& path,
                              const AbsolutePath& base);

// IsSymlinkTo()
//
// Returns whether `link` is a symbolic link whose stored target is `target`.
// Never throws: a missing link or any other entry is simply false.
bool IsSymlinkTo(const std::filesystem::path& target,
                 const std::filesystem::path& link);

inline std::ostream& operator<<(std::ostream& out, const RelativePath& path) {
  return out << path.string();
}
inline std::ostream& operator<<(std::ostream& out, const AbsolutePath& path) {
  return out << path.string();
}

}  // namespace torvy::base

template <>
struct std::hash<torvy::base::RelativePath> {
  size_t operator()(const torvy::base::RelativePath& path) const noexcept {
    return std::filesystem::hash_value(path.path());
  }
};

template <>
struct std::hash<torvy::base::AbsolutePath> {
  size_t operator()(const torvy::base::AbsolutePath& path) const noexcept {
    return std::filesystem::hash_value(path.path());
  }
};

template <>
struct fmt::formatter<torvy::base::RelativePath>
    : fmt::formatter<std::string_view> {
  auto format(const torvy::base::RelativePath& path,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(path.string(), ctx);
  }
};

template <>
struct fmt::formatter<torvy::base::AbsolutePath>
    : fmt::formatter<std::string_view> {
  auto format(const torvy::base::AbsolutePath& path,
              fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(path.string(), ctx);
  }
};
