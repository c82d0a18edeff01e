#include "torvy/cli/lint/results/file_rewrite.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

// The repository's git directory, kept as the root's ".git" names it: the
// directory itself, or the one a ".git" file (a linked work tree, a
// submodule) points to. None without either.
std::optional<fs::path> GitDirOf(const fs::path& root) {
  const fs::path dot_git = root / ".git";
  std::error_code error;
  if (fs::is_directory(dot_git, error)) return dot_git;
  if (!fs::is_regular_file(dot_git, error)) return std::nullopt;
  std::ifstream file(dot_git);
  std::string line;
  std::getline(file, line);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  const fs::path dir = root / line.substr(kPrefix.size());
  if (!fs::is_directory(dir, error)) return std::nullopt;
  return dir;
}

// Where new contents wait for their rename: a private directory in the git
// directory, outside the work tree, so that a process killed while it
// writes leaves nothing there a commit could take. Every writer holds its
// lock file shared; one that gets it exclusively knows that no writer is
// alive, and removes what dead ones left.
class StagingArea {
 public:
  // None when the repository has no git directory that takes the area:
  // contents are then staged beside their files.
  static std::optional<StagingArea> Open(const fs::path& root) {
    const std::optional<fs::path> git_dir = GitDirOf(root);
    // Another user's git directory does not get a directory of ours, which
    // its owner could not remove.
    struct stat owner {};
    if (!git_dir || ::stat(git_dir->c_str(), &owner) != 0 ||
        owner.st_uid != ::geteuid()) {
      return std::nullopt;
    }
    const fs::path dir = *git_dir / "torvy-write-back";
    try {
      base::EnsurePrivateDirectory(dir);
    } catch (const std::exception& e) {
      spdlog::debug("Staging fixes beside their files: {}", e.what());
      return std::nullopt;
    }
    const fs::path lock = dir / kLock;
    const int fd =
        ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0) {
      if (fd >= 0) ::close(fd);
      return std::nullopt;
    }
    StagingArea area(dir, fd, st.st_dev);
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) area.Sweep();
    // From exclusive to shared, or waiting for a sweep to end.
    while (::flock(fd, LOCK_SH) != 0) {
      if (errno != EINTR) return std::nullopt;
    }
    return area;
  }

  StagingArea(StagingArea&& other) noexcept
      : dir_(std::move(other.dir_)),
        lock_fd_(std::exchange(other.lock_fd_, -1)),
        device_(other.device_) {}
  StagingArea& operator=(StagingArea&&) = delete;
  ~StagingArea() {
    if (lock_fd_ >= 0) ::close(lock_fd_);
  }

  const fs::path& dir() const { return dir_; }
  dev_t device() const { return device_; }

 private:
  static constexpr std::string_view kLock = "lock";

  StagingArea(fs::path dir, int lock_fd, dev_t device)
      : dir_(std::move(dir)), lock_fd_(lock_fd), device_(device) {}

  void Sweep() const {
    std::error_code error;
    for (fs::directory_iterator it(dir_, error), end; !error && it != end;
         it.increment(error)) {
      if (it->path().filename() == kLock) continue;
      std::error_code removed;
      fs::remove(it->path(), removed);
      spdlog::info("Removed {}, left by a write that did not finish: {}",
                   it->path().native(), removed ? removed.message() : "done");
    }
  }

  fs::path dir_;
  int lock_fd_;
  dev_t device_;
};

