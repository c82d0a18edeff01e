/*
 * Feeds what can change a linter's result into a hasher: its settings, tools, runtime and
 * environment, and the content of its input files. Fields go in one fixed order, with counts
 * before lists and a presence byte before optional values, so different inputs do not run together
 * into the same byte stream. File contents enter as digests, which DigestOfFile remembers for the
 * whole process as long as a file's identity stays the same. Adding, removing or reordering a
 * field changes the resulting hashes.
 */
#include "torvy/cli/lint/linter_hash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <ctime>
#include <mutex>
#include <string>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/lint_context.h"
#include "torvy/cli/lint/linter.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

constexpr size_t kReadChunk = 8096;

// The file's digest, so that its length needs no prefix while it is read.
// Plain descriptor reads: a stdio stream would allocate a buffer per file.
std::array<uint8_t, 32> ReadDigestOfFile(int fd, const std::filesystem::path& path) {
  base::Blake3 digest;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      throw base::ErrnoException("read", path.c_str(), errno);
    }
    digest.Update(buffer.data(), static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> out;
  digest.Finalize(out.data(), out.size());
  return out;
}

// What identifies one version of a file's content without reading it. The
// change time moves with every write and cannot be set back, so a same-size
// edit that restores the modification time still shows.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;

  bool operator==(const FileIdentity&) const = default;
};

// Seconds and nanoseconds are joined into one count, so edits within the same second still compare
// as different.
FileIdentity IdentityOf(const struct stat& st) {
  return {st.st_dev, st.st_ino, st.st_size,
          st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec,
          st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec};
}

// Digests of unchanged files, so a warm run reads only what changed.
struct DigestMemo {
  struct Entry {
    FileIdentity identity;
    std::array<uint8_t, 32> digest;
  };
  // Guards entries only. Files are read without it, so two threads may digest the same file at
  // once, and the later insert replaces the earlier one.
  std::mutex mutex;
  absl::flat_hash_map<std::string, Entry> entries;
};

// Allocated once and never freed, so it remains usable while other static objects are destroyed at
// exit.
DigestMemo& Digests() {
  static DigestMemo* memo = new DigestMemo();
  return *memo;
}

// A file changed again within the file system's timestamp granularity could
// keep every field; only content older than this is remembered.
constexpr int64_t kSettledNs = 2'000'000'000LL;
// Bounds the memory of a daemon that sees many files come and go.
constexpr size_t kMaxRemembered = 200'000;

}  // namespace

