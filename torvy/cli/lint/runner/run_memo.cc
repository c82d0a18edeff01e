#include "torvy/cli/lint/runner/run_memo.h"

#include <absl/container/flat_hash_set.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <string_view>
#include <utility>

#include "torvy/base/hardware/processors.h"
#include "torvy/cli/lint/context/linter_hash.h"

namespace torvy::cli::lint {
namespace {

// A file system stamps times from a clock that steps in ticks (a jiffy,
// 10 ms at most); a change within a tick of the run's start may share its
// stamp with the state the run read. Whole-second stamps (a zero fraction)
// step by a second or two.
constexpr long kFineStepNs = 25'000'000;
constexpr long kCoarseStepNs = 2'000'000'000;

// Fewer stats than this are not worth a thread of their own.
constexpr size_t kStatsPerThread = 1024;

int64_t Nanoseconds(const timespec& time) {
  return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec;
}

bool Same(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

void Fill(MemoWitness& witness, const struct stat& st) {
  witness.present = true;
  witness.device = st.st_dev;
  witness.inode = st.st_ino;
  witness.size = st.st_size;
  witness.mode = st.st_mode;
  witness.modified = st.st_mtim;
  witness.changed = st.st_ctim;
}

// A witness of `own`, what lstat(2) said of `path`, and of `target`, what
// stat(2) said (failing: `own`).
MemoWitness WitnessOf(std::string path, const struct stat& own,
                      const struct stat& target) {
  MemoWitness witness;
  witness.path = std::move(path);
  Fill(witness, own);
  if (!S_ISLNK(own.st_mode)) return witness;
  if (!S_ISDIR(target.st_mode)) Fill(witness, target);
  witness.link_inode = own.st_ino;
  witness.link_changed = own.st_ctim;
  return witness;
}

MemoWitness Stat(const base::AbsolutePath& root, std::string path) {
  MemoWitness witness;
  witness.path = std::move(path);
  const std::string full = witness.path.empty() ? root.string()
                           : witness.path.starts_with('/')
                               ? witness.path
                               : root.string() + "/" + witness.path;
  struct stat st;
  if (::lstat(full.c_str(), &st) != 0) return witness;
  Fill(witness, st);
  if (!S_ISLNK(st.st_mode)) return witness;
  const ino_t link_inode = st.st_ino;
  const timespec link_changed = st.st_ctim;
  struct stat target;
  if (::stat(full.c_str(), &target) == 0 && !S_ISDIR(target.st_mode)) {
    Fill(witness, target);
  }
  witness.link_inode = link_inode;
  witness.link_changed = link_changed;
  return witness;
}

bool Equal(const MemoWitness& a, const MemoWitness& b) {
  if (a.doubtful || b.doubtful || a.present != b.present) return false;
  if (!a.present) return true;
  return a.device == b.device && a.inode == b.inode && a.size == b.size &&
         a.mode == b.mode && Same(a.modified, b.modified) &&
         Same(a.changed, b.changed) && a.link_inode == b.link_inode &&
         Same(a.link_changed, b.link_changed);
}

// Whether a stamp lies too close to (or after) the run's start to tell a
// later change from the state the run read.
bool Racy(const timespec& stamp, int64_t started_ns) {
  const int64_t step = stamp.tv_nsec == 0 ? kCoarseStepNs : kFineStepNs;
  return Nanoseconds(stamp) > started_ns - step;
}

}  // namespace

std::optional<std::vector<MemoWitness>> TakeWitnesses(
    const base::AbsolutePath& root, std::vector<std::string> paths,
    const timespec& started,
    const std::function<bool(const std::string& path)>& may_doubt,
    const std::vector<WalkedEntry>* walked) {
  // The directories on the way: a file added to one (a new configuration
  // file a linter would find) changes the directory's times. A directory
  // already met had its parents met with it.
  absl::flat_hash_set<std::string> directories;
  absl::flat_hash_set<std::string_view> seen;
  if (walked != nullptr) {
    seen.reserve(walked->size());
    for (const WalkedEntry& entry : *walked) {
      seen.insert(entry.path);
      paths.push_back(entry.path);
    }
  }
  const size_t files = paths.size();
  for (size_t i = 0; i < files; ++i) {
    std::string_view path = paths[i];
    // A file outside the tree (a user's settings) is its own witness: its
    // directory (a home) changes all the time.
    if (path.starts_with('/')) continue;
    while (true) {
      const size_t slash = path.rfind('/');
      path = slash == std::string_view::npos ? std::string_view()
                                             : path.substr(0, slash);
      if (!directories.emplace(path).second) break;
      if (path.empty()) break;
    }
  }
  paths.insert(paths.end(), std::make_move_iterator(directories.begin()),
               std::make_move_iterator(directories.end()));
  // What the walk found needs no stat again.
  std::erase_if(
      paths, [&seen](const std::string& path) { return seen.contains(path); });
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());

