/*
 * Carries out each operation with std::filesystem where that is enough, and with POSIX calls where
 * open flags, creation modes or syncing matter. The searches all run through the four-argument
 * FindUpwards(); the shorter forms fix the accepted kinds, and some drop the name from the result.
 * System failures mostly leave as filesystem_error or ErrnoException, and entries of the wrong
 * kind as a UserException. BackupFile() and the searches turn failures into an empty result
 * instead. No state is kept between calls, so a check made by one call may be out of date by the
 * next, and several functions check again after acting.
 */
#include "torvy/base/files/filesystem.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/random_string.h"

namespace torvy::base {

namespace fs = std::filesystem;

void AddOwnerPermissionsRecursively(const fs::path& directory) {
  // Done before listing, because a directory without owner read and execute cannot be walked. Bits
  // are only added: 0550 becomes 0750.
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add);
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    // Must come before is_directory(), which follows links; otherwise the walk would change modes
    // in trees outside this one.
    if (entry.is_symlink()) {
      continue;
    }
    if (entry.is_directory()) {
      AddOwnerPermissionsRecursively(entry.path());
    }
  }
}

bool IsInsideDirectory(const fs::path& path, const fs::path& directory) {
  std::error_code error;
  // Made absolute first, since weakly_canonical() can leave a relative path relative when its
  // first component does not exist. Only `path` may have a missing tail; `directory` must exist
  // for canonical() below.
  const fs::path inner = fs::weakly_canonical(fs::absolute(path), error);
  if (error) return false;
  const fs::path outer = fs::canonical(directory, error);
  if (error) return false;
  auto it = inner.begin();
  for (const fs::path& part : outer) {
    if (part.empty()) continue;  // a trailing separator
    // Whole components are compared, so /a/bc is not inside /a/b, as a test on string prefixes
    // would claim. If `inner` runs out first it is a parent of `directory`, not inside it. Equal
    // paths pass.
    if (it == inner.end() || *it != part) return false;
    ++it;
  }
  return true;
}

void CreatePrivateDirectories(const fs::path& path) {
  std::error_code error;
  if (fs::is_directory(path, error)) return;
  const fs::path parent = path.parent_path();
  // Climbs to the nearest existing directory, then creates downwards as the calls return: with
  // only /a present, /a/b/c makes /a/b and then /a/b/c. The conditions end the climb at the start
  // of a relative path and at the root, which is its own parent.
  if (!parent.empty() && parent != path) CreatePrivateDirectories(parent);
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("mkdir", path,
                               std::error_code(errno, std::generic_category()));
  }
  // EEXIST is let through above because another process may have created the directory first, but
  // it is also the answer for a plain file.
  if (!fs::is_directory(path, error)) {
    throw fs::filesystem_error(
        "mkdir", path, std::make_error_code(std::errc::not_a_directory));
  }
}

void EnsureRealDirectory(const fs::path& path) {
  std::error_code error;
  const fs::file_status status = fs::symlink_status(path, error);
  if (fs::is_symlink(status)) {
    ThrowUserException(
        "{} is a symbolic link; torvy does not follow links there. Remove it "
        "and run again.",
        path.native());
  }
  // A status that could not be read counts as not existing here, so mkdir below meets the same
  // obstacle and reports it.
  if (fs::exists(status)) {
    if (!fs::is_directory(status)) {
      ThrowUserException("{} is not a directory. Remove it and run again.",
                         path.native());
    }
    return;
  }
  // mkdir never follows a link in the last component, so a link put there
  // meanwhile makes this fail rather than write elsewhere.
  if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
    throw fs::filesystem_error("mkdir", path,
                               std::error_code(errno, std::generic_category()));
  }
  // Looks again without following links, since EEXIST does not say what kind of entry appeared
  // after the first check.
  if (!fs::is_directory(fs::symlink_status(path, error))) {
    ThrowUserException("{} is not a directory. Remove it and run again.",
                       path.native());
  }
}

void WriteNewContents(const fs::path& path, std::string_view bytes) {
  const int fd =
      ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) throw ErrnoException("open", path.c_str(), errno);
  size_t done = 0;
  // write() may take fewer bytes than asked, so the loop goes on from `done`. Empty `bytes` skip
  // it, leaving the file truncated to nothing.
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw ErrnoException("write", path.c_str(), error);
    }
    done += static_cast<size_t>(n);
  }
  // Linux closes the descriptor even when close() is interrupted.
  if (::close(fd) != 0 && errno != EINTR) {
    throw ErrnoException("close", path.c_str(), errno);
  }
}

