// The task graph of a lint run: scan tasks per target, lint tasks per chunk
// with their single-target fallbacks, and the aggregate of every result.
#include <absl/hash/hash.h>
#include <fmt/format.h>

#include <system_error>

#include "torvy/base/blake3.h"
#include "torvy/base/download/field_hasher.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/lint/cache.h"
#include "torvy/cli/lint/cancellation.h"
#include "torvy/cli/lint/execution_context.h"
#include "torvy/cli/lint/lint_exceptions.h"
#include "torvy/cli/lint/linter.h"
#include "torvy/cli/lint/session_context.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;
using Cache = LintResultsFactoryCache;

namespace {

// Scan, batch and fallback tasks alike carry this type; the aggregate is the one task made with
// kJobTypePrepare.
constexpr int32_t kJobTypeCheckFile = 1;
constexpr int32_t kJobTypePrepare = 2;

// Third part of a task's status key. A linter with fewer than two commands needs no command name
// to tell its tasks apart, so it yields "upstream" or nothing; with two or more, a command "check"
// gives "check" for the working tree and "check/upstream" for the upstream run, which keeps both
// runs of one job under separate keys.
std::optional<std::string> SubTask(const Linter& linter, bool upstream) {
  if (linter.definition().commands.size() < 2) {
    return upstream ? std::optional<std::string>("upstream") : std::nullopt;
  }
  return linter.command_name() + (upstream ? "/upstream" : "");
}

uint64_t Priority(SessionType type) {
  switch (type) {
    case SessionType::kCli:
      return 0;
    case SessionType::kCi:
      return 1;
    case SessionType::kLsp:
      return 2;
    case SessionType::kMonitor:
      return 3;
    // Session types not listed share 4, the largest number given out here.
    default:
      return 4;
  }
}

TorvyVerb VerbOf(const Linter& linter) {
  return linter.command().kind == CommandKind::kFormat ? TorvyVerb::kFmt
                                                       : TorvyVerb::kCheck;
}

// Identifies which command runs on which path and reads no file content; InputsHash covers the
// content. The digest is cut to 16 bytes.
base::ContentHash CommandHash(const Linter& linter,
                              const base::RelativePath& path) {
  base::Blake3 hasher;
  hasher.Update(linter.name());
  hasher.Update(linter.command_name());
  const auto verb = static_cast<uint32_t>(VerbOf(linter));
  // Written out low byte first, so the hash doesn't depend on the byte order of the host: a verb
  // of value 1 goes in as 01 00 00 00.
  const uint8_t verb_bytes[4] = {
      static_cast<uint8_t>(verb), static_cast<uint8_t>(verb >> 8),
      static_cast<uint8_t>(verb >> 16), static_cast<uint8_t>(verb >> 24)};
  hasher.Update(verb_bytes, sizeof verb_bytes);
  hasher.Update(path.string());
  std::array<uint8_t, 16> bytes;
  hasher.Finalize(bytes.data(), bytes.size());
  return base::ContentHash::Of(bytes);
}

// Everything that decides the target's result: the linter's settings and
// versions, the target's own content and that of its other inputs.
base::ContentHash InputsHash(const Linter& linter, const base::AbsolutePath& root,
                             const base::RelativePath& path,
                             const KnownInputs& inputs) {
  base::FieldHasher hasher;
  HashLinterSettings(linter, RunInputs{}, hasher);
  std::error_code error;
  // With an error_code this overload returns false instead of throwing, so a path that is missing
  // or can't be examined takes the else branch as well.
  if (fs::is_regular_file((root / path).path(), error)) {
    // The leading 1 or 0 keeps a file and a directory of the same name from hashing alike.
    hasher.U8(1);
    hasher.String(path.string());
    // Takes the first 32 hex digits, which stand for 128 bits of the file's digest.
    hasher.Raw(base::Blake3HexOfFile((root / path).path().string()).data(), 32);
  } else {
    // A directory is keyed by its name; its files come in as inputs.
    hasher.U8(0);
    hasher.String(path.string());
  }
  HashKnownInputs(root, inputs, hasher);
  return base::ContentHash::Of(hasher.Finish16());
}

bool Cacheable(const Linter& linter) { return linter.command().cache_results; }

// An upstream run reads from the shadow checkout. Without upstream info, even an upstream chunk
// falls back to the session's own root.
base::AbsolutePath RootOf(const SessionContext& session, bool upstream) {
  return upstream && session.upstream_info_ ? session.upstream_info_->shadow_root
                                            : session.root_;
}

// The display text and status paths of an action.
std::vector<std::string> JoinedPaths(const LintAction& action) {
  std::vector<std::string> paths;
  for (const base::RelativePath& path : action.paths) {
    paths.push_back((action.directory / path).string());
  }
  return paths;
}

// Number that tells one action's tasks from another's in the status key. The origin is part of it,
// so a monitor run and an on-demand run of the same files get different jobs. absl::HashOf doesn't
// promise equal values across processes, so the result must not be stored and compared in a later
// run.
std::string JobOf(const LintAction& action) {
  std::vector<std::string> paths;
  for (const base::RelativePath& path : action.paths) {
    paths.push_back(path.string());
  }
  const uint64_t hash = absl::HashOf(
      action.origin == ActionOrigin::kMonitor, action.linter, action.command,
      action.upstream, action.file_group_name, paths, paths.size(),
      action.directory.string());
  return std::to_string(hash);
}

void ConnectCanceller(Canceller* canceller, const Linter& linter,
                      const Cache::MakeBucketsResult& chunk,
                      const std::shared_ptr<base::TaskContextBase>& task) {
  if (canceller == nullptr || !task) return;
  // The canceller holds a weak reference, so registering a task doesn't prolong its life; once the
  // task is gone, the callback does nothing.
  std::weak_ptr<base::TaskContextBase> weak = task;
  auto cancel = [weak] {
    if (auto task = weak.lock()) task->Cancel();
  };
  // A task is tied to a single query only when its chunk has exactly one target and isn't a
  // cacheable upstream run. A chunk of three targets registers for all, and so does an empty one,
  // which keeps targets[0] below within bounds.
  if ((Cacheable(linter) && chunk.upstream) || chunk.targets.size() != 1) {
    canceller->RegisterForAll(cancel);
  } else {
    canceller->Register(chunk.targets[0].query, cancel);
  }
}

}  // namespace

