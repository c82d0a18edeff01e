#include "torvy/cli/lint/context/result_restore.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/linters/diff_lint_results.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

// A formatted file is read whole; the limit only keeps a runaway file from
// exhausting memory.
constexpr size_t kMaxFormattedFileSize = size_t{1} << 30;

// When a result stored for `command` stops being valid, in microseconds
// since the epoch (0: never); nullopt when it already has at `now_us` or
// its stamp is corrupt.
std::optional<int64_t> ExpiresAt(const LinterCommand& command,
                                 const pb::CheckToolResult& result,
                                 int64_t now_us) {
  if (!command.cache_ttl) return 0;
  int64_t seconds = 0;
  int64_t expires_at = 0;
  // A corrupt stamp must not wrap around into a far future.
  if (__builtin_add_overflow(result.timestamp(), *command.cache_ttl,
                             &seconds) ||
      __builtin_mul_overflow(seconds, int64_t{1000000}, &expires_at)) {
    return std::nullopt;
  }
  // Still valid at the very microsecond it expires.
  if (expires_at < now_us) return std::nullopt;
  return expires_at;
}

std::shared_ptr<LintResultsFactory> Restore(const Linter& linter,
                                            const base::AbsolutePath& root,
                                            const base::RelativePath& path,
                                            const std::string& file_group_name,
                                            const pb::CheckToolResult& result,
                                            int64_t now_us) {
  const LinterCommand& command = linter.command();
  ResultsBase base{
      .linter_name = command.linter->name,
      .is_formatter = command.kind == CommandKind::kFormat,
      .fix_prompt = command.fix_prompt,
      .fix_verb = command.fix_verb,
      .duration = result.action_duration_ms() * 1000,
      .expires_at = 0,
  };
  const std::optional<int64_t> expires_at = ExpiresAt(command, result, now_us);
  if (!expires_at) return nullptr;
  base.expires_at = *expires_at;
  switch (result.result_case()) {
    case pb::CheckToolResult::RESULT_NOT_SET:
      SPDLOG_WARN(
          "Attempted to deserialize a RESULT_NOT_SET CacheResult for {}, but "
          "these have no serialization format.",
          path.string());
      return nullptr;
    case pb::CheckToolResult::kFailedResult:
      // A kept failure is replayed by KeptFailure, never turned into a
      // result: it must not pass for one.
      SPDLOG_WARN(
          "Attempted to deserialize a FAILED CacheResult for {}, but these "
          "have no serialization format.",
          path.string());
      return nullptr;
    case pb::CheckToolResult::kDiagnosticsResult: {
      std::vector<Diagnostic> diagnostics;
      for (const pb::Diagnostic& stored :
           result.diagnostics_result().diagnostics()) {
        diagnostics.push_back(DiagnosticFromProto(stored));
      }
      return std::make_shared<DiagnosticsLintResults::Factory>(
          DiagnosticsLintResults::Factory::Restored{}, std::move(base),
          file_group_name, std::move(diagnostics));
    }
    case pb::CheckToolResult::kFormattingResult: {
      const std::filesystem::path file = root.path() / path.path();
      ThrowIfDiscarded(file);
      const pb::FormattingResult& formatting = result.formatting_result();
      if (!formatting.has_replacement_text()) {
        // Equal texts: the file needs no change.
        return std::make_shared<FileOverwriteLintResults::Factory>(
            std::move(base), std::string(), std::string(), path);
      }
      // The factory compares the two: a file that already holds the stored
      // text reports nothing.
      return std::make_shared<FileOverwriteLintResults::Factory>(
          std::move(base), base::ReadRegularFile(file, kMaxFormattedFileSize),
          formatting.replacement_text(), path);
    }
    case pb::CheckToolResult::kDiffResult:
      return std::make_shared<DiffLintResults::Factory>(
          std::move(base), path, result.diff_result().diff());
  }
  return nullptr;
}

}  // namespace

std::shared_ptr<LintResultsFactory> Deserialize(
    const Linter& linter, const base::AbsolutePath& root,
    const base::RelativePath& path, const std::string& file_group_name,
    const proto::v1::CheckToolResult& result) {
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  return Deserialize(linter, root, path, file_group_name, result, now_us);
}

std::shared_ptr<LintResultsFactory> Deserialize(
    const Linter& linter, const base::AbsolutePath& root,
    const base::RelativePath& path, const std::string& file_group_name,
    const proto::v1::CheckToolResult& result, int64_t now_us) {
  try {
    return Restore(linter, root, path, file_group_name, result, now_us);
  } catch (...) {
    // An unusable entry is a cache miss: the linter runs again.
    return nullptr;
  }
}

std::exception_ptr KeptFailure(const Linter& linter,
                               const proto::v1::CheckToolResult& result,
                               int64_t now_us) {
  if (!result.has_failed_result()) return nullptr;
  if (!ExpiresAt(linter.command(), result, now_us)) return nullptr;
  const pb::FailedResult& failed = result.failed_result();
  try {
    try {
      throw base::ExternalException(failed.message());
    } catch (const base::ExternalException&) {
      std::throw_with_nested(LintActionException(
          LintActionException::Kept{failed.record(), failed.tool_output()}));
    }
  } catch (...) {
    return std::current_exception();
  }
}

}  // namespace torvy::cli::lint
