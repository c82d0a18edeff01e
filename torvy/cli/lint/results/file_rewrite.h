// Writing fixes and formatter output into the repository's files safely:
// every file of one fix is checked before any is touched, each new content
// goes to a synced temporary file and is renamed into place (keeping the
// mode and the links that lead to it), and only files inside the results'
// root are written. A multi-file fix thus leaves each file either untouched
// or fully fixed. The temporary files wait in the git directory, not in the
// work tree, so a killed process leaves nothing a commit could take; the
// next write clears what it left.
#pragma once

#include <filesystem>
#include <span>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

// One file to rewrite.
struct FileRewrite {
  base::AbsolutePath path;  // the root joined with the file's path
  std::string_view content;
  // The file must not have been written after this.
  std::filesystem::file_time_type not_modified_since;
  // What the file holds now; put back if a later file of the same call
  // cannot be renamed into place.
  std::string_view old_content;
};

// CheckInsideRoot()
//
// The file with every link resolved; DiscardError kReadOnly when that lies
// outside `root`, so a link in the repository cannot lead a write elsewhere.
std::filesystem::path CheckInsideRoot(const base::AbsolutePath& root,
                                      const base::AbsolutePath& path);

// ResolvesInside()
//
// Whether `path`, every link resolved, lies inside `root`; false as well
// when it cannot be resolved.
bool ResolvesInside(const base::AbsolutePath& root,
                    const base::AbsolutePath& path);

// CheckRewritable()
//
// ThrowIfModifiedSince(), ThrowIfNotWritable() and CheckInsideRoot().
std::filesystem::path CheckRewritable(const base::AbsolutePath& root,
                                      const base::AbsolutePath& path,
                                      std::filesystem::file_time_type since);

// RewriteFiles()
//
// Checks every file with CheckRewritable(), stages every new content (in
// "torvy-write-back" of the root's git directory when it is on the file's
// file system, else beside the file), then renames them into place in order.
// Until the first rename nothing is changed; a failed rename puts back the
// files already replaced. A directory where no temporary file can be made gives
// DiscardError kReadOnly. Returns each file's modification time after its
// write.
std::vector<std::filesystem::file_time_type> RewriteFiles(
    const base::AbsolutePath& root, std::span<const FileRewrite> files);

}  // namespace torvy::cli::lint
