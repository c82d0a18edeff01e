// The short, coloured, line-numbered diff shown for a proposed change to a
// file (an autofix or a formatter's output). Long lines are cut to 180
// bytes and diffs of 70 lines or more to their first 50.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

// RenderDiffPreview()
//
// Appends the preview of `current` -> `proposed` for the file `path` under
// `root` to `out` and returns the number of the first removed line of the
// current contents, 0 when none was shown. Throws git::Exception when
// libgit2 fails; `out` may then hold part of the preview.
uint64_t RenderDiffPreview(std::string& out, const char* current,
                           size_t current_size, const char* proposed,
                           size_t proposed_size, const base::AbsolutePath& root,
                           const base::RelativePath& path);

}  // namespace torvy::cli::lint
