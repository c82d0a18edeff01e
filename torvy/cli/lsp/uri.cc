#include "torvy/cli/lsp/uri.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {

namespace {

constexpr std::string_view kFileScheme = "file://";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// Returns -1 for anything but a hex digit, which lets UnescapeUri() keep a malformed escape as
// plain text.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The absolute path a URI names; throws like UnescapeUri() and, for a path
// that is not absolute (a URI with a host), std::runtime_error.
base::AbsolutePath AbsoluteUriPath(std::string_view uri) {
  std::filesystem::path path = UnescapeUri(uri);
  if (!path.has_root_directory()) {
    throw std::runtime_error(
        fmt::format("file uri does not name an absolute path: {}", uri));
  }
  return base::AbsolutePath(path);
}

}  // namespace

std::string EscapeUri(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string result;
  result.reserve(path.size() + 8);
  size_t begin = 0;
  while (begin <= path.size()) {
    size_t end = std::min(path.find('/', begin), path.size());
    if (end > begin) {
      result.push_back('/');
      // The byte must be unsigned: with a signed char, c >> 4 would be negative for 0xC3 and index
      // before kHex. As it is, 0xC3 gives 12 and 3, hence "%C3".
      for (unsigned char c : path.substr(begin, end - begin)) {
        if (IsUnreserved(c)) {
          result.push_back(static_cast<char>(c));
        } else {
          result.push_back('%');
          result.push_back(kHex[c >> 4]);
          result.push_back(kHex[c & 0xF]);
        }
      }
    }
    // Steps over the slash. After the last segment `end` is the size, so `begin` becomes size + 1
    // and the loop ends.
    begin = end + 1;
  }
  return result;
}

std::string PathToUri(const base::AbsolutePath& root,
                      const base::RelativePath& path) {
  std::string relative;
  // EscapeUri() would turn "." into "/.", since a dot is not escaped.
  if (path.string() == ".") {
    relative = "/";
  } else {
    std::string text = path.string();
    std::replace(text.begin(), text.end(), '\\', '/');
    relative = EscapeUri(text);
  }
  return fmt::format("{}{}{}", kFileScheme, EscapeUri(root.string()), relative);
}

std::filesystem::path UnescapeUri(std::string_view uri) {
  if (!uri.starts_with(kFileScheme)) {
    throw std::invalid_argument(fmt::format("expected file uri: {}", uri));
  }
  const std::string_view rest = uri.substr(kFileScheme.size());
  std::string path;
  path.reserve(rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '%' && i + 2 < rest.size()) {
      const int high = HexValue(rest[i + 1]);
      const int low = HexValue(rest[i + 2]);
      // Decoding is a single pass: "%252e" becomes "%2e" and is not decoded again, because `i` has
      // moved past the escape.
      if (high >= 0 && low >= 0) {
        path.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    path.push_back(rest[i]);
  }
  if (path.find('\0') != std::string::npos) {
    throw std::runtime_error(fmt::format("file uri holds a NUL byte: {}", uri));
  }
  return path;
}

bool UriIsInWorkspace(const base::AbsolutePath& root, std::string_view uri) {
  try {
    return root.Contains(AbsoluteUriPath(uri).path());
  } catch (const std::exception&) {
    // Not a file URI, not absolute, or not decodable: never a workspace file.
    return false;
  }
}

base::RelativePath UriToPath(const base::AbsolutePath& root,
                             std::string_view uri) {
  try {
    return base::MakeRelativePath(AbsoluteUriPath(uri).path(), root);
  } catch (const std::invalid_argument&) {
    throw;
  } catch (const std::runtime_error& e) {
    LSP_LOG(err, "Failed to get relative path for workspace [{}] and uri [{}]",
            root, uri);
    // Only the message is kept, so a derived error such as std::filesystem::filesystem_error
    // reaches the caller as a plain std::runtime_error.
    throw std::runtime_error(e.what());
  }
}

bool UriIsWorkspaceFile(const base::AbsolutePath& root, std::string_view uri) {
  // Answering here keeps UriToPath() from logging an error for a URI that is merely outside the
  // workspace.
  if (!UriIsInWorkspace(root, uri)) return false;
  return std::filesystem::exists((root / UriToPath(root, uri)).path());
}

}  // namespace torvy::cli::lsp