  // A large tree's stats, one after another, hold up the end of its run.
  std::vector<MemoWitness> witnesses(paths.size());
  const auto take = [&](size_t i) {
    witnesses[i] = Stat(root, std::move(paths[i]));
  };
  base::SpreadOverProcessors(paths.size(), kStatsPerThread, take);
  if (walked != nullptr) {
    witnesses.reserve(witnesses.size() + walked->size());
    for (const WalkedEntry& entry : *walked) {
      witnesses.push_back(WitnessOf(entry.path, entry.own, entry.target));
    }
  }
  const int64_t started_ns = Nanoseconds(started);
  for (MemoWitness& witness : witnesses) {
    if (witness.present &&
        (Racy(witness.modified, started_ns) ||
         Racy(witness.changed, started_ns) ||
         (witness.link_inode != 0 && Racy(witness.link_changed, started_ns)))) {
      if (!may_doubt || !S_ISREG(witness.mode) || witness.link_inode != 0 ||
          !may_doubt(witness.path)) {
        return std::nullopt;
      }
      witness.doubtful = true;
    }
  }
  return witnesses;
}

namespace {

// Whether `witness` may be taken as unchanged without a stat: its
// directory, and the directory itself, have had no change the watcher saw.
class WatchedCheck {
 public:
  explicit WatchedCheck(
      const std::function<bool(const std::string& directory)>& watched)
      : watched_(watched) {}

  bool SeenUnchanged(const MemoWitness& witness) {
    const std::string& path = witness.path;
    if (!watched_ || !witness.present || witness.doubtful ||
        witness.link_inode != 0 || path.empty() || path.starts_with('/') ||
        path == ".." || path.starts_with("../") || path == ".git" ||
        path.starts_with(".git/")) {
      return false;
    }
    const size_t slash = path.rfind('/');
    const std::string parent =
        slash == std::string::npos ? "" : path.substr(0, slash);
    if (!IsWatched(parent)) return false;
    return !S_ISDIR(witness.mode) || IsWatched(path);
  }

 private:
  bool IsWatched(std::string directory) {
    auto [found, inserted] = answers_.try_emplace(std::move(directory), false);
    if (inserted) found->second = watched_(found->first);
    return found->second;
  }

  const std::function<bool(const std::string& directory)>& watched_;
  absl::flat_hash_map<std::string, bool> answers_;
};

}  // namespace

std::optional<std::vector<std::pair<const MemoWitness*, MemoWitness>>>
ChangedWitnesses(
    const base::AbsolutePath& root, const std::vector<MemoWitness>& witnesses,
    size_t limit,
    const std::function<bool(const std::string& directory)>& watched) {
  WatchedCheck check(watched);
  std::vector<std::pair<const MemoWitness*, MemoWitness>> changed;
  for (const MemoWitness& witness : witnesses) {
    if (check.SeenUnchanged(witness)) continue;
    MemoWitness now = Stat(root, witness.path);
    if (Equal(now, witness)) continue;
    if (changed.size() == limit) return std::nullopt;
    changed.emplace_back(&witness, std::move(now));
  }
  return changed;
}

bool WitnessesHold(
    const base::AbsolutePath& root, const std::vector<MemoWitness>& witnesses,
    const std::function<bool(const std::string& directory)>& watched) {
  WatchedCheck check(watched);
  return std::all_of(witnesses.begin(), witnesses.end(),
                     [&](const MemoWitness& witness) {
                       return check.SeenUnchanged(witness) ||
                              Equal(Stat(root, witness.path), witness);
                     });
}

std::shared_ptr<const RunMemo> RunMemos::Find(
    const std::string& key, const LintContext* context,
    const std::vector<base::RelativePath>& to_lint) const {
  std::shared_ptr<const RunMemo> memo;
  {
    std::lock_guard lock(mutex_);
    memo = memo_;
  }
  if (memo == nullptr || memo->key != key || memo->context.get() != context ||
      memo->to_lint != to_lint) {
    return nullptr;
  }
  return memo;
}

void RunMemos::Put(std::shared_ptr<const RunMemo> memo) {
  std::shared_ptr<const RunMemo> old;
  std::lock_guard lock(mutex_);
  count_ = memo != nullptr ? memo->change_count : std::nullopt;
  // The old memo goes after the lock: freeing a large run takes a while.
  old = std::exchange(memo_, std::move(memo));
}

std::shared_ptr<RunMemo> RunMemos::Take(const RunMemo& memo) {
  std::lock_guard lock(mutex_);
  // Copies of a kept memo are made under this lock only (Find): two owners,
  // this and the caller, stay two.
  if (memo_.get() != &memo || memo_.use_count() != 2) return nullptr;
  count_.reset();
  // Every memo is made as a RunMemo (Runner::MemoOfRun): only the handle is
  // const.
  return std::const_pointer_cast<RunMemo>(std::exchange(memo_, nullptr));
}

std::optional<uint64_t> RunMemos::ChangeCount(const RunMemo& memo) const {
  std::lock_guard lock(mutex_);
  return memo_.get() == &memo ? count_ : std::nullopt;
}

void RunMemos::Recount(const RunMemo& memo, uint64_t count) {
  std::lock_guard lock(mutex_);
  if (memo_.get() == &memo) count_ = count;
}

}  // namespace torvy::cli::lint
