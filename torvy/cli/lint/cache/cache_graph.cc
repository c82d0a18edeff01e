// The task graph of a lint run: scan tasks per target, lint tasks per chunk
// with their single-target fallbacks, and the aggregate of every result.
#include <absl/hash/hash.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/download/field_hasher.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/cancellation.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/include_scanner.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/linter_hash.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;
using Cache = LintResultsFactoryCache;

namespace {

constexpr int32_t kJobTypeCheckFile = 1;
constexpr int32_t kJobTypePrepare = 2;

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
    default:
      return 4;
  }
}

TorvyVerb VerbOf(const Linter& linter) {
  return linter.command().kind == CommandKind::kFormat ? TorvyVerb::kFmt
                                                       : TorvyVerb::kCheck;
}

base::ContentHash CommandHash(const Linter& linter,
                              const base::RelativePath& path) {
  base::Blake3 hasher;
  hasher.Update(linter.name());
  hasher.Update(linter.command_name());
  const auto verb = static_cast<uint32_t>(VerbOf(linter));
  const uint8_t verb_bytes[4] = {
      static_cast<uint8_t>(verb), static_cast<uint8_t>(verb >> 8),
      static_cast<uint8_t>(verb >> 16), static_cast<uint8_t>(verb >> 24)};
  hasher.Update(verb_bytes, sizeof verb_bytes);
  hasher.Update(path.string());
  std::array<uint8_t, 16> bytes;
  hasher.Finalize(bytes.data(), bytes.size());
  return base::ContentHash::Of(bytes);
}

// Results may be stored and served: the command caches them and the
// session uses the cache.
bool Cacheable(const Linter& linter, const SessionContext& session) {
  return linter.command().cache_results && session.options_.cache_enabled;
}

// A run that reads the repository is keyed on the files of the tree it
// runs in (HashRepositoryInputs): the work tree, or the upstream tree made
// from it. On a snapshot of a commit or of the index its results are
// neither stored nor served.
bool RepositoryKeyable(const SessionContext& session,
                       const ExecutionContext& context, bool upstream) {
  if (context.app_ == nullptr || context.app_->paths == nullptr) return false;
  if (upstream && !session.upstream_info_) return false;
  return session.root_.path() == context.app_->paths->repo_root;
}

bool CacheableIn(const Linter& linter, const SessionContext& session,
                 const ExecutionContext& context, bool upstream) {
  if (!Cacheable(linter, session)) return false;
  return !linter.command().reads_repository ||
         RepositoryKeyable(session, context, upstream);
}

// Whether the run of `target` opens more of the repository than its known
// inputs: the nearest of the command's direct configs, looked for as the
// tool does from the target's directory up, or without one the first of the
// user's settings files there is (`user_configs`), matches the command's
// reads_repository_if_config.
bool ConfigReadsRepository(const LinterCommand& command,
                           const base::AbsolutePath& root,
                           const base::RelativePath& target,
                           const KnownInputs& inputs,
                           const std::vector<std::string>& user_configs,
                           ExecutionContext::SettingsDigest& settings) {
  if (command.reads_repository || command.reads_repository_if_config.empty()) {
    return false;
  }
  const std::optional<base::RelativePath> nearest =
      [&]() -> std::optional<base::RelativePath> {
    fs::path dir = target.path().parent_path();
    while (true) {
      for (const base::RelativePath& name : command.direct_configs) {
        base::RelativePath path(dir / name.path());
        if (inputs.contains(path)) return path;
      }
      if (dir.empty()) break;
      dir = dir.parent_path();
    }
    // A hidden configuration directory's file stands at the root.
    for (const base::RelativePath& name : command.direct_configs) {
      for (const auto& [path, type] : inputs) {
        if (type == LinterInputType::kHiddenConfigIncludeScan &&
            path.path().filename() == name.path()) {
          return path;
        }
      }
    }
    return std::nullopt;
  }();
  std::string file;
  if (nearest) {
    // By the full path: the upstream tree's copy may say otherwise.
    file = (root / *nearest).string();
  } else {
    for (const std::string& path : user_configs) {
      struct stat info {};
      if (::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        file = path;
        break;
      }
    }
    if (file.empty()) return false;
  }
  std::lock_guard lock(settings.configs_mutex);
  auto [it, fresh] = settings.config_matches.try_emplace(file);
  if (fresh) {
    std::string text;
    try {
      text = base::ReadRegularFile(file);
    } catch (const std::exception& e) {
      // The tool cannot read it either.
      spdlog::debug("{} not read: {}", file, e.what());
    }
    it->second =
        RE2::PartialMatch(text, RE2(command.reads_repository_if_config));
  }
  return it->second;
}