Cache::MakeIncludeScanResult LintResultsFactoryCache::MakeIncludeScan(
    const std::shared_ptr<ExecutionContext>& context,
    const MakeBucketsResult& chunk,
    const std::shared_ptr<Canceller>& canceller) {
  MakeIncludeScanResult result{chunk, {}, {}};
  const Linter& linter = *chunk.linter;
  const SessionContext& session = *context->session_;
  const base::AbsolutePath root = RootOf(session, chunk.upstream);
  const uint64_t priority = Priority(session.options_.session_type);
  for (const BucketTarget& target : chunk.targets) {
    const base::StatusKey key{linter.name(),
                              "include scanning:" + target.query.path.string(),
                              SubTask(linter, chunk.upstream)};
    // The task holds a bare pointer, so the linter must outlive it. The root and the path are
    // copied into the closure, since both are locals here.
    const Linter* linter_ptr = &linter;
    const base::RelativePath path = target.query.path;
    auto task = context->task_manager_.AddTask(
        base::TaskOptions{
            .key = key,
            .type = kJobTypeCheckFile,
            .report_failure = true,
            .name = fmt::format("{} (config scanning)", path.string()),
            .priority = priority,
        },
        [linter_ptr, root, path]() -> IncludeScanResult {
          IncludeScanResult scan;
          // Before any hashing: see IncludeScanResult::scanned_at.
          scan.scanned_at = fs::file_time_type::clock::now();
          // For a linter that doesn't cache, no file is hashed and the scan carries just its time.
          // The flag is set last, so it is true only when both hashes were computed.
          if (Cacheable(*linter_ptr)) {
            scan.command_hash = CommandHash(*linter_ptr, path);
            scan.inputs_hash =
                InputsHash(*linter_ptr, root, path, scan.known_inputs);
            scan.has_cache_key = true;
          }
          return scan;
        });
    for (const auto& prerequisite : result.prerequisites) {
      prerequisite->AddDependency(task);
    }
    ConnectCanceller(canceller.get(), linter, chunk, task);
    // One task per target, in target order: MakeLint relies on include_tasks[i] belonging to
    // targets[i].
    result.include_tasks.push_back(std::move(task));
  }
  return result;
}

