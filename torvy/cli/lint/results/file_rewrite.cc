#include "torvy/cli/lint/results/file_rewrite.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

// A new content written beside its target, not yet renamed into place.
class StagedFile {
 public:
  StagedFile() = default;
  StagedFile(StagedFile&& other) noexcept
      : temp_(std::exchange(other.temp_, {})) {}
  StagedFile& operator=(StagedFile&&) = delete;
  ~StagedFile() {
    if (!temp_.empty()) ::unlink(temp_.c_str());
  }

  // Throws DiscardError kReadOnly when the directory takes no new file,
  // ErrnoException for other failures.
  void Stage(const fs::path& target, std::string_view content) {
    struct stat st {};
    if (::stat(target.c_str(), &st) != 0) {
      throw DiscardError(target.string(), DiscardReason::kNotFound);
    }
    std::string temp = target.string() + ".torvy-XXXXXX";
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

  void RenameOnto(const fs::path& target) {
    if (::rename(temp_.c_str(), target.c_str()) != 0) {
      throw base::ErrnoException("rename", target.c_str(), errno);
    }
    temp_.clear();
  }

 private:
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
  std::vector<StagedFile> staged(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    staged[i].Stage(targets[i], files[i].content);
  }
  for (size_t i = 0; i < files.size(); ++i) {
    try {
      staged[i].RenameOnto(targets[i]);
    } catch (...) {
      for (size_t j = 0; j < i; ++j) {
        try {
          StagedFile old;
          old.Stage(targets[j], files[j].old_content);
          old.RenameOnto(targets[j]);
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
