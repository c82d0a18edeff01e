// Restoring a stored linter result: the result cache and hold-the-line keep
// factories as CheckToolResult messages; Deserialize rebuilds the factory the
// linter would produce now, or says it cannot (the linter then runs again).
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

namespace proto::v1 {
class CheckToolResult;
}  // namespace proto::v1

class Linter;
class LintResultsFactory;

// Deserialize()
//
// The factory of `result`, stored for `linter` on `path` (file group
// `file_group_name`), with relative paths resolved against `root`. Null,
// never an exception, when the result expired by the command's cache_ttl,
// is a failure or unset (both logged as warnings), holds an invalid path or
// level, or is a formatting result whose file is gone. A restored
// formatting result compares the file's content with the stored text, so a
// file that already holds it has nothing to change.
std::shared_ptr<LintResultsFactory> Deserialize(
    const Linter& linter, const base::AbsolutePath& root,
    const base::RelativePath& path, const std::string& file_group_name,
    const proto::v1::CheckToolResult& result);

// As above at the wall-clock time `now_us` (microseconds since the epoch).
std::shared_ptr<LintResultsFactory> Deserialize(
    const Linter& linter, const base::AbsolutePath& root,
    const base::RelativePath& path, const std::string& file_group_name,
    const proto::v1::CheckToolResult& result, int64_t now_us);

// KeptFailure()
//
// The failure `result` holds, as its run threw it: a LintActionException
// with the run's record, nested around base::ExternalException with the
// cause's message. Null when `result` holds no failure, or one that expired
// by the command's cache_ttl at `now_us`. Never throws.
std::exception_ptr KeptFailure(const Linter& linter,
                               const proto::v1::CheckToolResult& result,
                               int64_t now_us);

}  // namespace torvy::cli::lint
