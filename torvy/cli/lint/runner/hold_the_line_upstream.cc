/*
 * Turns a run's collected results into one protobuf message, and that message into bytes. The
 * repository and HEAD's hash are filled in only when there is a source control. Each result with a
 * factory then becomes an entry: a key that says which linter and path it belongs to, and a value
 * with its known inputs, tool result and lint action. Serializing goes through the same builder,
 * so both forms carry the same content.
 */
#include "torvy/cli/lint/runner/hold_the_line_upstream.h"

#include <chrono>
#include <utility>

#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/lint_results.h"
#include "torvy/cli/source_control/source_control.h"
#include "torvy/repo/proto/v1/repo.pb.h"

namespace torvy::cli::lint {

namespace {

using Message = proto::v1::HoldTheLineUpstream;

}  // namespace

std::unique_ptr<proto::v1::HoldTheLineUpstream> MakeHoldTheLineUpstream(
    const std::shared_ptr<source_control::SourceControl>& source_control,
    const CollectedResults& results) {
  auto message = std::make_unique<Message>();
  if (source_control != nullptr) {
    const source_control::RepoConfig config = source_control->GetRepoConfig();
    repo::proto::v1::Repo* repo = message->mutable_repo();
    repo->set_host(config.host);
    repo->set_owner(config.owner);
    repo->set_name(config.name);
    // Without a HEAD commit the hash stays unset, while the repository identity is still recorded.
    if (std::unique_ptr<source_control::Commit> head =
            source_control->GetHeadCommit()) {
      message->set_commit_hash(head->GetSha());
    }
  }
  // Taken once, so all entries of a record carry the same time.
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  for (const auto& [query, result] : results) {
    // Nothing to restore from an entry without a factory.
    if (result.factory == nullptr) continue;
    Message::QueryKeyedResultFactoriesEntry* entry = message->add_entry();
    Message::LinterQueryResult* key = entry->mutable_key();
    // The program's own findings have no linter command.
    key->set_tool_name(query.linter != nullptr ? query.linter->name()
                                               : "torvy");
    key->set_command_name(query.linter != nullptr ? query.linter->command_name()
                                                  : "unspecified");
    key->set_path(query.path.string());
    key->set_num_files(query.num_files);
    key->set_linter_applies_state(query.linter_applies_state);
    key->set_file_group_name(query.file_group_name);

    Message::FactoryCacheLintResult* value = entry->mutable_value();
    // Types are stored shifted by one, which keeps 0 free: the first type is written as 1, and a
    // reader has to subtract 1 again.
    for (const auto& [path, type] : result.known_inputs) {
      (*value->mutable_known_inputs())[path.string()] =
          static_cast<Message::LinterInputType>(static_cast<int>(type) + 1);
    }
    proto::v1::CheckToolResult* tool_result = value->mutable_tool_result();
    *tool_result = result.factory->Serialize();
    // The division turns microseconds into milliseconds and drops the remainder, so 1999 is stored
    // as 1.
    tool_result->set_action_duration_ms(result.factory->base().duration / 1000);
    tool_result->set_timestamp(now);
    proto::v1::LintAction* action = value->mutable_lint_action();
    LintActionToProto(result.action, *action);
    // These two must follow LintActionToProto(), which fills the action from the original run,
    // where the cache hit may have been of another kind.
    action->set_cache_hit(proto::v1::CACHE_HIT_HTL_UPSTREAM);
    action->set_upstream(true);
  }
  return message;
}

std::string SerializeHoldTheLineUpstream(
    const std::shared_ptr<source_control::SourceControl>& source_control,
    const CollectedResults& results) {
  const std::unique_ptr<Message> message =
      MakeHoldTheLineUpstream(source_control, results);
  std::string bytes;
  if (!message->SerializeToString(&bytes)) {
    throw std::runtime_error(
        "Failed to serialize the hold-the-line upstream record");
  }
  return bytes;
}

}  // namespace torvy::cli::lint
