/*
 * Builds a file's FileNoCheck when its path is first asked for and keeps it in files_, so later
 * calls neither read the file again nor look at their context.
 */
#include "torvy/cli/lint/nocheck.h"

#include <fcntl.h>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/result_discard.h"

namespace torvy::cli::lint {

std::pair<FileNoCheck&, bool> NoCheck::ApplyNoCheck(
    const std::string& path, const NoCheckContext& context) {
  if (const auto it = files_.find(path); it != files_.end()) {
    return {it->second, false};
  }
  // Reads stay under the root even when a path is absolute or has "..".
  const base::AbsolutePath full = root_ / base::RelativePath(path);
  // Whatever throws from here until the insertion leaves files_ without an entry, so a later call
  // starts afresh.
  ThrowIfDiscarded(full.path());
  std::string text;
  {
    base::File file = base::File::Open(full.path(), O_RDONLY | O_CLOEXEC, "rb");
    file.AppendRemaining(text);
  }
  auto [it, success] =
      files_.try_emplace(path, FileNoCheck::FromSrc(path, text, context));
  POSTCONDITION(success);
  return {it->second, true};
}

}  // namespace torvy::cli::lint
