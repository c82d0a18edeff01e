// File URIs of the editor's documents and the workspace paths they name.
// Editors say "file://" followed by the percent-escaped absolute path; the
// rest of the program names files relative to the repository root.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lsp {

// EscapeUri()
//
// Percent-escapes every byte of each non-empty "/"-separated segment of
// `path` but ASCII letters, digits and "-._~" (upper-case hex), each segment
// preceded by "/". Empty for "" and for "/" alone.
std::string EscapeUri(std::string_view path);

// PathToUri()
//
// The URI of `path` below `root`: "file://" with both escaped. The path "."
// gives the root's URI with a trailing slash; backslashes in `path` count
// as separators.
std::string PathToUri(const base::AbsolutePath& root,
                      const base::RelativePath& path);

// UnescapeUri()
//
// The path of a "file://" URI: everything after the seven bytes, with "%"
// and two hex digits decoded (any other "%" stays). Not normalised. Throws
// std::invalid_argument "expected file uri: {}" for any other URI, and
// std::runtime_error when the decoded path holds a NUL byte, which the file
// system would cut short.
std::filesystem::path UnescapeUri(std::string_view uri);

// UriIsInWorkspace()
//
// Whether `uri` is a file URI of an absolute path at or below `root` after
// unescaping and lexical normalisation ("%2e%2e" cannot climb out). Never
// throws: any URI it cannot read is outside. The file need not exist.
bool UriIsInWorkspace(const base::AbsolutePath& root, std::string_view uri);

// UriToPath()
//
// The path of `uri` relative to `root`. Throws std::invalid_argument for a
// URI that is not a file URI, and std::runtime_error (after logging "Failed
// to get relative path for workspace [{}] and uri [{}]") for one outside the
// root or not absolute.
base::RelativePath UriToPath(const base::AbsolutePath& root,
                             std::string_view uri);

// UriIsWorkspaceFile()
//
// Whether `uri` lies in the workspace and names an existing entry (a
// directory counts). Throws std::filesystem::filesystem_error for a status
// error other than "not found".
bool UriIsWorkspaceFile(const base::AbsolutePath& root, std::string_view uri);

}  // namespace torvy::cli::lsp
