/*
 * Turns a lint action into a label, into a protobuf message and back, and turns a finished run
 * into YAML. The two message functions mirror each other and convert units: the struct counts in
 * microseconds, the message in milliseconds for the duration and in seconds for the expiration, so
 * a unit changed in one must change in the other. The YAML writer and its helper share one
 * emitter, and a map opened in the helper is closed in the writer.
 */
#include "torvy/cli/lint/definition/lint_action.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <limits>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"

namespace torvy::cli::lint {

const std::filesystem::path& LintAction::TempDir() {
  // Copies share this pointer. A copy made after the first call uses the same directory; one made
  // before it still holds null and will create its own.
  if (temp_dir_ == nullptr) {
    temp_dir_ =
        std::make_shared<base::AutoDeleteDir>(base::AutoDeleteDir::Create());
  }
  return temp_dir_->path();
}

ActionResult::ActionResult(const base::AbsolutePath& workspace_root,
                           const base::AbsolutePath& run_root,
                           const base::AbsolutePath& fallback_root,
                           const std::vector<base::RelativePath>& paths)
    : workspace_root(workspace_root),
      run_root(run_root),
      fallback_root(fallback_root),
      paths(paths),
      read_output_from(ReadOutputFrom::kStdout) {}

std::string_view ActionResult::GetOutput() const {
  // Tested before read_output_from, so a result with a parser run never reaches the throw below,
  // even when that field is 0. The returned view points into this result and must not outlive it.
  if (parser.has_value()) return parser->std_out;
  switch (read_output_from) {
    case ReadOutputFrom::kStdout:
      return linter.std_out;
    case ReadOutputFrom::kStderr:
      return linter.std_err;
    case ReadOutputFrom::kTmpFile:
      return tmpfile;
  }
  throw base::ExternalException("read_output_from is not specified");
}

std::string FormatLintActionPaths(const LintAction& action) {
  if (action.paths.empty()) return "(empty action)";
  const base::RelativePath first = action.directory / action.paths.front();
  if (action.paths.size() == 1) return first.string();
  return fmt::format("{}... ({} files)", first, action.paths.size());
}

std::string FormatLintActionLabel(const LintAction& action) {
  return fmt::format(
      "[{}] [{}:{}:{}:{}]",
      action.origin == ActionOrigin::kOnDemand ? "on-demand" : "monitor",
      action.linter, action.command, FormatLintActionPaths(action),
      action.upstream ? "upstream" : "HEAD");
}

void LintActionToProto(const LintAction& action, proto::v1::LintAction& out) {
  for (const base::RelativePath& path : action.paths) {
    out.add_paths(path.string());
  }
  if (action.report.has_value()) out.set_report(action.report->string());
  out.set_linter(action.linter);
  out.set_command(action.command);
  out.set_verb(static_cast<cli::proto::v1::TorvyVerb>(action.verb));
  out.set_upstream(action.upstream);
  out.set_cache_hit(static_cast<proto::v1::CacheHit>(action.cache_hit));
  out.set_file_group_name(action.file_group_name);
  // Integer division truncates: 1999 microseconds become 1, which LintActionFromProto turns back
  // into 1000.
  out.set_action_duration_ms(action.action_duration / 1000);
  out.set_cache_expiration(action.cache_expiration.time_since_epoch().count() /
                           1000000);
}

void LintActionFromProto(const proto::v1::LintAction& message,
                         LintAction& out) {
  for (const std::string& path : message.paths()) {
    out.paths.emplace_back(path);
  }
  if (!message.report().empty()) {
    out.report = base::AbsolutePath(message.report());
  }
  // Handled as a plain number because a message can carry values the enum lacks. 1 to 3 are taken
  // over; 0 or 9 becomes kUnspecified, whatever `out` held before.
  const int32_t cache_hit = message.cache_hit();
  out.cache_hit = cache_hit >= 1 && cache_hit <= 3
                      ? static_cast<CacheHit>(cache_hit)
                      : CacheHit::kUnspecified;
  out.action_duration = message.action_duration_ms() * 1000;
  out.cache_expiration =
      MicrosecondTime(std::chrono::seconds(message.cache_expiration()));
  out.linter = message.linter();
  out.command = message.command();
  const int32_t verb = message.verb();
  // Unlike cache_hit, an unknown number such as 7 leaves out.verb alone. 0 is in range, so a
  // message without a verb resets it to kUnspecified.
  if (verb >= 0 && verb <= 2) {
    out.verb = static_cast<TorvyVerb>(verb);
  } else if (verb == std::numeric_limits<int32_t>::min() ||
             verb == std::numeric_limits<int32_t>::max()) {
    base::ThrowUserException("'{}' is not a valid linter command value", verb);
  }
  out.upstream = message.upstream();
  out.file_group_name = message.file_group_name();
}

namespace {

// Opens a map and leaves it open, so that the caller can add keys after those of the run. Each
// call needs an EndMap from the caller.
void EmitRun(YAML::Emitter& out, const base::ExecutionResult& run) {
  out << YAML::BeginMap;
  run.ToString(out);
}

}  // namespace

YAML::Emitter& FormatLintAction(YAML::Emitter& out,
                                const ActionResult& result) {
  out << YAML::BeginMap;
  out << YAML::Key << "linter" << YAML::Value;
  EmitRun(out, result.linter);
  if (!result.tmpfile.empty()) {
    out << YAML::Key << "tmpfile" << YAML::Value;
    base::EmitText(out, result.tmpfile);
  }
  if (!result.additional_files.empty()) {
    out << YAML::Key << "additional_files" << YAML::Value << YAML::BeginMap;
    for (const base::AbsolutePath& file : result.additional_files) {
      // A failed open throws while the maps are still unfinished, so a caller that catches the
      // error has to drop the emitter. The set has no fixed order, so the order of the files can
      // differ between runs.
      base::File input = base::File::Open(file.path(), O_RDONLY, "rb");
      out << YAML::Key << file.string() << YAML::Value;
      base::EmitText(out, input.ReadAll());
    }
    out << YAML::EndMap;
  }
  // Closes the map EmitRun opened for the linter. Placed any earlier, it would put tmpfile and
  // additional_files beside "linter" instead of inside it.
  out << YAML::EndMap;
  out << YAML::Key << "parser" << YAML::Value;
  if (result.parser.has_value()) {
    EmitRun(out, *result.parser);
    out << YAML::EndMap;
  } else {
    out << YAML::Literal << "(none)";
  }
  out << YAML::EndMap;
  return out;
}

}  // namespace torvy::cli::lint
