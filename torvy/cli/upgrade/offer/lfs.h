// Whether a repository uses Git LFS: some git attribute file of it assigns
// the "filter" attribute the value "lfs".
#pragma once

#include "torvy/base/files/relative_path.h"

namespace torvy::cli {

// DetectLfs()
//
// Reads ".git/info/attributes", the root's ".gitattributes" and the
// ".gitattributes" of every directory below the root, the top-level
// ".torvy" and every ".git" directory aside. Only a value assigned to
// "filter" that is exactly "lfs" counts, in any rule or macro whatever its
// pattern. An attribute file that cannot be read or a directory that cannot
// be listed is logged and passed over. Every hit is logged.
[[nodiscard]] bool DetectLfs(const base::AbsolutePath& root);

}  // namespace torvy::cli
