#include "torvy/cli/lint/cache/cache.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <system_error>
#include <typeinfo>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_failure.h"
#include "torvy/cli/lint/context/lint_sandbox.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_health.h"
#include "torvy/cli/lint/context/result_restore.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/missing_tool.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;
using Cache = LintResultsFactoryCache;

namespace {

constexpr uint64_t kMaxKeysPerBucket = 16;

// A stored entry is whole only when it parses, holds a result and carries
// its timestamp: the timestamp is its last field, so an entry cut at any
// byte misses it or fails to parse.
std::optional<proto::v1::CheckToolResult> ParseEntry(const std::string& bytes) {
  proto::v1::CheckToolResult stored;
  if (!stored.ParseFromString(bytes)) return std::nullopt;
  if (stored.result_case() == proto::v1::CheckToolResult::RESULT_NOT_SET) {
    return std::nullopt;
  }
  if (stored.timestamp() == 0) return std::nullopt;
  return stored;
}

// Adds every file the diagnostics name, so an edit of any of them is seen.
// A name that is no file (cppcheck's "nofile", say) is no input: it would
// discard every result that carries it.
void AddDiagnosticInputs(const LintResultsFactory& factory,
                         const base::AbsolutePath& base_dir,
                         KnownInputs& inputs) {
  const auto* diagnostics =
      dynamic_cast<const DiagnosticsLintResults::Factory*>(&factory);
  if (diagnostics == nullptr) return;
  auto add = [&](const DiagnosticPath& path) {
    if (path.outside_repository || path.path.string() == ".") return;
    if (inputs.contains(path.path)) return;
    struct stat info {};
    if (::lstat((base_dir / path.path).string().c_str(), &info) != 0) return;
    inputs.try_emplace(path.path, LinterInputType::kInferredFromDiagnostic);
  };
  for (const Diagnostic& diagnostic : diagnostics->diagnostics()) {
    add(diagnostic.file_path);
    for (const Range& range : diagnostic.affected_ranges) add(range.file_path);
    for (const Autofix& fix : diagnostic.autofix_options) {
      for (const Replacement& edit : fix.replacements) add(edit.file_path);
    }
  }
}

// The first of the result's target and other inputs that is gone or was
// written after `started`.
std::optional<Cache::Discard> CheckUnchanged(const Cache::LintResult& result,
                                             const base::AbsolutePath& base_dir,
                                             fs::file_time_type started,
                                             const std::string& linter_name,
                                             const std::string& label) {
  // Plain stat on one reused buffer: this runs for every input of every
  // result, cache hits included.
  std::string full = base_dir.string();
  if (full.empty() || full.back() != '/') full.push_back('/');
  const size_t prefix = full.size();
  auto check =
      [&](const base::RelativePath& path) -> std::optional<Cache::Discard> {
    full.resize(prefix);
    full += path.string();
    struct stat info {};
    if (::stat(full.c_str(), &info) != 0) {
      const std::error_code error(errno, std::generic_category());
      spdlog::error("{} Unable to read last_write_time on {}: {}", label,
                    path.string(), error.message());
      return Cache::Discard{path.string(), linter_name,
                            DiscardReason::kNotFound};
    }
    const auto written =
        std::chrono::file_clock::from_sys(std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) +
                std::chrono::nanoseconds(info.st_mtim.tv_nsec))));
    if (written > started) {
      return Cache::Discard{path.string(), linter_name,
                            DiscardReason::kModified};
    }
    return std::nullopt;
  };
  if (auto discard = check(result.target.path)) return discard;
  for (const auto& [path, type] : result.known_inputs) {
    if (path == result.target.path) continue;
    if (auto discard = check(path)) return discard;
  }
  return std::nullopt;
}

