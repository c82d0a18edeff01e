#include "torvy/cli/lint/landing/nocheck.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/hardware/processors.h"
#include "torvy/cli/lint/context/file_identity.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {

namespace {

// The parsed directives of unchanged files, shared by the process's lint
// runs, so a warm run reads and parses only what changed. They hold for one
// fingerprint of the context; another one empties the memo.
struct ParsedDirectivesMemo {
  struct Entry {
    FileIdentity stamp;
    FileNoCheck parsed;
  };
  std::mutex mutex;
  std::string fingerprint;
  // By the full path and the path as the caller wrote it, which the record
  // carries.
  absl::flat_hash_map<std::string, Entry> files;
};

ParsedDirectivesMemo& ParsedDirectives() {
  static ParsedDirectivesMemo* memo = new ParsedDirectivesMemo();
  return *memo;
}

// Bounds the memory of a daemon that sees many files come and go.
constexpr size_t kMaxParsedDirectives = 200'000;

std::string DirectivesMemoKey(const base::AbsolutePath& full,
                              const std::string& path) {
  std::string key = full.string();
  key.push_back('\0');
  key += path;
  return key;
}

// The remembered parse of `key` while `full` is the file it was made from.
// The file is looked at only when there is one, which a cold run never has.
std::optional<FileNoCheck> RememberedDirectives(
    const std::string& key, const std::string& fingerprint,
    const base::AbsolutePath& full) {
  ParsedDirectivesMemo& memo = ParsedDirectives();
  FileIdentity stamp;
  {
    std::lock_guard lock(memo.mutex);
    if (memo.fingerprint != fingerprint) return std::nullopt;
    const auto found = memo.files.find(key);
    if (found == memo.files.end()) return std::nullopt;
    stamp = found->second.stamp;
  }
  struct stat info {};
  if (::stat(full.path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) ||
      !(IdentityOf(info) == stamp)) {
    return std::nullopt;
  }
  std::lock_guard lock(memo.mutex);
  if (memo.fingerprint != fingerprint) return std::nullopt;
  const auto found = memo.files.find(key);
  if (found == memo.files.end() || !(found->second.stamp == stamp)) {
    return std::nullopt;
  }
  return found->second.parsed;
}

void RememberDirectives(const std::string& key, const std::string& fingerprint,
                        const FileIdentity& stamp, const FileNoCheck& parsed) {
  if (!IsSettled(stamp)) return;
  ParsedDirectivesMemo& memo = ParsedDirectives();
  std::lock_guard lock(memo.mutex);
  if (memo.fingerprint != fingerprint) {
    memo.files.clear();
    memo.fingerprint = fingerprint;
  }
  if (memo.files.size() >= kMaxParsedDirectives) memo.files.clear();
  memo.files.insert_or_assign(key, ParsedDirectivesMemo::Entry{stamp, parsed});
}

}  // namespace

std::string NoCheckFingerprint(const NoCheckContext& context) {
  std::vector<std::string> parts;
  parts.reserve(context.linters.size() + context.comment_formats.size());
  for (const auto& [name, enabled] : context.linters) {
    parts.push_back("l" + name + (enabled ? "\1" : "\0"));
  }
  for (const auto& [name, format] : context.comment_formats) {
    std::string part = "c" + name;
    if (format != nullptr) {
      part +=
          '\1' + format->leading_delimiter + '\1' + format->trailing_delimiter;
    }
    parts.push_back(std::move(part));
  }
  std::sort(parts.begin(), parts.end());
  std::string text;
  for (const std::string& part : parts) {
    text += std::to_string(part.size());
    text += ':';
    text += part;
  }
  return text;
}