// The files a script that may source any file names by an absolute path:
// in a "source" or "." command, or a ShellCheck directive's source=. It errs
// towards more.
std::vector<std::string> AbsoluteSources(const Linter& linter,
                                         const base::AbsolutePath& root,
                                         const base::RelativePath& target) {
  std::vector<std::string> paths;
  if (linter.definition().name != "shellcheck") return paths;
  std::string text;
  try {
    text = base::ReadRegularFile((root / target).string());
  } catch (const std::exception& e) {
    spdlog::debug("{} not read: {}", target.string(), e.what());
    return paths;
  }
  static const RE2* const kSource = new RE2(
      R"re((?:^|[\s;&|(){}`])(?:source|\.)[ \t]+["']?(/[^\s"';&|()<>`]+))re"
      R"re(|#[ \t]*shellcheck[ \t][^\n]*\bsource=(/\S+))re");
  re2::StringPiece rest(text);
  std::string command;
  std::string directive;
  while (RE2::FindAndConsume(&rest, *kSource, &command, &directive)) {
    std::string& path = command.empty() ? directive : command;
    if (!path.empty() &&
        std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
    command.clear();
    directive.clear();
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

// Whether the session's upstream tree is a shadow tree of links alone: it
// holds what the work tree holds, and its keys are the work tree's.
bool UpstreamShowsTheWorkTree(const SessionContext& session) {
  if (!session.upstream_info_) return false;
  const FileChanges& files = session.upstream_info_->files;
  return files.modified.empty() && files.added.empty() &&
         files.deleted.empty() && files.expanded_directories.empty();
}

// A linter's digests of one tree (`shadow_of` for a shadow tree), each
// hashed once in a run. Given `work`, the work tree's digests, which a
// shadow tree of links alone shares: those are taken, not hashed anew.
struct TreeDigests {
  const Linter& linter;
  ExecutionContext& context;
  const base::AbsolutePath& root;
  const base::AbsolutePath* shadow_of;

  const std::array<uint8_t, 16>& Settings(
      ExecutionContext::SettingsDigest& settings,
      ExecutionContext::SettingsDigest* work) const {
    std::call_once(settings.once, [&] {
      if (work != nullptr) {
        const base::AbsolutePath& work_root = context.session_->root_;
        settings.digest =
            TreeDigests{linter, context, work_root, nullptr}.Settings(*work,
                                                                      nullptr);
      } else {
        settings.digest =
            linter.HashSettings(context, shadow_of ? &root : nullptr);
      }
    });
    return settings.digest;
  }

  // The settings digest with every file of the tree.
  const std::array<uint8_t, 16>& Repository(
      ExecutionContext::SettingsDigest& settings,
      ExecutionContext::SettingsDigest* work) const {
    std::call_once(settings.repository_once, [&] {
      if (work != nullptr) {
        const base::AbsolutePath& work_root = context.session_->root_;
        settings.repository_digest =
            TreeDigests{linter, context, work_root, nullptr}.Repository(
                *work, nullptr);
        return;
      }
      base::FieldHasher repository;
      const std::array<uint8_t, 16>& digest = Settings(settings, nullptr);
      repository.Raw(digest.data(), digest.size());
      // A kept run witnesses the work tree by this walk.
      std::shared_ptr<std::vector<WalkedEntry>> entries;
      if (shadow_of == nullptr && context.session_->options_.memo_key) {
        entries = std::make_shared<std::vector<WalkedEntry>>();
      }
      HashRepositoryInputs(linter, root, repository, /*every_file=*/true,
                           shadow_of, entries.get());
      settings.repository_digest = repository.Finish16();
      settings.repository_entries = std::move(entries);
    });
    return settings.repository_digest;
  }
};

// The session's limit on concurrent runs of the linter's command.
std::shared_ptr<base::LimitedResource> ResourceOf(
    const Linter& linter, const SessionContext& session) {
  auto it = session.limited_resources_.find(
      fmt::format("{}/{}", linter.name(), linter.command_name()));
  return it == session.limited_resources_.end() ? nullptr : it->second;
}

base::AbsolutePath RootOf(const SessionContext& session, bool upstream) {
  return upstream && session.upstream_info_
             ? session.upstream_info_->shadow_root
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

std::string JobOf(const LintAction& action) {
  std::vector<std::string> paths;
  for (const base::RelativePath& path : action.paths) {
    paths.push_back(path.string());
  }
  const uint64_t hash =
      absl::HashOf(action.origin == ActionOrigin::kMonitor, action.linter,
                   action.command, action.upstream, action.file_group_name,
                   paths, paths.size(), action.directory.string());
  return std::to_string(hash);
}

std::function<void()> CancelOf(
    const std::shared_ptr<base::TaskContextBase>& task) {
  std::weak_ptr<base::TaskContextBase> weak = task;
  return [weak] {
    if (auto task = weak.lock()) task->Cancel();
  };
}

// Cancelling the file cancels the task, unless the task serves several
// files or a shared upstream result: then only cancelling the run does.
void ConnectCanceller(Canceller* canceller, const Linter& linter,
                      const SessionContext& session,
                      const Cache::MakeBucketsResult& chunk,
                      std::function<void()> cancel) {
  if (canceller == nullptr) return;
  if ((Cacheable(linter, session) && chunk.upstream) ||
      chunk.targets.size() != 1) {
    canceller->RegisterForAll(cancel);
  } else {
    canceller->Register(chunk.targets[0].query, cancel);
  }
}

// The failure and every failure nested in it, innermost last.
std::string CompilerScanFailureText(const std::exception& failure) {
  std::string text = failure.what();
  try {
    std::rethrow_if_nested(failure);
  } catch (const std::exception& inner) {
    text += ": " + CompilerScanFailureText(inner);
  } catch (...) {
  }
  return text;
}

// The results of finished lint tasks, taken rather than copied: only the
// one task that gathers them reads their outputs, and a lint task keeps no
// second copy of its results.
std::vector<Cache::Result> TakeResults(
    const std::vector<std::shared_ptr<base::TaskContextBase>>& tasks) {
  std::vector<Cache::Result> all;
  for (const auto& task : tasks) {
    if (task->skipped()) continue;
    std::optional<std::vector<Cache::Result>>& output =
        base::Output<std::vector<Cache::Result>>(task);
    if (!output) continue;
    for (Cache::Result& result : *output) all.push_back(std::move(result));
    output.reset();
  }
  return all;
}

// The single runs of a refused batch, made once it was refused, and the
// chunk's task that gathers their results.
struct LateSingleRuns {
  std::mutex mutex;
  std::vector<std::shared_ptr<base::TaskContextBase>> runs;
  std::weak_ptr<base::TaskContextBase> gather;
};

// Makes one run per target and starts them; the gathering task waits for
// them. Runs on the refused batch's thread, before the batch ends, so the
// gathering task (which waits for the batch) has not started.
template <typename MakeSingle>
void StartLateSingleRuns(ExecutionContext& context, LateSingleRuns& late,
                         size_t count, const MakeSingle& make_single) {
  std::shared_ptr<base::TaskContextBase> gather = late.gather.lock();
  if (gather == nullptr) return;
  try {
    base::TaskManager manager(context.task_manager_.reporter());
    std::vector<std::shared_ptr<base::TaskContextBase>> runs;
    for (size_t i = 0; i < count; ++i) {
      runs.push_back(make_single(manager, i, nullptr));
      runs.back()->AddDependency(gather);
    }
    {
      std::lock_guard lock(late.mutex);
      late.runs.insert(late.runs.end(), runs.begin(), runs.end());
    }
    context.execute_later_(manager);
  } catch (const std::exception& e) {
    spdlog::warn("Could not lint a refused batch file by file: {}", e.what());
  }
}

}  // namespace

std::vector<size_t> LongestFirst(
    const std::vector<Cache::MakeBucketsResult>& chunks) {
  // A command that reads the repository runs over all its files at once and
  // follows their imports: such a run is the longest of a check, and no
  // other processor can take a part of it. Among the rest a chunk of more
  // targets is expected to take longer.
  auto whole = [&](size_t i) {
    return chunks[i].linter->command().reads_repository &&
           chunks[i].targets.size() > 1;
  };
  // A target taken out of its batch by its contents cannot be split either,
  // and may be the largest file of its kind (a test suite of thousands of
  // lines): started after the batches, it was seen finishing last.
  auto alone = [&](size_t i) {
    const LinterCommand& command = chunks[i].linter->command();
    return command.batch && !command.runs_alone_if_contents.empty() &&
           chunks[i].targets.size() == 1;
  };
  std::vector<size_t> order(chunks.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return std::make_tuple(whole(a), alone(a), chunks[a].targets.size()) >
           std::make_tuple(whole(b), alone(b), chunks[b].targets.size());
  });
  return order;
}

Cache::MakeIncludeScanResult LintResultsFactoryCache::MakeIncludeScan(
    const std::shared_ptr<ExecutionContext>& context,
    const MakeBucketsResult& chunk,
    const std::shared_ptr<Canceller>& canceller) {
  const Linter& linter = *chunk.linter;
  MakeIncludeScanResult result{
      chunk, {}, linter.Collect(context, chunk.run_from)};
  const SessionContext& session = *context->session_;
  const base::AbsolutePath root = RootOf(session, chunk.upstream);
  const uint64_t priority = Priority(session.options_.session_type);
  const bool cacheable = CacheableIn(linter, session, *context, chunk.upstream);
  const bool repository_keyable =
      RepositoryKeyable(session, *context, chunk.upstream);
  const std::shared_ptr<base::LimitedResource> resource =
      ResourceOf(linter, session);
  const std::optional<std::string> subtask = SubTask(linter, chunk.upstream);
  const bool compiler_scan = linter.definition().include_scanner_type ==
                             IncludeScannerType::kCompileCommand;
  const bool preprocessor_scan = linter.definition().include_scanner_type ==
                                 IncludeScannerType::kPreprocessor;
  const Linter* linter_ptr = &linter;
  const std::shared_ptr<ExecutionContext::SettingsDigest> settings =
      context->SettingsDigestOf(linter_ptr, chunk.upstream);
  // An upstream tree that shows the work tree unchanged is keyed by the
  // work tree's digests.
  const std::shared_ptr<ExecutionContext::SettingsDigest> work_settings =
      chunk.upstream && UpstreamShowsTheWorkTree(session)
          ? context->SettingsDigestOf(linter_ptr, false)
          : nullptr;
  // Read where the repository has no settings file for the target.
  const auto user_configs = std::make_shared<const std::vector<std::string>>(
      linter.command().reads_repository_if_config.empty()
          ? std::vector<std::string>()
          : linter.UserConfigFiles(session.environment_));
  // The upstream tree is a shadow tree of the session's root: the same
  // content keys the same on both sides, and one side's result serves the
  // other.
  const std::optional<base::AbsolutePath> shadow_of =
      chunk.upstream ? std::optional<base::AbsolutePath>(session.root_)
                     : std::nullopt;
  // Which targets share a run decides the results of a batch that reads the
  // repository, so its key names them all: a file checked alone is not
  // served the result of a run of every file.
  std::optional<std::array<uint8_t, 16>> companions;
  if (linter.command().reads_repository && linter.command().batch) {
    std::vector<std::string_view> paths;
    paths.reserve(chunk.targets.size());
    for (const BucketTarget& target : chunk.targets) {
      paths.push_back(target.query.path.string());
    }
    std::sort(paths.begin(), paths.end());
    base::FieldHasher hasher;
    hasher.U64(paths.size());
    for (std::string_view path : paths) hasher.String(path);
    companions = hasher.Finish16();
  }
  for (const BucketTarget& target : chunk.targets) {
    const base::RelativePath path = target.query.path;
    const std::string job = "include scanning:" + path.string();

    std::shared_ptr<base::TaskContextBase> include_task;
    if (compiler_scan) {
      include_task = context->task_manager_.AddTask(
          base::TaskOptions{
              .key = {"compile commands", job, subtask},
              .type = kJobTypeCheckFile,
              .report_failure = !chunk.upstream,
              .name = fmt::format("{} (include scanning)", path.string()),
          },
          [linter_ptr, root, path, context]() -> CompilerIncludes {
            CompilerIncludes found;
            try {
              context->compile_commands_include_scanner_->Scan(
                  found.inputs, linter_ptr->command(), root, path.string(),
                  IncludeScanContextOf(*context));
            } catch (const LintCancellationException&) {
              throw;
            } catch (const std::exception& e) {
              // The linter is still run, as it would be by hand: it says
              // itself what it makes of a file without a compile command or
              // with a header the build has not generated yet.
              found.inputs.clear();
              found.listed = false;
              spdlog::info("Headers of {} unknown, not caching it: {}",
                           path.string(), CompilerScanFailureText(e));
            }
            return found;
          });
      for (const auto& prerequisite : result.prerequisites) {
        prerequisite->AddDependency(include_task);
      }
    }

    auto task = context->task_manager_.AddTask(
        base::TaskOptions{
            .key = {linter.name(), job, subtask},
            .type = kJobTypeCheckFile,
            .report_failure = true,
            .name = fmt::format("{} (config scanning)", path.string()),
            .priority = priority,
            .resource = resource,
        },
        [linter_ptr, root, path, context, include_task, cacheable,
         repository_keyable, settings, work_settings, companions, shadow_of,
         preprocessor_scan, user_configs]() -> IncludeScanResult {
          IncludeScanResult scan;
          // Before any hashing: see IncludeScanResult::scanned_at.
          scan.scanned_at = fs::file_time_type::clock::now();
          if (include_task) {
            CompilerIncludes& found =
                base::Output<CompilerIncludes>(include_task).value();
            scan.known_inputs = found.inputs;
            scan.headers_unknown = !found.listed;
          }
          BasicIncludeScan(scan.known_inputs, linter_ptr->command(), root,
                           path.string(), *context->app_->paths,
                           &context->config_probes_);
          scan.reads_repository = ConfigReadsRepository(
              linter_ptr->command(), root, path, scan.known_inputs,
              *user_configs, *settings);
          // An include named by a macro could be any file: the run then
          // sees the whole tree and is keyed on it.
          if (preprocessor_scan &&
              !PreprocessorIncludeScan(scan.known_inputs, root, path.string(),
                                       &context->config_probes_)) {
            scan.reads_repository = true;
          }
          if (scan.reads_repository) {
            scan.outside_inputs = AbsoluteSources(*linter_ptr, root, path);
          }
          if (cacheable && !scan.headers_unknown &&
              (!scan.reads_repository || repository_keyable)) {
            scan.command_hash = CommandHash(*linter_ptr, path);
            // Once per linter in the run: its settings are the same for all
            // its chunks.
            const TreeDigests digests{*linter_ptr, *context, root,
                                      shadow_of ? &*shadow_of : nullptr};
            std::array<uint8_t, 16> digest =
                digests.Settings(*settings, work_settings.get());
            if (scan.reads_repository) {
              digest = digests.Repository(*settings, work_settings.get());
            }
            base::FieldHasher hasher;
            linter_ptr->HashTargetInputs(*context, root, hasher, path,
                                         scan.known_inputs, digest);
            if (scan.reads_repository) {
              HashUserConfigFiles(scan.outside_inputs, hasher);
            }
            if (companions) hasher.Raw(companions->data(), companions->size());
            scan.inputs_hash = base::ContentHash::Of(hasher.Finish16());
            scan.has_cache_key = true;
          }
          return scan;
        });
    for (const auto& prerequisite : result.prerequisites) {
      prerequisite->AddDependency(task);
    }
    if (include_task) include_task->AddDependency(task);

    if (canceller) {
      ConnectCanceller(canceller.get(), linter, session, chunk, CancelOf(task));
      if (include_task) {
        ConnectCanceller(canceller.get(), linter, session, chunk,
                         CancelOf(include_task));
      }
      for (const auto& prerequisite : result.prerequisites) {
        canceller->RegisterForAll(CancelOf(prerequisite));
      }
    }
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
    action.paths.emplace_back(
        target.path_in_run_from,
        linter.command().run_from.kind == RunFromKind::kCompileCommand);
  }
  action.batch = action.paths.size() > 1;
  action.directory = chunk.run_from;
  action.linter = linter.name();
  action.command = linter.command_name();
  action.verb = VerbOf(linter);
  action.file_group_name = chunk.file_group_name;
  action.cache_hit = CacheHit::kNone;
  action.origin = session.options_.monitor ? ActionOrigin::kMonitor
                                           : ActionOrigin::kOnDemand;
  action.upstream = chunk.upstream;
  action.time_limit_ms =
      session.options_.action_timeout.value_or(linter.definition().run_timeout);

  const std::string job = JobOf(action);
  const std::optional<std::string> subtask = SubTask(linter, chunk.upstream);
  const uint64_t priority = Priority(session.options_.session_type);
  const std::shared_ptr<base::LimitedResource> resource =
      ResourceOf(linter, session);
  auto handler = std::make_shared<base::ProcessCancellationHandler>();
  auto on_cancel = [handler] { handler->Cancel(); };
  std::shared_ptr<Cache> self = shared_from_this();

  // The run of one target of the chunk on its own, for a batch the linter
  // refused. `batch` set: the run waits for the batch and lints only when
  // the batch was refused; null: the batch is known to be refused.
  // Copied per target without the chunk's other paths. Each run has a
  // cancellation of its own: the runs of a refused batch go on at once, and
  // one handler stops one process; and the batch, done by then, no longer
  // reaches them, so each answers to the canceller as a chunk of its one
  // target does.
  LintAction single_template = action;
  single_template.paths.clear();
  single_template.batch = false;
  const std::string linter_name = linter.name();
  auto make_single = [self, context, chunk, include_tasks = scan.include_tasks,
                      single_template, paths = action.paths, consumer,
                      canceller, linter_name, job, subtask, priority, resource](
                         base::TaskManager& manager, size_t i,
                         const std::shared_ptr<base::TaskContextBase>& batch)
      -> std::shared_ptr<base::TaskContextBase> {
    MakeIncludeScanResult single{
        MakeBucketsResult{chunk.linter,
                          chunk.run_from,
                          chunk.targets[i].query.file_group_name,
                          chunk.upstream,
                          {chunk.targets[i]}},
        {include_tasks[i]},
        {}};
    LintAction single_action = single_template;
    single_action.paths.push_back(paths[i]);
    single_action.file_group_name = chunk.targets[i].query.file_group_name;
    base::TaskOptions options{
        .key = {linter_name, job + std::to_string(i), subtask},
        .type = kJobTypeCheckFile,
        .always_run = batch != nullptr,
        .report_failure = true,
        .name = FormatLintActionPaths(single_action),
        .paths = {single_action.paths[0].string()},
        .priority = priority,
        .resource = resource,
    };
    auto handler = std::make_shared<base::ProcessCancellationHandler>();
    auto on_cancel = [handler] { handler->Cancel(); };
    std::shared_ptr<base::TaskContextBase> task;
    if (batch == nullptr) {
      task = manager.AddTask(
          std::move(options),
          [self, context, single, single_action, consumer,
           handler]() -> std::vector<Result> {
            return self->Lint(*context, single, single_action, consumer,
                              handler);
          },
          on_cancel);
    } else {
      task = manager.AddTask(
          std::move(options),
          [self, context, single, single_action, consumer, handler,
           batch]() -> std::vector<Result> {
            // Only a batch the linter refused is linted again file by file.
            try {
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
      batch->AddDependency(task);
    }
    // A run made with the batch runs whatever the batch did, so cancelling
    // its task stops nothing: its process is stopped through its handler.
    ConnectCanceller(canceller.get(), *chunk.linter, *context->session_,
                     single.bucket_result,
                     [handler, cancel_task = CancelOf(task)] {
                       handler->Cancel();
                       cancel_task();
                     });
    return task;
  };

  // With an executor to start them later, the single runs are made only
  // when the batch is refused: a warm check of a large repository would
  // otherwise make and track one idle task per file. They report to the
  // chunk's gathering task, which the aggregate reads.
  std::shared_ptr<LateSingleRuns> late;
  if (action.batch && context->execute_later_) {
    late = std::make_shared<LateSingleRuns>();
  }

  std::shared_ptr<base::TaskContextBase> batch = context->task_manager_.AddTask(
      base::TaskOptions{
          .key = {linter.name(), job, subtask},
          .type = kJobTypeCheckFile,
          .report_failure = true,
          .name = FormatLintActionPaths(action),
          .paths = JoinedPaths(action),
          .priority = priority,
          .resource = resource,
      },
      [self, context, scan, action, consumer, handler, late, make_single] {
        if (late == nullptr) {
          return self->Lint(*context, scan, action, consumer, handler);
        }
        try {
          return self->Lint(*context, scan, action, consumer, handler);
        } catch (const BatchFailureException&) {
          StartLateSingleRuns(*context, *late,
                              scan.bucket_result.targets.size(), make_single);
          throw;
        }
      },
      on_cancel);
  ConnectCanceller(canceller.get(), linter, session, chunk, CancelOf(batch));
  for (const auto& include_task : scan.include_tasks) {
    include_task->AddDependency(batch);
  }

  std::vector<std::shared_ptr<base::TaskContextBase>> tasks{batch};
  if (!action.batch) return tasks;
  if (late != nullptr) {
    auto gather = context->task_manager_.AddTask(
        base::TaskOptions{
            .key = {linter.name(), job + "/single", subtask},
            .type = kJobTypeCheckFile,
            .always_run = true,
            .name = FormatLintActionPaths(action),
            .weight = 0,
        },
        [late]() -> std::vector<Result> {
          std::vector<std::shared_ptr<base::TaskContextBase>> runs;
          {
            std::lock_guard lock(late->mutex);
            runs.swap(late->runs);
          }
          return TakeResults(runs);
        });
    batch->AddDependency(gather);
    late->gather = gather;
    tasks.push_back(std::move(gather));
    return tasks;
  }
  tasks.reserve(chunk.targets.size() + 1);
  for (size_t i = 0; i < chunk.targets.size(); ++i) {
    tasks.push_back(make_single(context->task_manager_, i, batch));
  }
  return tasks;
}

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
        return TakeResults(lint_tasks);
      });
  for (const auto& task : lint_tasks) task->AddDependency(aggregate);
  return aggregate;
}

std::shared_ptr<base::TaskContextBase> LintResultsFactoryCache::MakeLintTasks(
    const std::shared_ptr<ExecutionContext>& context,
    const std::vector<LinterQueryResult>& queries,
    std::shared_ptr<LintResultConsumer> consumer,
    std::shared_ptr<Canceller> canceller) {
  const std::vector<MakeBucketsResult> chunks = MakeBuckets(*context, queries);
  // The executor starts tasks in the order they are made: the runs expected
  // to take longest are made first, so that none of them is left to start
  // last and run alone while the other processors idle. The aggregate still
  // reads the results in the chunks' order.
  std::vector<std::vector<std::shared_ptr<base::TaskContextBase>>> by_chunk(
      chunks.size());
  for (const size_t index : LongestFirst(chunks)) {
    const MakeIncludeScanResult scan =
        MakeIncludeScan(context, chunks[index], canceller);
    by_chunk[index] = MakeLint(context, scan, consumer, canceller);
  }
  std::vector<std::shared_ptr<base::TaskContextBase>> lint_tasks;
  for (auto& tasks : by_chunk) {
    for (auto& task : tasks) lint_tasks.push_back(std::move(task));
  }
  return MakeAggregate(context, std::move(lint_tasks));
}

}  // namespace torvy::cli::lint
