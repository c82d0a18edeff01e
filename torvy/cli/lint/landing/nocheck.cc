#include "torvy/cli/lint/landing/nocheck.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <optional>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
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

std::optional<FileNoCheck> RememberedDirectives(const std::string& key,
                                                const std::string& fingerprint,
                                                const struct stat& info) {
  ParsedDirectivesMemo& memo = ParsedDirectives();
  std::lock_guard lock(memo.mutex);
  if (memo.fingerprint != fingerprint) return std::nullopt;
  const auto found = memo.files.find(key);
  if (found == memo.files.end() ||
      !(found->second.stamp == IdentityOf(info))) {
    return std::nullopt;
  }
  return found->second.parsed;
}

void RememberDirectives(const std::string& key, const std::string& fingerprint,
                        const FileIdentity& stamp,
                        const FileNoCheck& parsed) {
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
      part += '\1' + format->leading_delimiter + '\1' +
              format->trailing_delimiter;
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

std::pair<FileNoCheck&, bool> NoCheck::ApplyNoCheck(
    const std::string& path, const NoCheckContext& context) {
  if (const auto it = files_.find(path); it != files_.end()) {
    return {it->second, false};
  }
  // Reads stay under the root even when a path is absolute or has "..".
  const base::AbsolutePath full = root_ / base::RelativePath(path);
  const bool memo = !context.fingerprint.empty();
  std::string key;
  if (memo) {
    key = DirectivesMemoKey(full, path);
    struct stat info {};
    if (::stat(full.path().c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
      if (std::optional<FileNoCheck> known =
              RememberedDirectives(key, context.fingerprint, info)) {
        auto [it, success] = files_.try_emplace(path, std::move(*known));
        POSTCONDITION(success);
        return {it->second, true};
      }
    }
  }
  ThrowIfDiscarded(full.path());
  std::string text;
  std::optional<FileIdentity> stamp;
  {
    base::File file = base::File::Open(full.path(), O_RDONLY | O_CLOEXEC, "rb");
    struct stat opened {};
    const bool regular = memo && ::fstat(file.Fileno(), &opened) == 0 &&
                         S_ISREG(opened.st_mode);
    file.AppendRemaining(text);
    struct stat after {};
    // Remembered only when the file did not change while it was read.
    if (regular && ::fstat(file.Fileno(), &after) == 0 &&
        IdentityOf(after) == IdentityOf(opened)) {
      stamp = IdentityOf(opened);
    }
  }
  auto [it, success] =
      files_.try_emplace(path, FileNoCheck::FromSrc(path, text, context));
  POSTCONDITION(success);
  if (stamp) RememberDirectives(key, context.fingerprint, *stamp, it->second);
  return {it->second, true};
}

}  // namespace torvy::cli::lint
