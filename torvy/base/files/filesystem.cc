#include "torvy/base/files/filesystem.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdexcept>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/random_string.h"

namespace torvy::base {

namespace fs = std::filesystem;

void AddOwnerPermissionsRecursively(const fs::path& directory) {
  fs::permissions(directory, fs::perms::owner_all, fs::perm_options::add);
  for (const fs::directory_entry& entry : fs::directory_iterator(directory)) {
    if (entry.is_symlink()) {
      continue;
    }
    if (entry.is_directory()) {
      AddOwnerPermissionsRecursively(entry.path());
    }
  }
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
  fs::path current = base / start;
  while (true) {
    for (std::string_view name : names) {
      std::error_code error;
      const fs::file_status status = fs::status(current / name, error);
      if (error) {
        continue;
      }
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
  for (const fs::directory_entry& top : fs::directory_iterator(root)) {
    if (!top.is_directory()) {
      visit(top);
      continue;
    }
    if (top.path().filename() == ".torvy") {
      continue;
    }
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(top.path())) {
      visit(entry);
    }
  }
}

void ReplaceFileContents(const std::filesystem::path& path,
                         std::string_view text, unsigned mode) {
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
    if (::fchmod(fd, static_cast<mode_t>(mode)) != 0) {
      throw ErrnoException("fchmod", temp.c_str(), errno);
    }
    file.Write(text);
    file.Flush();
    if (::fsync(file.Fileno()) != 0) {
      throw ErrnoException("fsync", temp.c_str(), errno);
    }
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
