// The bucket step of a lint run: where each query's command runs, and which
// targets one invocation lints together.
#include <absl/container/flat_hash_map.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <tuple>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/cli/lint/cache/cache.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/file_identity.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxChunk = 64;
// Fewer targets a run than this cost more in starting the linter than the
// spread over more processors saves.
constexpr size_t kMinChunk = 4;

// The size of the chunks of a bucket of `targets` out of the run's `total`:
// the bucket's share of the session's `jobs` (by its part of the targets)
// in chunks of at most kMaxChunk, as many as fill that share an equal
// number of times, so no job idles while another lints a full chunk and
// several linters of one run do not start more runs than there are jobs.
size_t ChunkSize(size_t targets, size_t total, size_t jobs) {
  jobs = std::max<size_t>(jobs, 1);
  total = std::max(total, targets);
  const size_t share = std::max<size_t>(
      (jobs * targets + total - 1) / std::max<size_t>(total, 1), 1);
  size_t chunks = std::max((targets + kMaxChunk - 1) / kMaxChunk, share);
  chunks = (chunks + share - 1) / share * share;
  const size_t size = (targets + chunks - 1) / std::max<size_t>(chunks, 1);
  return std::clamp(size, kMinChunk, kMaxChunk);
}

RunFromResult Found(const base::AbsolutePath& root, const fs::path& dir,
                    const LinterQueryResult& query) {
  const fs::path run_from = dir.lexically_relative(root.path());
  return {base::RelativePath(run_from),
          base::RelativePath(query.path.path().lexically_relative(
              run_from.empty() || run_from == "." ? fs::path(".") : run_from))};
}