// Returns the remembered digest if the file's identity still matches, else reads the file. Throws
// ErrnoException when opening or reading fails.
std::array<uint8_t, 32> DigestOfFile(const std::filesystem::path& path) {
  DigestMemo& memo = Digests();
  struct stat before;
  // A failed stat is not reported here; the open below then gives the error. Anything but a
  // regular file is read anew on every call.
  if (::stat(path.c_str(), &before) == 0 && S_ISREG(before.st_mode)) {
    std::lock_guard lock(memo.mutex);
    auto found = memo.entries.find(path.native());
    if (found != memo.entries.end() &&
        found->second.identity == IdentityOf(before)) {
      return found->second.digest;
    }
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw base::ErrnoException("open", path.c_str(), errno);
  // Taken from the descriptor, because the path may have come to name another file since the stat
  // above.
  struct stat opened;
  const bool known = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  std::array<uint8_t, 32> digest;
  try {
    digest = ReadDigestOfFile(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // A write during the read would pair the digest with the wrong identity, so the file must look
  // the same before and after.
  struct stat after;
  const bool unchanged = known && ::fstat(fd, &after) == 0 &&
                         IdentityOf(after) == IdentityOf(opened);
  ::close(fd);
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t now_ns = now.tv_sec * 1'000'000'000LL + now.tv_nsec;
  const FileIdentity identity = IdentityOf(opened);
  // A file changed 1.5 s ago is digested but not remembered; from 2 s on it is. A timestamp in the
  // future gives a negative age and is not remembered either.
  if (unchanged && now_ns - identity.ctime_ns >= kSettledNs &&
      now_ns - identity.mtime_ns >= kSettledNs) {
    std::lock_guard lock(memo.mutex);
    // Dropping everything costs one new read per file and needs no record of which entries are
    // old.
    if (memo.entries.size() >= kMaxRemembered) memo.entries.clear();
    memo.entries.insert_or_assign(path.native(),
                                  DigestMemo::Entry{identity, digest});
  }
  return digest;
}

namespace {

// The count keeps neighbouring lists apart: {1}, {2, 3} gives 1 1 2 2 3, while {1, 2}, {3} gives 2
// 1 2 1 3.
void Codes(const std::vector<int32_t>& codes, base::FieldHasher& hasher) {
  hasher.U64(codes.size());
  for (int32_t code : codes) hasher.U32(static_cast<uint32_t>(code));
}

void Strings(const std::vector<std::string>& texts,
             base::FieldHasher& hasher) {
  hasher.U64(texts.size());
  for (const std::string& text : texts) hasher.String(text);
}

// The leading byte separates an absent text from an empty one.
void OptionalString(const std::optional<std::string>& text,
                    base::FieldHasher& hasher) {
  hasher.U8(text.has_value());
  if (text) hasher.String(*text);
}

// A null runtime and one without a hash both write a single 0.
void RuntimeIdentity(const runtimes::Runtime* runtime,
                     base::FieldHasher& hasher) {
  const bool known = runtime != nullptr && runtime->hash().has_value();
  hasher.U8(known);
  if (known) hasher.Raw(runtime->hash()->data(), runtime->hash()->size());
}

// Identifies a program by its resolved path, size and modification time, without reading it.
// Following symbolic links means that pointing a link at another file changes the hash even if the
// given path stays the same.
void Executable(const std::filesystem::path& path, base::FieldHasher& hasher) {
  std::error_code error;
  const std::filesystem::path resolved =
      std::filesystem::canonical(path, error);
  struct stat info {};
  if (error || ::stat(resolved.c_str(), &info) != 0) {
    // A missing program fails the run itself; the key only has to differ.
    hasher.U8(0);
    hasher.String(path.native());
    return;
  }
  hasher.U8(1);
  hasher.String(resolved.native());
  hasher.U64(static_cast<uint64_t>(info.st_size));
  hasher.U64(static_cast<uint64_t>(info.st_mtim.tv_sec));
  hasher.U64(static_cast<uint64_t>(info.st_mtim.tv_nsec));
}

}  // namespace

void HashKnownInputs(const base::AbsolutePath& root, const KnownInputs& inputs,
                     base::FieldHasher& hasher) {
  // Sorted by path so that the hash does not depend on the iteration order of the inputs. The
  // pointers refer to keys in `inputs`, which is not changed here.
  std::vector<const base::RelativePath*> paths;
  paths.reserve(inputs.size());
  for (const auto& [path, type] : inputs) paths.push_back(&path);
  std::sort(paths.begin(), paths.end(),
            [](const base::RelativePath* a, const base::RelativePath* b) {
              return a->string() < b->string();
            });
  hasher.U64(paths.size());
  for (const base::RelativePath* path : paths) {
    hasher.String(path->string());
    // An input that cannot be opened or read throws, leaving the hasher partly fed.
    const std::array<uint8_t, 32> digest = DigestOfFile((root / *path).path());
    hasher.Raw(digest.data(), digest.size());
  }
}

void HashCompileCommand(const std::optional<CompileCommand>& command,
                        base::FieldHasher& hasher) {
  hasher.U8(command.has_value());
  if (command) {
    hasher.String(command->directory);
    Strings(command->arguments, hasher);
  }
}

// A new setting that affects a linter's output has to be added here, or two runs that differ only
// in it would hash the same.
void HashLinterSettings(const Linter& linter, const RunInputs& inputs,
                        base::FieldHasher& hasher) {
  const LinterDefinition& def = linter.definition();
  const LinterCommand& command = linter.command();

  hasher.String(def.name);
  hasher.String(command.name);
  // Enums enter by numeric value, so renumbering one changes the hashes.
  hasher.U32(static_cast<uint32_t>(command.output));
  hasher.String(command.parse_regex);
  Codes(command.error_codes, hasher);
  Codes(command.success_codes, hasher);
  Codes(command.no_issues_codes, hasher);
  hasher.String(command.run);
  hasher.String(command.prepare_run);
  hasher.String(command.target);
  hasher.U32(static_cast<uint32_t>(command.run_from.kind));
  OptionalString(command.run_from.argument, hasher);
  hasher.U32(static_cast<uint32_t>(command.sandbox_type));
  hasher.U8(command.allow_empty_files);
  hasher.U32(static_cast<uint32_t>(command.read_output_from));
  hasher.U8(command.std_in);

  hasher.U8(command.parser.has_value());
  if (command.parser) {
    hasher.String(command.parser->run);
    hasher.U8(command.parser->runtime.has_value());
    if (command.parser->runtime) {
      hasher.U32(static_cast<uint32_t>(*command.parser->runtime));
      // The parser may use a different runtime from the linter, whose own is hashed further down.
      RuntimeIdentity(linter.context().torvy_context()->FindRuntime(
                          *command.parser->runtime),
                      hasher);
    }
  }

  hasher.U64(def.packages.size());
  for (const NameAtVersion& package : def.packages) {
    hasher.String(package.name);
    hasher.String(package.version);
  }
  hasher.U8(linter.download().has_value());
  if (linter.download()) {
    hasher.String(linter.download()->url());
    hasher.U32(linter.download()->strip_components());
  }
  hasher.U64(linter.tools().size());
  for (const tools::Tool* tool : linter.tools()) {
    // A null tool still writes its 0, so the remaining tools keep their places.
    hasher.U8(tool != nullptr);
    if (tool != nullptr) {
      const runtimes::Digest& digest = tool->GetHash();
      hasher.Raw(digest.data(), digest.size());
    }
  }
  RuntimeIdentity(linter.resolved_runtime(), hasher);
  // Another CLI version gives other hashes even if all settings are equal.
  hasher.String(base::CliVersion().ToString());

  // Entries are hashed in the order they are defined, so reordering them changes the hash.
  hasher.U64(def.environment.size());
  for (const base::EnvsEntry& entry : def.environment) {
    hasher.String(entry.name);
    hasher.U8(entry.optional);
    hasher.String(entry.value);
    Strings(entry.list, hasher);
  }

  HashCompileCommand(inputs.compile_command, hasher);
  // The presence byte is written even without a system executable, which keeps that case distinct.
  hasher.U8(inputs.system_executable.has_value());
  if (inputs.system_executable) Executable(*inputs.system_executable, hasher);
}

}  // namespace torvy::cli::lint
