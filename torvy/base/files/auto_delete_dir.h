// Private scratch directories that remove themselves. They live under one
// per-user root below the system temporary directory, so that users of a
// shared machine do not collide; debugging runs can keep them all.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

namespace torvy::base {

// Set for debugging runs: from then on no AutoDeleteDir removes its
// directory, including those created earlier. Never reset.
inline std::atomic<bool> auto_delete_disabled = false;

// GetTempRoot()
//
// The per-user temporary root, "torvy-{euid}" in the system temporary
// directory (TMPDIR, TMP, TEMP, TEMPDIR, else "/tmp"), computed once. Does
// not create it: see EnsurePrivateDirectory(). Throws
// std::filesystem::filesystem_error when the system temporary directory is
// not an existing directory.
const std::filesystem::path& GetTempRoot();

// ClaimScratchRoot()
//
// For a long-running process whose death would leave its scratch copies
// behind (the daemon): makes "daemon-XXXXXX" in the temporary root, holding
// a file "lock" that stays locked while the process lives, and makes it the
// scratch root for the rest of the process. First removes the directories
// of that kind whose lock nobody holds: those of processes that died (a
// kill -9 runs no destructor). Returns the directory; throws when it cannot
// be made. Called once, before the scratch root is used.
const std::filesystem::path& ClaimScratchRoot();

// ReleaseScratchRoot()
//
// Removes the directory ClaimScratchRoot() made, at a clean exit; does
// nothing when none was claimed. Never throws.
void ReleaseScratchRoot() noexcept;

// GetScratchRoot()
//
// Where scratch directories go: the claimed directory, else the scratch
// parent (see SetScratchFallback()). Throws SituationException when no
// place for them is safe.
const std::filesystem::path& GetScratchRoot();

// SetScratchFallback()
//
// Linters run in scratch directories and read or run files they find in
// every directory above them (settings, node_modules), so those directories
// must be closed to other users. Once this is called, scratch directories
// (and the claimed one) go below the temporary root only when no user but
// the effective one and root can write into the system temporary directory
// or any directory above it, else into `fallback` (a directory of the
// user's cache, made private) when the same holds for its parents; when
// neither does, GetScratchRoot() and ClaimScratchRoot() throw. Without a
// call the temporary root is used as it is. The first call wins.
void SetScratchFallback(const std::filesystem::path& fallback);

// OpenToOthers()
//
// The first directory among `directory` (its real path) and those above it
// that a user other than the effective one and root can add entries to: one
// writable by others (a sticky bit does not help: a new file is enough) or
// by a group that is not its owner's own, or owned by another user. Nothing
// when there is none; `directory` itself when it cannot be examined.
std::optional<std::filesystem::path> OpenToOthers(
    const std::filesystem::path& directory);

// ScratchBase()
//
// `temp_dir` as a place for scratch directories: GetScratchRoot() when it
// is empty or the temporary root itself, else `temp_dir` unchanged.
std::filesystem::path ScratchBase(const std::filesystem::path& temp_dir);

// EnsurePrivateDirectory()
//
// Creates `directory` (mode 0700) and its missing parents when needed, then
// checks that it is a real directory, owned by the effective user, that no
// one else may enter. Throws UserException when it is not, since another
// user could otherwise read or plant files in it. The temporary root is
// always passed through this before use.
void EnsurePrivateDirectory(const std::filesystem::path& directory);

// MakeTempDir()
//
// Creates a new directory named `prefix` followed by six random characters
// in `base` (created when missing) with mode 0700, and returns its path. It
// is not removed later. Throws std::runtime_error "mkdtemp(): errno {}".
std::filesystem::path MakeTempDir(
    std::string_view prefix = {},
    const std::filesystem::path& base = GetTempRoot());

// AutoDeleteDir
//
// Owns a directory made by MakeTempDir() and removes it with everything
// below it (links, not their targets) when destroyed. Move-only; share it by
// shared pointer.
class AutoDeleteDir {
 public:
  static AutoDeleteDir Create(
      std::string_view prefix = {},
      const std::filesystem::path& base = GetScratchRoot());

  AutoDeleteDir(AutoDeleteDir&& other) noexcept;
  // Removes the directory this one owned before taking over `other`'s.
  AutoDeleteDir& operator=(AutoDeleteDir&& other) noexcept;
  AutoDeleteDir(const AutoDeleteDir&) = delete;
  AutoDeleteDir& operator=(const AutoDeleteDir&) = delete;
  ~AutoDeleteDir() { Cleanup(); }

  // Cleanup()
  //
  // Removes the directory unless auto_delete_disabled is set, trying three
  // times and logging each failure; never throws. Once removed it is no
  // longer owned, so a later directory of the same name is safe.
  void Cleanup() noexcept;

  const std::filesystem::path& path() const { return path_; }

 private:
  explicit AutoDeleteDir(std::filesystem::path path)
      : path_(std::move(path)), owns_(true) {}

  std::filesystem::path path_;
  bool owns_ = false;
};

}  // namespace torvy::base