// A run of several file groups labels its findings with the group of its
// first target: each target's result carries its own.
void TakeTargetGroup(Cache::LintResult& lint_result) {
  const auto* diagnostics =
      dynamic_cast<const DiagnosticsLintResults::Factory*>(
          lint_result.factory.get());
  const std::string& group = lint_result.target.file_group_name;
  if (diagnostics == nullptr || diagnostics->file_group_name() == group) return;
  lint_result.factory = std::make_shared<DiagnosticsLintResults::Factory>(
      DiagnosticsLintResults::Factory::Restored{}, diagnostics->base(), group,
      diagnostics->diagnostics());
}

Cache::Result BuildResult(Cache::LintResult lint_result,
                          const base::AbsolutePath& base_dir,
                          const std::string& label) {
  TakeTargetGroup(lint_result);
  if (lint_result.factory) {
    AddDiagnosticInputs(*lint_result.factory, base_dir,
                        lint_result.known_inputs);
  }
  std::optional<Cache::Discard> discard =
      CheckUnchanged(lint_result, base_dir, lint_result.started,
                     lint_result.action.linter, label);
  const bool upstream = lint_result.action.upstream;
  return Cache::Result{std::move(lint_result), std::move(discard), upstream};
}

int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string TargetCount(size_t count) {
  return count == 1 ? "1 target" : fmt::format("{} targets", count);
}

// The fields a run records on the chunk's action, copied to each target's.
void TakeRunFields(const LintAction& run, LintAction& target) {
  target.cache_hit = run.cache_hit;
  target.action_duration = run.action_duration;
  target.cache_expiration = run.cache_expiration;
  target.report = run.report;
  target.batch = run.batch;
}

// The failure of a run as it is kept under its target's key, when it is one
// that says something about the target: the tool's own error exit, whose
// cause is a plain message. Anything else (a time-out, a signal, a missing
// program, a sandbox or a runtime that failed) is never kept.
std::optional<proto::v1::CheckToolResult> KeptEntry(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    bool missing = false;
    IsMissingToolError(e, missing);
    if (missing) return std::nullopt;
    const auto* run = base::FirstOfType<LintActionException>(e);
    if (run == nullptr || !run->failed_by_exit_code()) return std::nullopt;
    const auto* nested = dynamic_cast<const std::nested_exception*>(run);
    if (nested == nullptr || nested->nested_ptr() == nullptr) {
      return std::nullopt;
    }
    try {
      nested->rethrow_nested();
    } catch (const std::exception& cause) {
      if (typeid(cause) != typeid(base::ExternalException)) return std::nullopt;
      proto::v1::CheckToolResult stored;
      proto::v1::FailedResult& failed = *stored.mutable_failed_result();
      failed.set_message(cause.what());
      failed.set_record(run->record());
      failed.set_tool_output(run->tool_output());
      stored.set_timestamp(NowSeconds());
      return stored;
    } catch (...) {
    }
  } catch (...) {
  }
  return std::nullopt;
}

// Keeps `error` under `key` when KeptEntry takes it; a store that fails
// only costs the next check a run.
void KeepFailure(std::exception_ptr error, const base::DiskLru::Key& key,
                 base::DiskLru& disk_lru, const std::string& label) {
  const std::optional<proto::v1::CheckToolResult> stored = KeptEntry(error);
  if (!stored) return;
  std::string bytes;
  if (!stored->SerializeToString(&bytes)) return;
  try {
    disk_lru.Insert(key, bytes);
    spdlog::debug("{} failure kept in the cache", label);
  } catch (const std::exception& e) {
    spdlog::warn("{} could not keep its failure: {}", label, e.what());
  }
}