namespace {

// The text of `full`, and the identity it had throughout the read when it is
// a regular file that did not change meanwhile. A missing file throws
// DiscardError, as ThrowIfDiscarded would before the open.
std::string ReadText(const base::AbsolutePath& full,
                     std::optional<FileIdentity>& stamp) {
  const int fd = ::open(full.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    ThrowIfDiscarded(full.path());
    throw base::ErrnoException("open", full.path().c_str(), error);
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat opened {};
  const bool stated = ::fstat(fd, &opened) == 0;
  // A finding on a directory (the target of a linter run on one) has no
  // text around it to hold directives.
  if (stated && S_ISDIR(opened.st_mode)) return {};
  const bool regular = stated && S_ISREG(opened.st_mode);
  std::string text;
  // One byte beyond the size finds the end in the same read.
  size_t chunk = regular ? static_cast<size_t>(opened.st_size) + 1 : 4096;
  for (;;) {
    const size_t old_size = text.size();
    text.resize(old_size + chunk);
    const ssize_t count = ::read(fd, text.data() + old_size, chunk);
    if (count < 0) {
      const int error = errno;
      text.resize(old_size);
      if (error == EINTR) continue;
      throw base::ErrnoException("read", full.path().c_str(), error);
    }
    text.resize(old_size + static_cast<size_t>(count));
    if (count == 0) break;
    chunk = std::max<size_t>(chunk, 64 << 10);
  }
  struct stat after {};
  if (regular && ::fstat(fd, &after) == 0 &&
      IdentityOf(after) == IdentityOf(opened)) {
    stamp = IdentityOf(opened);
  }
  return text;
}

// The directives of `path` under `root`: the remembered parse while the file
// is unchanged, else a new one, remembered when the file held still.
FileNoCheck ReadDirectives(const base::AbsolutePath& root,
                           const std::string& path,
                           const NoCheckContext& context) {
  // Reads stay under the root even when a path is absolute or has "..".
  const base::AbsolutePath full = root / base::RelativePath(path);
  const bool memo = !context.fingerprint.empty();
  std::string key;
  if (memo) {
    key = DirectivesMemoKey(full, path);
    if (std::optional<FileNoCheck> known =
            RememberedDirectives(key, context.fingerprint, full)) {
      return std::move(*known);
    }
  }
  std::optional<FileIdentity> stamp;
  const std::string text = ReadText(full, stamp);
  FileNoCheck parsed = FileNoCheck::FromSrc(path, text, context);
  if (memo && stamp) {
    RememberDirectives(key, context.fingerprint, *stamp, parsed);
  }
  return parsed;
}

// Below this many files a thread costs more than it saves.
constexpr size_t kPrefetchPerThread = 64;

}  // namespace

std::pair<FileNoCheck&, bool> NoCheck::ApplyNoCheck(
    const std::string& path, const NoCheckContext& context) {
  if (const auto it = files_.find(path); it != files_.end()) {
    return {it->second, false};
  }
  auto [it, success] =
      files_.try_emplace(path, ReadDirectives(root_, path, context));
  POSTCONDITION(success);
  return {it->second, true};
}

void NoCheck::Prefetch(const std::vector<std::string>& paths,
                       const NoCheckContext& context, size_t threads) {
  std::vector<const std::string*> missing;
  absl::flat_hash_set<std::string_view> seen;
  for (const std::string& path : paths) {
    if (!files_.contains(path) && seen.insert(path).second) {
      missing.push_back(&path);
    }
  }
  threads = std::min(threads, missing.size() / kPrefetchPerThread);
  if (threads < 2) return;
  std::vector<std::optional<FileNoCheck>> read(missing.size());
  base::ParallelFor(missing.size(), threads, [&](size_t i) {
    try {
      read[i] = ReadDirectives(root_, *missing[i], context);
    } catch (const std::exception&) {
      // ApplyNoCheck reads it again and reports what went wrong.
    }
  });
  for (size_t i = 0; i < missing.size(); ++i) {
    if (read[i]) files_.try_emplace(*missing[i], std::move(*read[i]));
  }
}

}  // namespace torvy::cli::lint