// A new content written to a temporary file, not yet renamed into place.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept
      : temp_(std::exchange(other.temp_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() { Drop(); }

  // In `area` when it shares the target's file system, else beside the
  // target. Throws DiscardError kReadOnly when the directory takes no new
  // file, ErrnoException for other failures.
  void Stage(const fs::path& target, std::string_view content,
             const StagingArea* area) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      throw DiscardError(target.string(), DiscardReason::kNotFound);
    }
    const bool in_area = area != nullptr && area->device() == st.st_dev;
    // The rename needs what making the file beside the target would: a
    // directory that takes new entries, known before any file is replaced.
    if (in_area && ::access(target.parent_path().c_str(), W_OK) != 0) {
      throw DiscardError(target.string(), DiscardReason::kReadOnly);
    }
    std::string temp = in_area ? (area->dir() / "new-XXXXXX").string()
                               : target.string() + ".torvy-XXXXXX";
    const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
      if (errno == EACCES || errno == EPERM || errno == EROFS) {
        throw DiscardError(target.string(), DiscardReason::kReadOnly);
      }
      throw base::ErrnoException("mkostemp", temp.c_str(), errno);
    }
    temp_ = temp;
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
      const int error = errno;
      ::close(fd);
      throw base::ErrnoException("fdopen", temp.c_str(), error);
    }
    base::File file(stream, temp);
    if (::fchmod(fd, st.st_mode & 07777) != 0) {
      throw base::ErrnoException("fchmod", temp.c_str(), errno);
    }
    // Keep the owner when we may (root fixing another user's file).
    std::ignore = ::fchown(fd, st.st_uid, st.st_gid);
    file.Write(content);
    file.Flush();
    if (::fsync(file.Fileno()) != 0) {
      throw base::ErrnoException("fsync", temp.c_str(), errno);
    }
    file.Close();
  }

  // A mount between the area and the target on one file system refuses the
  // rename: the content is then staged again beside the target.
  void RenameOnto(const fs::path& target, std::string_view content) {
    if (::rename(temp_.c_str(), target.c_str()) != 0) {
      if (errno != EXDEV) {
        throw base::ErrnoException("rename", target.c_str(), errno);
      }
      Drop();
      Stage(target, content, nullptr);
      if (::rename(temp_.c_str(), target.c_str()) != 0) {
        throw base::ErrnoException("rename", target.c_str(), errno);
      }
    }
    temp_.clear();
  }

 private:
  void Drop() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
    temp_.clear();
  }

  std::string temp_;
};

bool Inside(const fs::path& file, const fs::path& root) {
  const fs::path relative = file.lexically_relative(root);
  if (relative.empty()) return false;
  const std::string& text = relative.native();
  return text != ".." && !text.starts_with("../");
}

}  // namespace

fs::path CheckInsideRoot(const base::AbsolutePath& root,
                         const base::AbsolutePath& path) {
  const fs::path target = fs::canonical(path.path());
  if (!Inside(target, fs::canonical(root.path()))) {
    throw DiscardError(path.string(), DiscardReason::kReadOnly);
  }
  return target;
}

bool ResolvesInside(const base::AbsolutePath& root,
                    const base::AbsolutePath& path) {
  std::error_code error;
  const fs::path target = fs::canonical(path.path(), error);
  if (error) return false;
  const fs::path canonical_root = fs::canonical(root.path(), error);
  return !error && Inside(target, canonical_root);
}

fs::path CheckRewritable(const base::AbsolutePath& root,
                         const base::AbsolutePath& path,
                         fs::file_time_type since) {
  ThrowIfModifiedSince(path.path(), since);
  ThrowIfNotWritable(path.path());
  return CheckInsideRoot(root, path);
}

std::vector<fs::file_time_type> RewriteFiles(
    const base::AbsolutePath& root, std::span<const FileRewrite> files) {
  std::vector<fs::path> targets;
  targets.reserve(files.size());
  for (const FileRewrite& file : files) {
    targets.push_back(
        CheckRewritable(root, file.path, file.not_modified_since));
  }
  const std::optional<StagingArea> area = StagingArea::Open(root.path());
  const StagingArea* staging = area ? &*area : nullptr;
  std::vector<StagedFile> staged(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    staged[i].Stage(targets[i], files[i].content, staging);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      staged[i].RenameOnto(targets[i], files[i].content);
    } catch (...) {
      for (size_t j = 0; j < i; ++j) {
        try {
          StagedFile old;
          old.Stage(targets[j], files[j].old_content, staging);
          old.RenameOnto(targets[j], files[j].old_content);
        } catch (const std::exception& e) {
          spdlog::error("RewriteFiles: could not put back {}: {}",
                        targets[j].string(), e.what());
        }
      }
      throw;
    }
  }
  std::vector<fs::file_time_type> written;
  written.reserve(files.size());
  for (const fs::path& target : targets) {
    written.push_back(fs::last_write_time(target));
  }
  return written;
}

}  // namespace torvy::cli::lint