// Throws the failure `stored` keeps for the target of `result`, as its run
// threw it: within a batch as a refused batch, so the target is taken on its
// own; a target changed since as a discard. Returns when the failure
// expired.
void ReplayKeptFailure(const Linter& linter,
                       const proto::v1::CheckToolResult& stored,
                       const Cache::LintResult& result, bool batch,
                       const base::AbsolutePath& base_dir,
                       const std::string& label) {
  const int64_t now_us =
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::exception_ptr failure = KeptFailure(linter, stored, now_us);
  if (failure == nullptr) return;
  if (batch) throw BatchFailureException();
  if (std::optional<Cache::Discard> discard = CheckUnchanged(
          result, base_dir, result.started, linter.name(), label)) {
    throw DiscardError(discard->file_path, discard->reason);
  }
  spdlog::info("{} failed before on the same input, not running linter", label);
  std::rethrow_exception(failure);
}

}  // namespace

LintResultsFactoryCache::LintResultsFactoryCache(base::AbsolutePath results_dir,
                                                 Hooks hooks)
    : disk_lru_(results_dir.path(), kMaxKeysPerBucket),
      hooks_(std::move(hooks)) {}

std::vector<Cache::Result> LintResultsFactoryCache::Lint(
    ExecutionContext& context, const MakeIncludeScanResult& scan,
    LintAction action, std::shared_ptr<LintResultConsumer> consumer,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation) {
  const MakeBucketsResult& bucket = scan.bucket_result;
  PRECONDITION(scan.include_tasks.size() == bucket.targets.size());
  const Linter& linter = *bucket.linter;
  const SessionContext& session = *context.session_;
  const base::AbsolutePath base_dir = bucket.upstream && session.upstream_info_
                                          ? session.upstream_info_->shadow_root
                                          : session.root_;
  const std::string label = FormatLintActionLabel(action);

  // The earliest of the call's start and the scans' starts, so a file
  // edited after its hash was taken is caught, not stored under the old key.
  fs::file_time_type started = fs::file_time_type::clock::now();
  std::vector<const IncludeScanResult*> scans;
  scans.reserve(bucket.targets.size());
  for (const auto& task : scan.include_tasks) {
    const IncludeScanResult& result =
        base::Output<IncludeScanResult>(task).value();
    if (result.scanned_at != fs::file_time_type{} &&
        result.scanned_at < started) {
      started = result.scanned_at;
    }
    scans.push_back(&result);
  }

  struct Pending {
    LintResult result;
    base::DiskLru::Key key;
    std::promise<Shared> promise;
    bool settled = false;
  };
  struct Waiting {
    LintResult result;
    std::shared_future<Shared> future;
  };
  // A target whose key an earlier target of this call holds.
  struct Duplicate {
    LintResult result;
    size_t owner;
  };

  std::vector<Result> ret;
  std::vector<Waiting> waiting;
  std::vector<Pending> pending;
  std::vector<Duplicate> duplicates;
  // A target missing from the store, before its key is claimed or waited on.
  struct Claim {
    LintResult result;
    base::DiskLru::Key key;
    const BucketTarget* target;
    const IncludeScanResult* inputs;
    // The earlier target of this call with the same key.
    std::optional<size_t> first_of;
    std::optional<size_t> pending;
    std::shared_future<Shared> future;
  };
  std::vector<Claim> later;
  std::vector<LintResult> uncached;
  // With the known inputs the sandbox must show.
  std::vector<std::pair<const BucketTarget*, const KnownInputs*>> run_list;
  // A target whose headers are unknown needs the whole tree.
  bool whole_tree = false;
  absl::flat_hash_map<base::DiskLru::Key, size_t> own_keys;
  pending.reserve(bucket.targets.size());

  // Settles every claimed key and releases it on every way out, so that no
  // waiter is left on an abandoned key. The keys go first: a waiter woken by
  // a failure finds them free when it claims them again.
  auto release = [&](std::exception_ptr error) {
    {
      std::lock_guard lock(in_progress_mutex_);
      for (const Pending& entry : pending) in_progress_.erase(entry.key);
    }
    for (Pending& entry : pending) {
      if (!entry.settled && error) {
        entry.promise.set_exception(error);
        entry.settled = true;
      }
    }
  };

  // Each target's own action, without copying the chunk's paths each time.
  LintAction target_action = action;
  target_action.paths.clear();
  // Why a run this call waited for gave no result for its target, if one
  // did not: the target is linted again.
  const char* lint_again = nullptr;
  size_t unkeyed_count = 0;
  size_t missing_count = 0;
  size_t waiting_count = 0;
  try {
    for (size_t i = 0; i < bucket.targets.size(); ++i) {
      const BucketTarget& target = bucket.targets[i];
      const IncludeScanResult& inputs = *scans[i];
      LintResult result{inputs.known_inputs, nullptr, started, target_action,
                        target.query};
      result.action.paths.push_back(target.query.path);
      result.action.file_group_name = target.query.file_group_name;
      result.reads_repository =
          inputs.reads_repository || linter.command().reads_repository;
      result.outside_inputs = inputs.outside_inputs;
      if (!inputs.has_cache_key) {
        ++unkeyed_count;
        whole_tree =
            whole_tree || inputs.headers_unknown || inputs.reads_repository;
        uncached.push_back(std::move(result));
        run_list.emplace_back(&target, &inputs.known_inputs);
        continue;
      }
      const base::DiskLru::Key key{inputs.command_hash, inputs.inputs_hash};
      if (std::optional<std::string> bytes = disk_lru_.Get(key)) {
        std::shared_ptr<const LintResultsFactory> factory;
        if (std::optional<proto::v1::CheckToolResult> stored =
                ParseEntry(*bytes)) {
          if (stored->has_failed_result()) {
            ReplayKeptFailure(linter, *stored, result, action.batch, base_dir,
                              label);
            // Expired: the target runs again.
          } else {
            factory = Deserialize(linter, base_dir, target.query.path,
                                  target.query.file_group_name, *stored);
          }
        }
        if (factory) {
          result.factory = factory;
          result.action.cache_hit = CacheHit::kLocal;
          result.action.action_duration = factory->base().duration;
          result.action.cache_expiration = MicrosecondTime(
              std::chrono::microseconds(factory->base().expires_at));
          result.kept_in_cache = true;
          ret.push_back(BuildResult(std::move(result), base_dir, label));
          // One line per hit would be most of a warm check's log writes.
          spdlog::debug("{} already cached, not running linter", label);
          continue;
        }
        spdlog::info("Unable to deserialize {}, removing from cache", label);
        disk_lru_.Remove(key);
      }
      if (auto own = own_keys.find(key); own != own_keys.end()) {
        later.push_back(
            {std::move(result), key, &target, &inputs, own->second});
        continue;
      }
      own_keys.emplace(key, later.size());
      later.push_back({std::move(result), key, &target, &inputs, std::nullopt});
    }

    // Every key of the bucket is claimed under one lock: two calls over the
    // same targets (the work tree and an equal upstream tree) never split
    // them, each running the linter on a part.
    {
      std::lock_guard lock(in_progress_mutex_);
      for (Claim& claim : later) {
        if (claim.first_of) {
          const Claim& first = later[*claim.first_of];
          claim.pending = first.pending;
          claim.future = first.future;
          continue;
        }
        if (auto it = in_progress_.find(claim.key); it != in_progress_.end()) {
          claim.future = it->second;
          continue;
        }
        claim.pending = pending.size();
        Pending& entry = pending.emplace_back(Pending{
            std::move(claim.result), claim.key, std::promise<Shared>(), false});
        in_progress_.emplace(claim.key, entry.promise.get_future().share());
      }
    }
    for (Claim& claim : later) {
      if (claim.pending) {
        if (claim.first_of) {
          duplicates.push_back({std::move(claim.result), *claim.pending});
          continue;
        }
        whole_tree = whole_tree || claim.inputs->reads_repository;
        ++missing_count;
        run_list.emplace_back(claim.target, &claim.inputs->known_inputs);
      } else {
        if (!claim.first_of) ++waiting_count;
        waiting.push_back({std::move(claim.result), claim.future});
      }
      if (hooks_.on_claim && !claim.first_of)
        hooks_.on_claim(claim.target->query);
    }

    // One line per call, not per target: each line locks the shared log
    // file, which a cold run would otherwise do for every target.
    if (unkeyed_count != 0) {
      spdlog::info("{}: {} not cacheable, running linter", label,
                   TargetCount(unkeyed_count));
    }
    if (missing_count != 0) {
      spdlog::info("{}: {} cacheable, but not found, running linter", label,
                   TargetCount(missing_count));
    }
    if (waiting_count != 0) {
      spdlog::info("{}: {} already in progress, waiting", label,
                   TargetCount(waiting_count));
    }

    action.paths.clear();
    for (const auto& [target, inputs] : run_list) {
      action.paths.emplace_back(target->path_in_run_from);
    }
    if (linter.command().run_from.kind == RunFromKind::kCompileCommand &&
        run_list.size() == 1) {
      spdlog::debug("Modifying run_from for {}: {}", linter.name(),
                    run_list[0].first->query.path.string());
      const RunFromResult moved =
          ComputeRunFrom(session.root_, run_list[0].first->query, context);
      action.directory = moved.run_from;
      action.paths = {moved.target};
    }

    LintResultsMap results;
    if (!action.paths.empty()) {
      std::vector<const KnownInputs*> run_inputs;
      run_inputs.reserve(run_list.size());
      for (const auto& [target, inputs] : run_list)
        run_inputs.push_back(inputs);
      const Sandbox sandbox = PrepareSandbox(
          linter, action, base_dir, run_inputs,
          SandboxContext{.paths = context.app_->paths.get(),
                         // A kept snapshot is for a user who asked for details,
                         // never left behind by the file monitor.
                         .keep_snapshot = session.options_.verbose &&
                                          !session.options_.monitor,
                         .whole_tree = whole_tree});
      results = linter.Lint(context, base_dir, sandbox.run_root, base_dir,
                            action, cancellation);
    }

    // Every lookup first: a missing target fails the whole call before any
    // waiter is handed a value.
    std::vector<std::shared_ptr<const LintResultsFactory>> factories;
    factories.reserve(pending.size());
    for (const Pending& entry : pending) {
      factories.push_back(results.at(entry.result.target.path));
    }
    std::vector<Result> fresh;
    fresh.reserve(pending.size() + duplicates.size());
    for (size_t i = 0; i < pending.size(); ++i) {
      Pending& entry = pending[i];
      LintResult result = entry.result;
      result.factory = factories[i];
      TakeRunFields(action, result.action);
      Result built = BuildResult(std::move(result), base_dir, label);
      // A discarded result describes content that is no longer there: its
      // waiters learn so, and it is never stored under the old key. They get
      // the result once it is stored, so that they know it is kept (a check
      // that waited on the file monitor's lint may keep its run as a memo);
      // also when storing fails, which fails this call alone.
      const auto hand_over = [&entry, &built] {
        entry.promise.set_value(Shared{built.lint_result.factory, built.discard,
                                       built.lint_result.kept_in_cache});
        entry.settled = true;
      };
      const auto& factory = built.lint_result.factory;
      if (!built.discard && factory && !factory->SkipCache()) {
        proto::v1::CheckToolResult stored = factory->Serialize();
        stored.set_action_duration_ms(factory->base().duration / 1000);
        stored.set_timestamp(NowSeconds());
        std::string bytes;
        if (stored.SerializeToString(&bytes)) {
          try {
            disk_lru_.Insert(entry.key, bytes);
          } catch (...) {
            hand_over();
            throw;
          }
          built.lint_result.kept_in_cache = true;
          spdlog::debug("{} cache entry populated", label);
        }
      }
      hand_over();
      fresh.push_back(std::move(built));
    }
    for (Duplicate& duplicate : duplicates) {
      const Result& owner = fresh[duplicate.owner];
      duplicate.result.factory = owner.lint_result.factory;
      TakeRunFields(action, duplicate.result.action);
      Result built = BuildResult(std::move(duplicate.result), base_dir, label);
      if (!built.discard) built.discard = owner.discard;
      built.lint_result.kept_in_cache = owner.lint_result.kept_in_cache;
      fresh.push_back(std::move(built));
    }
    std::vector<Result> unkeyed;
    for (LintResult& result : uncached) {
      result.factory = results.at(result.target.path);
      TakeRunFields(action, result.action);
      unkeyed.push_back(BuildResult(std::move(result), base_dir, label));
    }
    release(nullptr);

    // Only now, with every key of this call settled, wait for others.
    for (Waiting& entry : waiting) {
      Shared shared;
      try {
        shared = entry.future.get();
      } catch (const LintCancellationException&) {
        // The run that held the key was stopped by its own session (the file
        // monitor stops a lint that a newer save supersedes), not by this
        // call's: the work is still wanted.
        lint_again = "was stopped by another session";
        continue;
      } catch (const BatchFailureException&) {
        // The linter refused that run as a batch, which tells nothing of
        // this target alone; passed on, it would leave the target with
        // neither a result nor a failure.
        lint_again = "waited on a batch the linter refused";
        continue;
      }
      entry.result.factory = shared.factory;
      Result built = BuildResult(std::move(entry.result), base_dir, label);
      if (!built.discard) built.discard = shared.discard;
      built.lint_result.kept_in_cache = shared.kept_in_cache;
      ret.push_back(std::move(built));
    }
    for (Result& result : fresh) ret.push_back(std::move(result));
    for (Result& result : unkeyed) ret.push_back(std::move(result));
  } catch (const DiscardError&) {
    release(std::current_exception());
    throw;
  } catch (const LintCancellationException&) {
    release(std::current_exception());
    throw;
  } catch (const BatchFailureException&) {
    release(std::current_exception());
    throw;
  } catch (const std::exception&) {
    const std::exception_ptr error = std::current_exception();
    release(error);
    for (const Pending& entry : pending) {
      if (std::optional<Discard> discard = CheckUnchanged(
              entry.result, base_dir, started, linter.name(), label)) {
        throw DiscardError(discard->file_path, discard->reason);
      }
    }
    // A run of only some of a batch's targets (the others were stored or
    // linted elsewhere) failed: the failure is theirs alone, and the others'
    // results stand. Each target is then taken on its own, as a refused
    // batch is, so a stored result comes back as a hit.
    if (action.batch && run_list.size() < bucket.targets.size()) {
      spdlog::debug("{}: run of {} of {} failed, taking each on its own", label,
                    TargetCount(run_list.size()), bucket.targets.size());
      throw BatchFailureException();
    }
    // The file's own run failed by the tool's verdict on it: the same key
    // fails the same way, so the failure is its result until it changes.
    if (!action.batch && pending.size() == 1 && uncached.empty() &&
        duplicates.empty()) {
      KeepFailure(error, pending.front().key, disk_lru_, label);
    }
    HandleLintFailure(linter, session.environment_,
                      PreparationTimeoutMs(&session), error, cancellation);
  }

  if (lint_again != nullptr) {
    // This call's own results are stored by now and come back as hits; a
    // cancellation of this call stops the new run of the rest.
    spdlog::info("{} {}, linting again", label, lint_again);
    for (const BucketTarget& target : bucket.targets) {
      target_action.paths.push_back(target.path_in_run_from);
    }
    return Lint(context, scan, std::move(target_action), std::move(consumer),
                std::move(cancellation));
  }
  POSTCONDITION(ret.size() == bucket.targets.size());
  if (consumer) consumer->Consume(ret);
  return ret;
}

}  // namespace torvy::cli::lint