std::vector<std::shared_ptr<base::TaskContextBase>>
LintResultsFactoryCache::MakeLint(
    const std::shared_ptr<ExecutionContext>& context,
    const MakeIncludeScanResult& scan,
    const std::shared_ptr<LintResultConsumer>& consumer,
    const std::shared_ptr<Canceller>& canceller) {
  const MakeBucketsResult& chunk = scan.bucket_result;
  const Linter& linter = *chunk.linter;
  const SessionContext& session = *context->session_;

  LintAction action;
  for (const BucketTarget& target : chunk.targets) {
    action.paths.emplace_back(target.path_in_run_from,
                              linter.command().run_from.kind ==
                                  RunFromKind::kCompileCommand);
  }
  // One path makes a plain run with no fallbacks; two or more make a batch.
  action.batch = action.paths.size() > 1;
  action.directory = chunk.run_from;
  action.linter = linter.name();
  action.command = linter.command_name();
  action.verb = VerbOf(linter);
  action.file_group_name = chunk.file_group_name;
  action.cache_hit = CacheHit::kNone;
  action.origin = session.options_.session_type == SessionType::kMonitor
                      ? ActionOrigin::kMonitor
                      : ActionOrigin::kOnDemand;
  action.upstream = chunk.upstream;
  action.time_limit_ms = linter.definition().run_timeout;

  // Must follow the assignments above, because JobOf reads the origin, command, paths, directory
  // and other fields of the action.
  const std::string job = JobOf(action);
  const std::optional<std::string> subtask = SubTask(linter, chunk.upstream);
  const uint64_t priority = Priority(session.options_.session_type);
  // The batch and its fallbacks share this handler, so cancelling any of them cancels it for the
  // whole chunk.
  auto handler = std::make_shared<base::ProcessCancellationHandler>();
  auto on_cancel = [handler] { handler->Cancel(); };
  // Keeps the cache alive for as long as a task's closure does. The cache must already be owned by
  // a shared_ptr, or shared_from_this throws.
  std::shared_ptr<Cache> self = shared_from_this();

  std::shared_ptr<base::TaskContextBase> batch = context->task_manager_.AddTask(
      base::TaskOptions{
          .key = {linter.name(), job, subtask},
          .type = kJobTypeCheckFile,
          .report_failure = true,
          .name = FormatLintActionPaths(action),
          .paths = JoinedPaths(action),
          .priority = priority,
      },
      [self, context, scan, action, consumer, handler] {
        return self->Lint(*context, scan, action, consumer, handler);
      },
      on_cancel);
  ConnectCanceller(canceller.get(), linter, chunk, batch);
  // The receiver of AddDependency runs first and the argument waits for it, so linting starts
  // after the scans.
  for (const auto& include_task : scan.include_tasks) {
    include_task->AddDependency(batch);
  }

  std::vector<std::shared_ptr<base::TaskContextBase>> tasks{batch};
  if (!action.batch) return tasks;
  // A chunk of three targets thus returns four tasks: the batch, then fallbacks whose keys are the
  // batch's job with 0, 1 or 2 appended.
  for (size_t i = 0; i < chunk.targets.size(); ++i) {
    // Narrows the chunk and its scan to target i, so that Lint can treat the fallback like any
    // one-target run.
    MakeIncludeScanResult single{
        MakeBucketsResult{chunk.linter, chunk.run_from, chunk.file_group_name,
                          chunk.upstream, {chunk.targets[i]}},
        {scan.include_tasks[i]},
        {}};
    LintAction single_action = action;
    single_action.paths = {action.paths[i]};
    single_action.batch = false;
    std::weak_ptr<base::TaskContextBase> weak_batch = batch;
    auto fallback = context->task_manager_.AddTask(
        base::TaskOptions{
            .key = {linter.name(), job + std::to_string(i), subtask},
            .type = kJobTypeCheckFile,
            .always_run = true,
            .report_failure = true,
            .name = FormatLintActionPaths(single_action),
            .paths = {single_action.paths[0].string()},
            .priority = priority,
        },
        [self, context, single, single_action, consumer, handler,
         batch]() -> std::vector<Result> {
          // Only a batch the linter refused is linted again file by file.
          try {
            // An exception_ptr can't be asked for its type, so it is rethrown and sorted by the
            // catch clauses. A batch that succeeded has no error and falls through to the empty
            // result.
            if (std::exception_ptr error = batch->error()) {
              std::rethrow_exception(error);
            }
          } catch (const BatchFailureException&) {
            return self->Lint(*context, single, single_action, consumer,
                              handler);
          } catch (...) {
          }
          return {};
        },
        on_cancel);
    // The fallback reads batch->error(), which is settled only once the batch has finished.
    batch->AddDependency(fallback);
    tasks.push_back(std::move(fallback));
  }
  return tasks;
}

