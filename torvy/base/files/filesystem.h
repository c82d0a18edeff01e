// Helpers on the real file system: making a read-only tree deletable, saving
// a copy of a file before it is replaced, searching a directory and its
// parents for marker entries (the repository root, a lock file, a linter's
// configuration), and walking a tree of files.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvy::base {

// FileStatus()
//
// The status of `path`, following symbolic links or not. A missing path is
// an answer (type not_found); any other failure, such as a denied
// permission, throws std::filesystem::filesystem_error.
std::filesystem::file_status FileStatus(const std::filesystem::path& path,
                                        bool follow_links = true);

// ReplaceFileContents()
//
// Writes `text` to a new temporary file beside `path` with permission bits
// `mode`, syncs it and renames it over `path`, so readers see the old or the
// new contents, never a torn file. The temporary file is removed on failure.
// Throws ErrnoException.
void ReplaceFileContents(const std::filesystem::path& path,
                         std::string_view text, unsigned mode);

// AddOwnerPermissionsRecursively()
//
// Adds owner read, write and execute to `directory` and every directory
// below it, so the tree can be deleted. Files keep their modes (deleting an
// entry needs write permission on its directory only) and symbolic links are
// neither followed nor changed. Throws std::filesystem::filesystem_error;
// directories already processed keep their new modes.
void AddOwnerPermissionsRecursively(const std::filesystem::path& directory);

// IsInsideDirectory()
//
// Whether `path`, with every link resolved (a missing tail is taken as
// spelt), is `directory` or lies below it, `directory` resolved as well.
// False when either cannot be resolved. Never throws.
bool IsInsideDirectory(const std::filesystem::path& path,
                       const std::filesystem::path& directory);

// CreatePrivateDirectories()
//
// Creates `path` and its missing parents, each missing one private to the
// user (0700); existing directories keep their modes. Throws
// std::filesystem::filesystem_error.
void CreatePrivateDirectories(const std::filesystem::path& path);

// EnsureRealDirectory()
//
// Creates the directory `path` (its parent must exist) unless it is one
// already. Refuses, with a UserException naming `path`, an entry there that
// is a link or not a directory: a repository's own files may not redirect
// what the program writes. Throws std::filesystem::filesystem_error when the
// directory cannot be created.
void EnsureRealDirectory(const std::filesystem::path& path);

// kMaxReadFileSize
//
// The largest configuration or plugin file the program reads.
inline constexpr size_t kMaxReadFileSize = 16 * 1024 * 1024;

// ReadRegularFile()
//
// The contents of `path`, which must be a regular file (links to one are
// followed) of at most `limit` bytes. Never blocks on a FIFO or a device.
// Throws UserException naming the file when it is anything else or larger,
// and ErrnoException when it cannot be opened or read.
std::string ReadRegularFile(const std::filesystem::path& path,
                            size_t limit = kMaxReadFileSize);

// WriteNewContents()
//
// Makes `bytes` the whole content of `path`, created (mode 0666 less the
// umask) or truncated, through the descriptor alone: no stream, no stat.
// Throws ErrnoException when it cannot be opened, written or closed.
void WriteNewContents(const std::filesystem::path& path,
                      std::string_view bytes);

// BackupFile()
//
// Copies `path` to a fresh "{stem}-old-{3 random characters}{extension}"
// beside it and returns the copy's path. Returns nothing, without throwing,
// when the file does not exist or cannot be copied.
std::optional<std::filesystem::path> BackupFile(
    const std::filesystem::path& path);

// Which kinds of entry count as a match in FindUpwards().
enum class Accept { kFiles, kDirectories, kFilesAndDirectories };

// FindUpwards()
//
// Searches `base` joined with `start`, then each parent up to and including
// `base`, for the first of `names` (tried in the given order in each
// directory) that exists as an accepted kind of entry; links are followed.
// Returns {directory, name}, or nothing. A start outside the base climbs to
// the file-system root. Unreadable or missing candidates count as absent:
// this never throws. Paths are compared as given, without normalisation.
std::optional<std::pair<std::filesystem::path, std::string>> FindUpwards(
    const std::filesystem::path& base, const std::filesystem::path& start,
    const std::vector<std::string_view>& names, Accept accept);

// FindUpwards() for one name, files and directories alike: the directory
// holding it, or nothing.
std::optional<std::filesystem::path> FindUpwards(
    const std::filesystem::path& base, const std::filesystem::path& start,
    std::string_view name);

// FindFileUpwards()
//
// FindUpwards() for one name, accepting anything but a directory, e.g.
// "Cargo.lock".
std::optional<std::filesystem::path> FindFileUpwards(
    const std::filesystem::path& base, const std::filesystem::path& start,
    std::string_view name);

// FindAnyUpwards()
//
// FindUpwards() accepting files and directories, e.g. the repository root
// from its markers. The nearest directory wins; within one directory the
// earlier name wins.
std::optional<std::pair<std::filesystem::path, std::string>> FindAnyUpwards(
    const std::filesystem::path& base, const std::filesystem::path& start,
    const std::vector<std::string_view>& names);

// WalkTree()
//
// Calls `visit` with every entry below `root`, except a top-level ".torvy"
// directory (the program's working area) and everything in it. Top-level
// directories are walked but not reported themselves; deeper directories
// are reported. Links are reported and never followed, at any level.
// Throws std::filesystem::filesystem_error.
void WalkTree(
    const std::filesystem::path& root,
    const std::function<void(const std::filesystem::directory_entry&)>& visit);

}  // namespace torvy::base