// The first directory from the target up to the root holding an entry
// whose whole name matches `pattern`.
std::optional<fs::path> FindMatchingUpwards(const base::AbsolutePath& root,
                                            const fs::path& start,
                                            const RE2& pattern) {
  fs::path dir = root.path() / start;
  while (true) {
    std::error_code error;
    for (fs::directory_iterator it(dir, error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      if (RE2::FullMatch(it->path().filename().string(), pattern)) return dir;
    }
    if (dir == root.path() || dir.parent_path() == dir) return std::nullopt;
    dir = dir.parent_path();
  }
}

std::optional<fs::path> FindNamesUpwards(
    const base::AbsolutePath& root, const fs::path& start,
    const std::vector<base::RelativePath>& names, std::string& found) {
  if (names.empty()) return std::nullopt;
  std::vector<std::string_view> views;
  for (const base::RelativePath& name : names) views.push_back(name.string());
  auto match = base::FindUpwards(root.path(), start, views,
                                 base::Accept::kFilesAndDirectories);
  if (!match) return std::nullopt;
  found = match->second;
  return match->first;
}

// Whether each unchanged file matched a pattern (by the pattern's text, then
// the file's inode, which a shadow tree's link to an unchanged file shares
// with the work tree's file), so that a warm check reads no target to make
// its runs.
using InodeMatches = IdentityMemo<std::pair<uint64_t, uint64_t>, bool>;

InodeMatches& ContentMatches(const std::string& pattern) {
  static std::mutex mutex;
  static auto* memos =
      new absl::flat_hash_map<std::string, std::unique_ptr<InodeMatches>>();
  std::lock_guard lock(mutex);
  std::unique_ptr<InodeMatches>& memo = (*memos)[pattern];
  if (memo == nullptr) memo = std::make_unique<InodeMatches>();
  return *memo;
}

// Whether `file` must run alone: its contents match `pattern`, or they
// cannot be read (the linter then reports the file itself).
bool ContentsMatch(const RE2& pattern, InodeMatches& memo,
                   const fs::path& file) {
  struct stat before;
  if (::stat(file.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) {
    return true;
  }
  const FileIdentity identity = IdentityOf(before);
  const std::pair<uint64_t, uint64_t> inode{before.st_dev, before.st_ino};
  if (std::optional<bool> known = memo.Find(inode, identity)) return *known;
  bool matched = true;
  try {
    matched = RE2::PartialMatch(base::ReadRegularFile(file), pattern);
  } catch (const std::exception& e) {
    spdlog::debug("{} not read: {}", file.string(), e.what());
    return true;
  }
  struct stat after;
  if (::stat(file.c_str(), &after) == 0 && IdentityOf(after) == identity) {
    memo.Remember(inode, identity, matched);
  }
  return matched;
}

}  // namespace

RunFromResult ComputeRunFrom(const base::AbsolutePath& root,
                             const LinterQueryResult& query,
                             ExecutionContext& context) {
  const LinterCommand& command = query.linter->command();
  const RunFrom& spec = command.run_from;
  const RunFromResult fallback{base::RelativePath(), query.path};
  const fs::path& path = query.path.path();
  auto param = [&]() -> const std::string& {
    const std::optional<std::string>& run_from_param = spec.argument;
    PRECONDITION(run_from_param.has_value());
    return *run_from_param;
  };
  switch (spec.kind) {
    case RunFromKind::kWorkspace:
      return fallback;
    case RunFromKind::kParent: {
      fs::path parent = path.parent_path();
      return {
          parent.empty() ? base::RelativePath() : base::RelativePath(parent),
          base::RelativePath(path.filename())};
    }
    case RunFromKind::kRootOrParentWithDir: {
      const std::string& name = param();
      auto dir = base::FindUpwards(root.path(), path, {name},
                                   base::Accept::kDirectories);
      if (!dir) {
        spdlog::debug("could not find parent with {}", name);
        return fallback;
      }
      return Found(root, dir->first, query);
    }
    case RunFromKind::kRootOrParentWith: {
      const std::string& name = param();
      auto dir = base::FindFileUpwards(root.path(), path, name);
      if (!dir) {
        spdlog::debug("could not walk to root for {}", name);
        return fallback;
      }
      return Found(root, *dir, query);
    }
    case RunFromKind::kRootOrParentWithRegex: {
      const std::string& text = param();
      const RE2 pattern(text, RE2::Quiet);
      PRECONDITION(pattern.ok());
      auto dir = FindMatchingUpwards(root, path, pattern);
      if (!dir) {
        spdlog::debug("could not walk to root for {}", text);
        return fallback;
      }
      return Found(root, *dir, query);
    }
    case RunFromKind::kRootOrParentWithDirectConfig:
    case RunFromKind::kRootOrParentWithAnyConfig: {
      std::vector<base::RelativePath> names = command.direct_configs;
      const bool any = spec.kind == RunFromKind::kRootOrParentWithAnyConfig;
      if (any) {
        const auto& more = query.linter->definition().affects_cache;
        names.insert(names.end(), more.begin(), more.end());
      }
      std::string found;
      auto dir = FindNamesUpwards(root, path, names, found);
      if (!dir) {
        spdlog::debug(any ? "could not find parent with direct configs or "
                            "affects cache"
                          : "could not find parent with direct configs");
        return fallback;
      }
      spdlog::debug("Found parent with {}", found);
      return Found(root, *dir, query);
    }
    case RunFromKind::kPath: {
      const std::string& dir = param();
      std::error_code error;
      if (!fs::exists(root.path() / dir, error)) {
        spdlog::warn("run_from directory {} does not exist", dir);
        return fallback;
      }
      return {base::RelativePath(dir),
              base::RelativePath(
                  path.lexically_relative(base::RelativePath(dir).path()))};
    }
    case RunFromKind::kTargetDirectory:
      return {query.path, base::RelativePath(".")};
    case RunFromKind::kCompileCommand: {
      // The root while the file has no command: buckets are made before
      // the compile commands are queried, and the run moves once its
      // command is known.
      fs::path dir;
      if (context.compile_commands_database_) {
        dir =
            context.compile_commands_database_->GetDirectory(query.path).path();
        if (dir.is_absolute()) dir = dir.lexically_relative(root.path());
      }
      if (dir.empty() || dir == ".") return fallback;
      return {base::RelativePath(dir, true),
              base::RelativePath(path.lexically_relative(dir), true)};
    }
  }
  return fallback;
}

std::vector<LintResultsFactoryCache::MakeBucketsResult>
LintResultsFactoryCache::MakeBuckets(
    ExecutionContext& context, const std::vector<LinterQueryResult>& queries) {
  const SessionContext& session = *context.session_;
  const bool lint_all_commands = session.options_.lint_all_commands;
  const bool has_upstream = session.upstream_info_.has_value() &&
                            !session.options_.htl_factories_path.has_value();

  // Compiled once a run for each command that has one, with its memo.
  struct AloneIf {
    std::unique_ptr<RE2> pattern;
    InodeMatches* memo = nullptr;
  };
  absl::flat_hash_map<const LinterCommand*, AloneIf> alone_if;
  // A target whose contents match its command's pattern gets a run of its
  // own: what a batch finds in it would follow which files share the run.
  auto runs_alone = [&](const LinterQueryResult& query, bool upstream) {
    const LinterCommand& command = query.linter->command();
    if (command.runs_alone_if_contents.empty()) return false;
    AloneIf& alone = alone_if[&command];
    if (alone.pattern == nullptr) {
      alone.pattern =
          std::make_unique<RE2>(command.runs_alone_if_contents, RE2::Quiet);
      alone.memo = &ContentMatches(command.runs_alone_if_contents);
    }
    const base::AbsolutePath& root =
        upstream ? session.upstream_info_->shadow_root : session.root_;
    return ContentsMatch(*alone.pattern, *alone.memo,
                         (root / query.path).path());
  };

  // The file group is no part of the key: it only labels each target's
  // result, and one run of a command lints the files of all its groups
  // alike (Prettier's Markdown, YAML and JSON share a start of Node).
  using Key = std::tuple<const Linter*, std::string, bool>;
  absl::flat_hash_map<Key, size_t> by_key;
  std::deque<MakeBucketsResult> buckets;
  // Made first: a run that cannot be split should not start after the
  // batches and finish last.
  std::vector<MakeBucketsResult> alone_buckets;
  auto add = [&](const LinterQueryResult& query, const RunFromResult& run_from,
                 bool upstream) {
    Key key{query.linter, run_from.run_from.string(), upstream};
    BucketTarget target{query, run_from.target.string()};
    const bool alone =
        query.linter->command().batch && runs_alone(query, upstream);
    if (alone) {
      alone_buckets.push_back({query.linter,
                               run_from.run_from,
                               query.file_group_name,
                               upstream,
                               {std::move(target)}});
      return;
    }
    const bool batch = query.linter->command().batch;
    auto it = batch ? by_key.find(key) : by_key.end();
    if (it != by_key.end()) {
      buckets[it->second].targets.push_back(std::move(target));
      return;
    }
    buckets.push_back({query.linter,
                       run_from.run_from,
                       query.file_group_name,
                       upstream,
                       {std::move(target)}});
    by_key.try_emplace(std::move(key), buckets.size() - 1);
  };

  for (const LinterQueryResult& query : queries) {
    const LinterCommand& command = query.linter->command();
    // The file monitor fills the cache only for commands keyed on their own
    // inputs: any edit re-keys a command that reads the repository, and its
    // runs must not overlap a session's runs of the same tool (mypy shares
    // one incremental cache between them).
    if (!lint_all_commands &&
        (!command.cache_results || command.reads_repository)) {
      continue;
    }
    const RunFromResult run_from =
        ComputeRunFrom(session.root_, query, context);
    add(query, run_from, false);
    if (has_upstream && command.kind != CommandKind::kFormat &&
        !command.disable_upstream &&
        !session.upstream_info_->files.added.contains(query.path)) {
      add(query, run_from, true);
    }
  }

  size_t total = alone_buckets.size();
  for (const MakeBucketsResult& bucket : buckets)
    total += bucket.targets.size();
  total *= context.run_parts_;
  const size_t jobs = session.options_.num_jobs;
  // A start of Node costs about half a second of processor time, spread
  // over helper threads of its own: a run per processor rather than per
  // job (measured: 312 Markdown files on 15 processors took 15 % less with
  // markdownlint, 10 % with Prettier).
  std::optional<size_t> node_jobs;
  auto jobs_of = [&](const Linter& linter) {
    if (linter.definition().runtime != runtimes::RuntimeType::kNode)
      return jobs;
    if (!node_jobs)
      node_jobs = std::min<size_t>(jobs, base::UsableProcessors());
    return *node_jobs;
  };
  std::vector<MakeBucketsResult> chunks = std::move(alone_buckets);
  for (MakeBucketsResult& bucket : buckets) {
    // A command that reads the repository resolves a target through the
    // others of its run (pylint puts each target's package root on its
    // path): they all share one run, as they do run by hand.
    const size_t limit =
        bucket.linter->command().reads_repository
            ? std::max<size_t>(bucket.targets.size(), 1)
            : ChunkSize(bucket.targets.size(), total, jobs_of(*bucket.linter));
    for (size_t begin = 0; begin < bucket.targets.size(); begin += limit) {
      const size_t end = std::min(bucket.targets.size(), begin + limit);
      MakeBucketsResult chunk{bucket.linter,
                              bucket.run_from,
                              bucket.file_group_name,
                              bucket.upstream,
                              {}};
      chunk.targets.assign(
          std::make_move_iterator(bucket.targets.begin() + begin),
          std::make_move_iterator(bucket.targets.begin() + end));
      chunks.push_back(std::move(chunk));
    }
  }
  return chunks;
}

}  // namespace torvy::cli::lint
