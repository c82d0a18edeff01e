#include "torvy/cli/lint/context/linter_hash.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/blake3.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/lint/context/file_identity.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/lint_settings.h"
#include "torvy/cli/runtimes/runtime.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::lint {
namespace {

constexpr size_t kReadChunk = 8096;

// The file's digest, so that its length needs no prefix while it is read.
// Plain descriptor reads: a stdio stream would allocate a buffer per file.
std::array<uint8_t, 32> ReadDigestOfFile(int fd, const std::string& path) {
  base::Blake3 digest;
  std::array<char, kReadChunk> buffer;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      throw base::ErrnoException("read", path.c_str(), errno);
    }
    digest.Update(buffer.data(), static_cast<size_t>(n));
  }
  std::array<uint8_t, 32> out;
  digest.Finalize(out.data(), out.size());
  return out;
}

// Digests of unchanged files, so a warm run reads only what changed.
IdentityMemo<std::string, std::array<uint8_t, 32>>& Digests() {
  static auto* memo = new IdentityMemo<std::string, std::array<uint8_t, 32>>();
  return *memo;
}

}  // namespace

namespace {

// DigestOfFile, with the stat of `path` when the caller has just taken it.
std::array<uint8_t, 32> DigestOfFileAs(const std::string& path,
                                       const struct stat* known) {
  auto& memo = Digests();
  struct stat before;
  if (known != nullptr) before = *known;
  const bool regular =
      (known != nullptr || ::stat(path.c_str(), &before) == 0) &&
      S_ISREG(before.st_mode);
  if (regular) {
    if (auto known = memo.Find(path, IdentityOf(before))) {
      return *known;
    }
  }
  // The open does not block, and only a regular file is read: a FIFO in a
  // file's place would wait for a writer, and a device could never end.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) throw base::ErrnoException("open", path.c_str(), errno);
  struct stat opened {};
  const bool stated = ::fstat(fd, &opened) == 0;
  if (!stated || !S_ISREG(opened.st_mode)) {
    const int error = !stated                   ? errno
                      : S_ISDIR(opened.st_mode) ? EISDIR
                                                : EINVAL;
    ::close(fd);
    throw base::ErrnoException("read", path.c_str(), error);
  }
  // The file as it was just looked up, unless it was none: a file put in
  // its place since then differs from it after the read, and is not kept.
  if (regular) opened = before;
  std::array<uint8_t, 32> digest;
  try {
    digest = ReadDigestOfFile(fd, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  struct stat after;
  const bool unchanged =
      ::fstat(fd, &after) == 0 && IdentityOf(after) == IdentityOf(opened);
  ::close(fd);
  if (unchanged) memo.Remember(path, IdentityOf(opened), digest);
  return digest;
}

}  // namespace

std::array<uint8_t, 32> DigestOfFile(const std::filesystem::path& path) {
  return DigestOfFileAs(path.native(), nullptr);
}

namespace {

void Codes(const std::vector<int32_t>& codes, base::FieldHasher& hasher) {
  hasher.U64(codes.size());
  for (int32_t code : codes) hasher.U32(static_cast<uint32_t>(code));
}

void Strings(const std::vector<std::string>& texts, base::FieldHasher& hasher) {
  hasher.U64(texts.size());
  for (const std::string& text : texts) hasher.String(text);
}

void OptionalString(const std::optional<std::string>& text,
                    base::FieldHasher& hasher) {
  hasher.U8(text.has_value());
  if (text) hasher.String(*text);
}

void RuntimeIdentity(const runtimes::Runtime* runtime,
                     base::FieldHasher& hasher) {
  const bool known = runtime != nullptr && runtime->hash().has_value();
  hasher.U8(known);
  if (known) hasher.Raw(runtime->hash()->data(), runtime->hash()->size());
}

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
    const std::array<uint8_t, 32> digest = DigestOfFile((root / *path).path());
    hasher.Raw(digest.data(), digest.size());
  }
}

namespace {

// Which files of a tree a command that reads the repository depends on.
struct RepositoryFiles {
  absl::flat_hash_set<std::string> extensions;
  // File names, and relative paths of configuration files.
  absl::flat_hash_set<std::string> names;
  std::vector<std::string> config_paths;
  bool every_file = false;

