// The factories files of a session: --dump-factories-path saves the
// current results after each collection, --htl-factories-path reads them
// back as the upstream results of a later session.
#include <fcntl.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/result_restore.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/runner/hold_the_line_upstream.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/log.h"

namespace torvy::cli::lint {

namespace {

using Message = proto::v1::HoldTheLineUpstream;

// The stored numbers are the in-memory ones plus 1, so 0 stays "unset".
LinterInputType InputTypeFromProto(int value) {
  switch (value) {
    case Message::LINTER_INPUT_TYPE_INCLUDE_SCAN:
      return LinterInputType::kIncludeScan;
    case Message::LINTER_INPUT_TYPE_HIDDEN_CONFIG_INCLUDE_SCAN:
      return LinterInputType::kHiddenConfigIncludeScan;
    case Message::LINTER_INPUT_TYPE_INFERRED_FROM_DIAGNOSTIC:
      return LinterInputType::kInferredFromDiagnostic;
    // Covers 0, the unset value, and any number this program does not know. The exception leaves
    // the conversion, so one such input fails the whole load, whereas an unknown linter costs only
    // its own entry.
    default:
      throw std::runtime_error("No matching LinterInputType enum");
  }
}

// Several commands can share a tool name, so the range for that name is searched for the command.
// The context keeps ownership of the linter, and null means that it has no such command.
const Linter* ResolveLinter(const LintContext& context,
                            const std::string& tool_name,
                            const std::string& command_name) {
  auto [begin, end] = context.linters().equal_range(tool_name);
  for (auto it = begin; it != end; ++it) {
    if (it->second->command_name() == command_name) return it->second.get();
  }
  return nullptr;
}

}  // namespace

void WriteHTLFactories(
    const std::string& path,
    const std::shared_ptr<source_control::SourceControl>& source_control,
    const CollectedResults& results) {
  const std::string bytes =
      SerializeHoldTheLineUpstream(source_control, results);
  // The bytes are complete before the file is touched, so an exception during serialization leaves
  // an earlier dump as it was.
  base::ReplaceFileContents(path, bytes, 0644);
  CLI_LOG(debug, "--dump-factories-path: wrote {} entries, {} bytes",
          results.size(), bytes.size());
}

// Rebuilds the table entry by entry against the linters of the current session. Entries whose
// linter or factory cannot be restored are logged and left out, so the table can be smaller than
// the message.
CollectedResults ConvertHTLFactoriesFromProto(
    const proto::v1::HoldTheLineUpstream& pb, const SessionContext& session) {
  CLI_LOG(debug, "pb.entry_size={}", pb.entry_size());
  const LintContext& context = *session.GetLintContext();
  CollectedResults table;
  for (const Message::QueryKeyedResultFactoriesEntry& entry : pb.entry()) {
    const Message::LinterQueryResult& key = entry.key();
    const Message::FactoryCacheLintResult& value = entry.value();
    const Linter* linter =
        ResolveLinter(context, key.tool_name(), key.command_name());
    if (linter == nullptr) {
      CLI_LOG(debug, "Linter resolution failed for {}:{}", key.tool_name(),
              key.command_name());
      continue;
    }
    LinterQueryResult query;
    query.linter = linter;
    query.path = base::RelativePath(key.path());
    query.num_files = key.num_files();
    // The state is 16 bits wide in memory, so higher bits are dropped: 0x10004 becomes 0x0004.
    query.linter_applies_state =
        static_cast<uint16_t>(key.linter_applies_state() & 0xffff);
    query.file_group_name = key.file_group_name();
    // Set here and not read from the entry, so every restored query counts as a file.
    query.is_file = true;

    LintResultsFactoryCache::LintResult result;
    result.factory = Deserialize(*linter, context.root(), query.path,
                                 key.file_group_name(), value.tool_result());
    if (result.factory == nullptr) {
      CLI_LOG(debug, "Factory deserialization failed for {}:{} on {}",
              key.tool_name(), key.command_name(), key.path());
      continue;
    }
    LintActionFromProto(value.lint_action(), result.action);
    for (const auto& [input, type] : value.known_inputs()) {
      result.known_inputs.try_emplace(base::RelativePath(input),
                                      InputTypeFromProto(type));
    }
    // The copy must be made before the next line moves query into the table as the key.
    result.target = query;
    // If an equal key is already in the table, the earlier entry stays and this one is dropped.
    table.try_emplace(std::move(query), std::move(result));
  }
  CLI_LOG(debug, "cpp.size={}", table.size());
  return table;
}

// No value means the option was not given. An empty table means a file was read but none of its
// entries could be used, so callers can tell the two apart.
std::optional<CollectedResults> FromHTLFactoriesPath(
    const SessionContext& session) {
  const std::optional<std::string>& path = session.options_.htl_factories_path;
  if (!path.has_value()) return std::nullopt;
  std::string bytes;
  {
    // The block closes the file before parsing starts, since only the bytes are needed from then
    // on.
    base::File file = base::File::Open(*path, O_RDONLY, "rb");
    file.AppendRemaining(bytes);
  }
  CLI_LOG(debug, "--htl-factories-path: read.size={}", bytes.size());
  Message message;
  if (!message.ParseFromString(bytes)) {
    throw base::ExternalException(fmt::format(
        "Failed to parse upstream from previous upload at {}: serialized "
        "size is {}, parsed {} bytes",
        message.commit_hash(), bytes.size(), message.SpaceUsedLong()));
  }
  return ConvertHTLFactoriesFromProto(message, session);
}

}  // namespace torvy::cli::lint