// Joins the results in the order of lint_tasks. Batches and fallbacks don't report a target twice:
// after a successful batch the fallbacks return empty lists, and after a refused one the batch has
// no output and the fallbacks supply the results.
std::shared_ptr<base::TaskContextBase> LintResultsFactoryCache::MakeAggregate(
    const std::shared_ptr<ExecutionContext>& context,
    std::vector<std::shared_ptr<base::TaskContextBase>> lint_tasks) {
  auto aggregate = context->task_manager_.AddTask(
      base::TaskOptions{
          .key = {"torvy", "Aggregating results", std::nullopt},
          .type = kJobTypePrepare,
          .always_run = true,
          .report_failure = true,
          .name = "Aggregating results",
          .weight = 1,
      },
      [lint_tasks, context]() -> std::vector<Result> {
        std::vector<Result> all;
        for (const auto& task : lint_tasks) {
          if (task->skipped()) continue;
          std::optional<std::vector<Result>>& output =
              base::Output<std::vector<Result>>(task);
          // A task that ended without producing a value, such as one that threw, adds nothing.
          if (!output) continue;
          // Output gives a reference to what the task itself holds; moving out of a copy leaves
          // that intact for other readers.
          std::vector<Result> copy = *output;
          for (Result& result : copy) all.push_back(std::move(result));
        }
        return all;
      });
  // The closure above took its own copy of the list, so it is still whole here. With no lint tasks
  // the aggregate waits for nothing and returns an empty list.
  for (const auto& task : lint_tasks) task->AddDependency(aggregate);
  return aggregate;
}

std::shared_ptr<base::TaskContextBase> LintResultsFactoryCache::MakeLintTasks(
    const std::shared_ptr<ExecutionContext>& context,
    const std::vector<LinterQueryResult>& queries,
    std::shared_ptr<LintResultConsumer> consumer,
    std::shared_ptr<Canceller> canceller) {
  std::vector<std::shared_ptr<base::TaskContextBase>> lint_tasks;
  for (const MakeBucketsResult& chunk : MakeBuckets(*context, queries)) {
    // The scan tasks must exist before MakeLint, which makes the lint tasks wait for them and
    // hands them on to Lint.
    const MakeIncludeScanResult scan = MakeIncludeScan(context, chunk, canceller);
    for (auto& task : MakeLint(context, scan, consumer, canceller)) {
      lint_tasks.push_back(std::move(task));
    }
  }
  return MakeAggregate(context, std::move(lint_tasks));
}

}  // namespace torvy::cli::lint