std::string ReadRegularFile(const fs::path& path, size_t limit) {
  // Refused before it is opened: opening a FIFO wakes its writer, and a
  // device may act on being opened.
  struct stat before {};
  // A failing stat is passed over; open() then reports the reason.
  if (::stat(path.c_str(), &before) == 0 && !S_ISREG(before.st_mode)) {
    ThrowUserException("{} is not a regular file", path.native());
  }
  // Non-blocking, so that a FIFO put there since the check returns at once.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw ErrnoException("open", path.c_str(), errno);
  struct FdCloser {
    int fd;
    ~FdCloser() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Asks the open descriptor, so the answer is about the file being read even if the path was
  // replaced after the first check.
  if (::fstat(fd, &st) != 0) throw ErrnoException("fstat", path.c_str(), errno);
  if (!S_ISREG(st.st_mode)) {
    ThrowUserException("{} is not a regular file", path.native());
  }
  auto too_large = [&] {
    ThrowUserException("{} is larger than {} MB", path.native(),
                       limit / (1024 * 1024));
  };
  if (static_cast<size_t>(st.st_size) > limit) too_large();
  std::string text;
  // The extra byte leaves room for the read that returns 0 at the end, so a file of the stated
  // size needs no growth.
  text.resize(static_cast<size_t>(st.st_size) + 1);
  size_t used = 0;
  while (true) {
    // A full buffer must grow first, as a read of zero bytes would look like the end of the file.
    // Growth stops at limit + 1, enough to prove the file too large. With a stated size of 0 and a
    // limit of 10 the buffer goes 1, 2, 4, 8, 11, and filling the 11th byte throws.
    if (used == text.size()) {
      if (used > limit) too_large();
      text.resize(std::min(text.size() * 2, limit + 1));
    }
    const ssize_t n = ::read(fd, text.data() + used, text.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw ErrnoException("read", path.c_str(), errno);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  if (used > limit) too_large();
  text.resize(used);
  return text;
}

std::optional<fs::path> BackupFile(const fs::path& path) {
  try {
    if (!fs::exists(fs::status(path))) {
      return std::nullopt;
    }
    fs::path backup =
        path.parent_path() / fmt::format("{}-old-{}{}", path.stem().native(),
                                         RandomString(kAlphanumeric, 3),
                                         path.extension().native());
    // Without an overwrite option an existing target makes the copy throw, so an earlier backup
    // with the same random part is kept and the caller gets nothing.
    fs::copy(path, backup);
    return backup;
  } catch (const std::runtime_error& e) {
    spdlog::debug("No backup of {}: {}", path.native(), e.what());
    return std::nullopt;
  }
}

std::optional<std::pair<fs::path, std::string>> FindUpwards(
    const fs::path& base, const fs::path& start,
    const std::vector<std::string_view>& names, Accept accept) {
  // An absolute `start` replaces `base` in this join, which is how a search can begin outside the
  // base.
  fs::path current = base / start;
  while (true) {
    for (std::string_view name : names) {
      std::error_code error;
      const fs::file_status status = fs::status(current / name, error);
      if (error) {
        continue;
      }
      // Whatever is not a directory counts as a file, including devices and FIFOs.
      const bool is_directory = fs::is_directory(status);
      if ((is_directory && accept != Accept::kFiles) ||
          (!is_directory && accept != Accept::kDirectories)) {
        return std::pair(current, std::string(name));
      }
    }
    if (current == base) {
      return std::nullopt;
    }
    fs::path parent = current.parent_path();
    // The root is its own parent; without this test a climb that never meets `base` would not end.
    if (parent == current) {
      return std::nullopt;
    }
    current = std::move(parent);
  }
}

std::optional<fs::path> FindUpwards(const fs::path& base, const fs::path& start,
                                    std::string_view name) {
  auto found = FindUpwards(base, start, {name}, Accept::kFilesAndDirectories);
  if (!found) {
    return std::nullopt;
  }
  return std::move(found->first);
}

std::optional<fs::path> FindFileUpwards(const fs::path& base,
                                        const fs::path& start,
                                        std::string_view name) {
  // A directory with this name does not stop the search; the climb goes on to a file higher up.
  auto found = FindUpwards(base, start, {name}, Accept::kFiles);
  if (!found) {
    return std::nullopt;
  }
  return std::move(found->first);
}

std::optional<std::pair<fs::path, std::string>> FindAnyUpwards(
    const fs::path& base, const fs::path& start,
    const std::vector<std::string_view>& names) {
  return FindUpwards(base, start, names, Accept::kFilesAndDirectories);
}

void WalkTree(const fs::path& root,
              const std::function<void(const fs::directory_entry&)>& visit) {
  // The top level is listed separately so that the skip below applies there alone.
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    // A link is reported, never followed: it may lead anywhere ("/").
    if (top.is_symlink() || !top.is_directory()) {
      visit(top);
      continue;
    }
    // Links and plain files were handled above, so one named ".torvy" is still visited.
    if (top.path().filename() == ".torvy") {
      continue;
    }
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(top.path())) {
      visit(entry);
    }
  }
}

fs::file_status FileStatus(const fs::path& path, bool follow_links) {
  std::error_code error;
  const fs::file_status status =
      follow_links ? fs::status(path, error) : fs::symlink_status(path, error);
  // A missing path also sets `error`, so the type tells the two apart. A dangling link is
  // not_found when followed and a symlink when not.
  if (error && status.type() != fs::file_type::not_found) {
    throw fs::filesystem_error("cannot read the file status", path, error);
  }
  return status;
}

void ReplaceFileContents(const std::filesystem::path& path,
                         std::string_view text, unsigned mode) {
  // Beside `path`, so both names are on one file system, as rename() requires. mkostemp() fills in
  // the X's in place, so `temp` then holds the real name.
  std::string temp = path.string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) throw ErrnoException("mkostemp", temp.c_str(), errno);
  try {
    FILE* stream = ::fdopen(fd, "wb");
    if (stream == nullptr) {
      const int error = errno;
      ::close(fd);
      throw ErrnoException("fdopen", temp.c_str(), error);
    }
    File file(stream, temp);
    // mkostemp() creates the file with mode 0600. fchmod() sets the bits exactly, without the
    // umask.
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      throw ErrnoException("fchmod", temp.c_str(), errno);
    }
    file.Write(text);
    // fsync() covers only what has reached the kernel, so the stream's buffer must be emptied
    // first.
    file.Flush();
    if (::fsync(file.Fileno()) != 0) {
      throw ErrnoException("fsync", temp.c_str(), errno);
    }
    // Closed before the rename, so that a late write error still leaves the old file in place.
    file.Close();
    if (::rename(temp.c_str(), path.c_str()) != 0) {
      throw ErrnoException("rename", path.c_str(), errno);
    }
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
}

}  // namespace torvy::base