  bool Wanted(std::string_view relative, std::string_view name) const {
    if (every_file || names.contains(std::string(name))) return true;
    if (const size_t dot = name.rfind('.');
        dot != std::string_view::npos && dot != 0) {
      // UP.SH may be of a type of "sh": keying it too costs nothing.
      std::string extension(name.substr(dot + 1));
      if (extensions.contains(extension)) return true;
      for (char& c : extension) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      if (extensions.contains(extension)) return true;
    }
    for (const std::string& path : config_paths) {
      if (relative == path ||
          (relative.size() > path.size() && relative.ends_with(path) &&
           relative[relative.size() - path.size() - 1] == '/')) {
        return true;
      }
    }
    return false;
  }
};

void AddFileType(const FileTypesByName& types, const std::string& name,
                 RepositoryFiles& files,
                 absl::flat_hash_set<std::string>& seen) {
  if (!seen.insert(name).second) return;
  auto found = types.find(name);
  if (found == types.end() || found->second == nullptr) return;
  const FileType& type = *found->second;
  files.extensions.insert(type.extensions.begin(), type.extensions.end());
  files.names.insert(type.filenames.begin(), type.filenames.end());
  if (!type.regexes.empty()) files.every_file = true;
  for (const std::string& parent : type.inherit) {
    AddFileType(types, parent, files, seen);
  }
}

RepositoryFiles RepositoryFilesOf(const Linter& linter) {
  RepositoryFiles files;
  const LinterCommand& command = linter.command();
  const std::vector<std::string>& types =
      command.files.empty() ? linter.definition().files : command.files;
  absl::flat_hash_set<std::string> seen;
  for (const std::string& name : types) {
    AddFileType(linter.context().file_types_by_name(), name, files, seen);
  }
  auto add_config = [&files](const base::RelativePath& path) {
    const std::string text = path.string();
    if (text.find('/') == std::string::npos) {
      files.names.insert(text);
    } else {
      files.config_paths.push_back(text);
    }
  };
  for (const base::RelativePath& path : command.direct_configs)
    add_config(path);
  for (const base::RelativePath& path : linter.definition().affects_cache) {
    add_config(path);
  }
  return files;
}

bool LeftOutOfRepository(std::string_view relative, std::string_view name) {
  return relative == ".git" || relative == ".torvy" || name == "__pycache__";
}

// Whether `tag` begins with the signature that marks a directory as a
// tool's cache (a CACHEDIR.TAG file, https://bford.info/cachedir/).
bool IsTaggedCache(const std::string& tag) {
  static constexpr std::string_view kSignature =
      "Signature: 8a477f597d28d172789f06886806bc55";
  const int fd = ::open(tag.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  std::array<char, kSignature.size()> head{};
  size_t read_so_far = 0;
  while (read_so_far < head.size()) {
    const ssize_t n =
        ::read(fd, head.data() + read_so_far, head.size() - read_so_far);
    if (n <= 0) break;
    read_so_far += static_cast<size_t>(n);
  }
  ::close(fd);
  return std::string_view(head.data(), read_so_far) == kSignature;
}

// A directory already walked, by device and inode, so links cannot loop.
using WalkedDirectories = absl::flat_hash_set<std::pair<dev_t, ino_t>>;

// Depth first, entries in byte order, so the same tree feeds the same bytes.
// A shadow tree of a source tree (its links into the source) is hashed as
// the tree it shows.
struct Mirror {
  // The source as the shadow tree's links name it, and its real path.
  std::string named;
  std::string real;
};

// Walks the tree below `relative` as the repository key feeds it: for each
// directory or link to one, `visit.Directory(path, full, own, target)`, then
// the walk goes inside unless it already walked it or the link leaves the
// tree; for each wanted regular file, `visit.File(path, full, own, target,
// real)`; for a directory it cannot open, `visit.Unreadable(relative)`. `own`
// is what lstat(2) said, `target` what stat(2) said, and `real` the file's
// path without links on the way (those of a shadow tree lead into the tree
// it shows): `real_directory` is that of `relative`.
template <typename Visitor>
void WalkRepositoryDirectory(const std::string& root,
                             const std::string& relative,
                             const std::string& real_directory,
                             const RepositoryFiles& files,
                             WalkedDirectories& walked, const Mirror* mirror,
                             Visitor& visit) {
  const std::string directory = relative.empty() ? root : root + "/" + relative;
  DIR* dir = ::opendir(directory.c_str());
  if (dir == nullptr) {
    visit.Unreadable(relative);
    return;
  }
  std::vector<std::string> names;
  while (const struct dirent* entry = ::readdir(dir)) {
    const std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  std::sort(names.begin(), names.end());
  // Each entry looked up by its name in the open directory: a large tree's
  // full paths would be walked from the root again for every file. The
  // directory is closed before the walk goes deeper.
  struct Entry {
    std::string path;
    const std::string* name;
    struct stat own;
    struct stat target;
    bool reaches;
  };
  std::vector<Entry> entries;
  entries.reserve(names.size());
  const int fd = ::dirfd(dir);
  for (const std::string& name : names) {
    std::string path = relative.empty() ? name : relative + "/" + name;
    if (LeftOutOfRepository(path, name)) continue;
    Entry& entry = entries.emplace_back();
    if (::fstatat(fd, name.c_str(), &entry.own, AT_SYMLINK_NOFOLLOW) != 0) {
      entries.pop_back();
      continue;
    }
    entry.path = std::move(path);
    entry.name = &name;
    entry.target = entry.own;
    entry.reaches = !S_ISLNK(entry.own.st_mode) ||
                    ::fstatat(fd, name.c_str(), &entry.target, 0) == 0;
    if (!entry.reaches) entry.target = entry.own;
  }
  ::closedir(dir);
  for (Entry& entry : entries) {
    const std::string& path = entry.path;
    const std::string& name = *entry.name;
    const std::string full = root + "/" + path;
    const struct stat& own = entry.own;
    const struct stat& target = entry.target;
    const bool reaches = entry.reaches;
    if (reaches && S_ISDIR(target.st_mode)) {
      // A tool's own cache (mypy's, pytest's, ...) changes as the tool runs
      // and is no linter's source: a run of the user's own mypy must not
      // re-key every command that reads the repository.
      if (IsTaggedCache(full + "/CACHEDIR.TAG")) continue;
      bool inside = !S_ISLNK(own.st_mode);
      std::string real_inside = real_directory + "/" + name;
      if (!inside) {
        // A link to a directory of the tree is walked like the directory.
        std::error_code error;
        std::filesystem::path real = std::filesystem::canonical(full, error);
        inside = !error && (real.native().starts_with(root + "/") ||
                            (mirror != nullptr &&
                             real.native().starts_with(mirror->real + "/")));
        real_inside = std::move(real).native();
      }
      visit.Directory(path, full, own, target);
      if (inside && walked.emplace(target.st_dev, target.st_ino).second) {
        WalkRepositoryDirectory(root, path, real_inside, files, walked, mirror,
                                visit);
      }
      continue;
    }
    // Pipes, sockets and devices are nobody's source.
    if (!reaches || !S_ISREG(target.st_mode) || !files.Wanted(path, name)) {
      continue;
    }
    const std::string real =
        S_ISLNK(own.st_mode) ? std::string() : real_directory + "/" + name;
    visit.File(path, full, own, target, real);
  }
}

// Feeds the repository key: each entry's kind and path, a link's text (a
// link leaving the tree is fed by its text alone), a file's digest.
struct KeyFeeder {
  base::FieldHasher& hasher;
  const Mirror* mirror;
  std::vector<WalkedEntry>* entries = nullptr;

  void Unreadable(const std::string& relative) {
    hasher.U8(3);
    hasher.String(relative);
  }

  void Directory(const std::string& path, const std::string& full,
                 const struct stat& own, const struct stat& target) {
    if (entries != nullptr) entries->push_back({path, own, target});
    hasher.U8(1);
    hasher.String(path);
    if (!S_ISLNK(own.st_mode)) return;
    std::array<char, 4096> link{};
    const ssize_t length = ::readlink(full.c_str(), link.data(), link.size());
    std::string_view text(link.data(), length > 0 ? length : 0);
    // The shadow tree's own link stands for the source's entry: a
    // directory, or a link of the source fed by its own text.
    const bool shadowed =
        mirror != nullptr &&
        text.size() == mirror->named.size() + 1 + path.size() &&
        text.starts_with(mirror->named) && text[mirror->named.size()] == '/' &&
        text.ends_with(path);
    if (shadowed) {
      const std::string source(text);
      const ssize_t own_length =
          ::readlink(source.c_str(), link.data(), link.size());
      text = std::string_view(link.data(), own_length > 0 ? own_length : 0);
      if (own_length > 0) hasher.String(text);
    } else {
      hasher.String(text);
    }
  }

  void File(const std::string& path, const std::string& full,
            const struct stat& own, const struct stat& target,
            const std::string& real) {
    if (entries != nullptr) entries->push_back({path, own, target});
    hasher.U8(4);
    hasher.String(path);
    try {
      // By its real path: a shadow tree made anew for each run shows the
      // files of the tree, whose digests are known.
      const std::array<uint8_t, 32> digest =
          DigestOfFileAs(real.empty() ? full : real, &target);
      hasher.U8(1);
      hasher.Raw(digest.data(), digest.size());
    } catch (const base::ErrnoException&) {
      hasher.U8(0);
    }
  }
};

// Lists the paths the key feeds: each directory and link to one, and each
// wanted file, in walk order (a directory reached by two names by the one
// it feeds).
struct PathLister {
  std::vector<std::string>& paths;

  void Unreadable(const std::string&) {}
  void Directory(const std::string& path, const std::string&,
                 const struct stat&, const struct stat&) {
    paths.push_back(path);
  }
  void File(const std::string& path, const std::string&, const struct stat&,
            const struct stat&, const std::string&) {
    paths.push_back(path);
  }
};

// Where a walk of the repository starts: the files it wants, the real path
// of its root, and the root as already walked.
struct RepositoryWalk {
  RepositoryWalk(const Linter& linter, const base::AbsolutePath& root,
                 bool every_file)
      : files(RepositoryFilesOf(linter)) {
    files.every_file = files.every_file || every_file;
    std::error_code error;
    const std::filesystem::path real =
        std::filesystem::canonical(root.path(), error);
    top = error ? root.string() : real.string();
    struct stat info {};
    if (::stat(top.c_str(), &info) == 0) {
      walked.emplace(info.st_dev, info.st_ino);
    }
  }

  RepositoryFiles files;
  std::string top;
  WalkedDirectories walked;
};

}  // namespace

bool FeedsRepositoryKey(const Linter& linter, std::string_view relative) {
  const size_t slash = relative.rfind('/');
  const std::string_view name =
      slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  return RepositoryFilesOf(linter).Wanted(relative, name);
}

void HashRepositoryInputs(const Linter& linter, const base::AbsolutePath& root,
                          base::FieldHasher& hasher, bool every_file,
                          const base::AbsolutePath* shadow_of,
                          std::vector<WalkedEntry>* entries) {
  RepositoryWalk walk(linter, root, every_file);
  hasher.U8(walk.files.every_file);
  std::optional<Mirror> mirror;
  if (shadow_of != nullptr) {
    std::error_code error;
    const std::filesystem::path source =
        std::filesystem::canonical(shadow_of->path(), error);
    mirror = Mirror{shadow_of->string(),
                    error ? shadow_of->string() : source.string()};
  }
  KeyFeeder feeder{hasher, mirror ? &*mirror : nullptr, entries};
  WalkRepositoryDirectory(walk.top, "", walk.top, walk.files, walk.walked,
                          feeder.mirror, feeder);
  hasher.U8(0);
}

std::vector<std::string> ListRepositoryInputs(const Linter& linter,
                                              const base::AbsolutePath& root,
                                              bool every_file) {
  RepositoryWalk walk(linter, root, every_file);
  std::vector<std::string> paths;
  PathLister lister{paths};
  WalkRepositoryDirectory(walk.top, "", walk.top, walk.files, walk.walked,
                          nullptr, lister);
  return paths;
}

std::vector<std::string> ListDirectoryFiles(const base::AbsolutePath& root,
                                            std::string_view relative) {
  struct FileLister {
    std::vector<std::string>& paths;
    void Unreadable(const std::string&) {}
    void Directory(const std::string&, const std::string&, const struct stat&,
                   const struct stat&) {}
    void File(const std::string& path, const std::string&, const struct stat&,
              const struct stat&, const std::string&) {
      paths.push_back(path);
    }
  };
  RepositoryFiles files;
  files.every_file = true;
  std::error_code error;
  const std::filesystem::path real =
      std::filesystem::canonical(root.path(), error);
  const std::string top = error ? root.string() : real.string();
  const std::string start = relative == "." ? "" : std::string(relative);
  WalkedDirectories walked;
  struct stat info {};
  if (::stat(top.c_str(), &info) == 0) walked.emplace(info.st_dev, info.st_ino);
  const std::string directory = start.empty() ? top : top + "/" + start;
  if (::stat(directory.c_str(), &info) == 0) {
    walked.emplace(info.st_dev, info.st_ino);
  }
  std::vector<std::string> paths;
  FileLister lister{paths};
  WalkRepositoryDirectory(top, start, directory, files, walked, nullptr,
                          lister);
  return paths;
}

namespace {

// A variable a tool reads its settings from, by its name or, with `prefix`,
// by the start of its name in any case (as a settings loader that takes any
// of its prefix reads them); `names_file` when its value is a settings file.
struct SettingsVariable {
  std::string_view name;
  bool prefix = false;
  bool names_file = false;
};

// The variables each default linter reads, as its documentation says.
const absl::flat_hash_map<std::string_view, std::vector<SettingsVariable>>&
SettingsVariablesByDefinition() {
  static const auto* const kVariables =
      new absl::flat_hash_map<std::string_view, std::vector<SettingsVariable>>{
          {"pylint", {{"PYLINTRC", false, true}, {"PYTHONPATH"}}},
          {"mypy", {{"MYPYPATH"}, {"PYTHONPATH"}}},
          {"shellcheck", {{"SHELLCHECK_OPTS"}}},
          {"yamllint", {{"YAMLLINT_CONFIG_FILE", false, true}}},
          {"rubocop", {{"RUBOCOP_OPTS"}}},
          {"ansible-lint",
           {{"ANSIBLE_CONFIG", false, true}, {"ANSIBLE_", true}}},
          // Its settings loader takes any variable of its name's prefix,
          // and one of them names a file.
          {"markdownlint",
           {{"markdownlint_config", false, true}, {"markdownlint_", true}}},
          {"eslint", {{"ESLINT_USE_FLAT_CONFIG"}}},
          {"taplo", {{"TAPLO_CONFIG", false, true}}},
      };
  return *kVariables;
}

bool StartsWithInAnyCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

std::vector<std::pair<std::string, std::string>> SettingsVariables(
    std::string_view definition, const base::ProcessEnvironment& env) {
  std::vector<std::pair<std::string, std::string>> found;
  const auto& table = SettingsVariablesByDefinition();
  const auto variables = table.find(definition);
  if (variables == table.end()) return found;
  for (const std::string& entry : env.entries()) {
    const size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    const std::string_view name = std::string_view(entry).substr(0, equals);
    const bool wanted = std::any_of(
        variables->second.begin(), variables->second.end(),
        [name](const SettingsVariable& variable) {
          return variable.prefix ? StartsWithInAnyCase(name, variable.name)
                                 : name == variable.name;
        });
    if (wanted) found.emplace_back(name, entry.substr(equals + 1));
  }
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto& a, const auto& b) {
                            return a.first == b.first;
                          }),
              found.end());
  return found;
}

void HashSettingsVariables(
    const std::vector<std::pair<std::string, std::string>>& variables,
    base::FieldHasher& hasher) {
  hasher.U64(variables.size());
  for (const auto& [name, value] : variables) {
    hasher.String(name);
    hasher.String(value);
  }
}

std::vector<std::string> UserConfigFiles(std::string_view definition,
                                         const base::ProcessEnvironment& env) {
  // Where each tool looks in its user's home, most only when the repository
  // has no settings of their own (as their documentation says, and for the
  // Python tools their lookup code), and machine-wide. kConfig: below
  // $XDG_CONFIG_HOME, ~/.config without it; a tool that reads ~/.config by
  // that name has an entry of its own for it.
  enum class Base { kHome, kConfig, kMachine };
  struct Place {
    Base base;
    std::string_view path;
  };
  constexpr Base kHome = Base::kHome;
  constexpr Base kConfig = Base::kConfig;
  constexpr Base kMachine = Base::kMachine;
  static const auto* const kPlaces =
      new absl::flat_hash_map<std::string_view, std::vector<Place>>{
          {"shellcheck", {{kHome, ".shellcheckrc"}, {kConfig, "shellcheckrc"}}},
          {"pylint",
           {{kHome, ".pylintrc"},
            {kHome, ".config/pylintrc"},
            {kMachine, "/etc/pylintrc"}}},
          {"mypy",
           {{kConfig, "mypy/config"},
            {kHome, ".config/mypy/config"},
            {kHome, ".mypy.ini"}}},
          {"black", {{kConfig, "black"}}},
          {"yamllint",
           {{kConfig, "yamllint/config"}, {kHome, ".config/yamllint/config"}}},
          {"rubocop",
           {{kHome, ".rubocop.yml"}, {kConfig, "rubocop/config.yml"}}},
          // Its settings names in the home and in its configuration
          // directory, which is ~/.config/sqlfluff while there is one.
          {"sqlfluff",
           {{kHome, "setup.cfg"},
            {kHome, "tox.ini"},
            {kHome, "pep8.ini"},
            {kHome, ".sqlfluff"},
            {kHome, "pyproject.toml"},
            {kHome, ".config/sqlfluff/setup.cfg"},
            {kHome, ".config/sqlfluff/tox.ini"},
            {kHome, ".config/sqlfluff/pep8.ini"},
            {kHome, ".config/sqlfluff/.sqlfluff"},
            {kHome, ".config/sqlfluff/pyproject.toml"},
            {kConfig, "sqlfluff/setup.cfg"},
            {kConfig, "sqlfluff/tox.ini"},
            {kConfig, "sqlfluff/pep8.ini"},
            {kConfig, "sqlfluff/.sqlfluff"},
            {kConfig, "sqlfluff/pyproject.toml"}}},
          {"markdownlint",
           {{kMachine, "/etc/markdownlintrc"},
            {kMachine, "/etc/markdownlint/config"},
            {kHome, ".markdownlintrc"},
            {kHome, ".markdownlint/config"},
            {kHome, ".config/markdownlint"},
            {kHome, ".config/markdownlint/config"}}},
      };
  std::vector<std::string> paths;
  const auto add = [&paths](std::string path) {
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  };
  // A settings file a variable names, wherever it lies.
  for (const auto& [name, value] : SettingsVariables(definition, env)) {
    const auto& table = SettingsVariablesByDefinition();
    const std::vector<SettingsVariable>& variables =
        table.find(definition)->second;
    const bool names_file =
        std::any_of(variables.begin(), variables.end(),
                    [&name](const SettingsVariable& variable) {
                      return variable.names_file && !variable.prefix &&
                             variable.name == name;
                    });
    if (names_file && value.starts_with('/')) add(value);
  }
  const auto found = kPlaces->find(definition);
  if (found == kPlaces->end()) return paths;
  const std::optional<std::string_view> home = env.Get("HOME");
  const bool has_home = home && !home->empty() && home->starts_with('/');
  std::string config = has_home ? std::string(*home) + "/.config" : "";
  if (const std::optional<std::string_view> xdg = env.Get("XDG_CONFIG_HOME");
      has_home && xdg && xdg->starts_with('/')) {
    config = std::string(*xdg);
  }
  for (const Place& place : found->second) {
    if (place.base == kMachine) {
      add(std::string(place.path));
      continue;
    }
    if (!has_home) continue;
    std::string path = place.base == kConfig ? config : std::string(*home);
    path += '/';
    path += place.path;
    add(std::move(path));
  }
  return paths;
}

void HashUserConfigFiles(const std::vector<std::string>& paths,
                         base::FieldHasher& hasher) {
  hasher.U64(paths.size());
  for (const std::string& path : paths) {
    hasher.String(path);
    struct stat info {};
    // A directory there is no settings file to the tool either.
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
      hasher.U8(0);
      continue;
    }
    try {
      const std::array<uint8_t, 32> digest = DigestOfFile(path);
      hasher.U8(1);
      hasher.Raw(digest.data(), digest.size());
    } catch (const base::ErrnoException&) {
      hasher.U8(2);
    }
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

void HashLinterSettings(const Linter& linter, const RunInputs& inputs,
                        base::FieldHasher& hasher) {
  const LinterDefinition& def = linter.definition();
  const LinterCommand& command = linter.command();

  hasher.String(def.name);
  hasher.String(command.name);
  hasher.U32(static_cast<uint32_t>(command.output));
  hasher.String(command.parse_regex);
  Strings(command.character_column_codes, hasher);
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
  hasher.U8(command.reads_repository);
  hasher.String(command.reads_repository_if_config);
  hasher.String(command.runs_alone_if_contents);

  hasher.U8(command.parser.has_value());
  if (command.parser) {
    hasher.String(command.parser->run);
    hasher.U8(command.parser->runtime.has_value());
    if (command.parser->runtime) {
      hasher.U32(static_cast<uint32_t>(*command.parser->runtime));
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
    hasher.U8(tool != nullptr);
    if (tool != nullptr) {
      const runtimes::Digest& digest = tool->GetHash();
      hasher.Raw(digest.data(), digest.size());
    }
  }
  RuntimeIdentity(linter.resolved_runtime(), hasher);
  hasher.String(base::CliVersion().ToString());

  hasher.U64(def.environment.size());
  for (const base::EnvsEntry& entry : def.environment) {
    hasher.String(entry.name);
    hasher.U8(entry.optional);
    hasher.String(entry.value);
    Strings(entry.list, hasher);
  }

  HashCompileCommand(inputs.compile_command, hasher);
  hasher.U8(inputs.system_executable.has_value());
  if (inputs.system_executable) Executable(*inputs.system_executable, hasher);
}

}  // namespace torvy::cli::lint
