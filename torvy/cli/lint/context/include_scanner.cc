/*
 * Collects the files whose content can decide a lint result and puts them into a KnownInputs map.
 * BasicIncludeScan walks from the target's directory up to the root looking for configuration
 * names, then AddNamedSettings follows the references inside the settings files it found.
 * CompileCommandsIncludeScanner runs that scan first and then adds what the compiler prints for
 * "-M", read by ParseDependencyRule. PreprocessorIncludeScan works apart from both and follows
 * "#include" lines as text. Entries go in with try_emplace, so the order of the steps settles
 * which kind a file keeps. ConfigProbes shares disk answers between targets behind one mutex,
 * which is not held while the disk is read.
 */
#include "torvy/cli/lint/context/include_scanner.h"

#include <absl/container/flat_hash_set.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/context/execution_context.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter_hash.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/context/settings_references.h"
#include "torvy/cli/lint/definition/compile_commands_database.h"
#include "torvy/cli/lint/definition/lint_exceptions.h"
#include "torvy/cli/lint/definition/linter_definition.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

// A plain stat: the walk probes every name at every level for every
// target of a run.
bool IsRegularFileOnDisk(const std::string& path) {
  struct stat info {};
  // A failed stat, be it for a missing file or a parent that may not be searched, reads as "no".
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

bool IsDirectoryOnDisk(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

void Insert(KnownInputs& inputs, const fs::path& path,
            const base::AbsolutePath& root, LinterInputType type) {
  // The first kind stays: a target ".torvy/configs/.tidy" entered as kIncludeScan keeps that kind
  // when the hidden lookup at the root finds it again.
  inputs.try_emplace(base::MakeRelativePath(path, root), type);
}

// The files the settings file at `path` names; an unreadable one names
// none, as the tool cannot read it either.
std::vector<std::string> ReadNamedFiles(const std::string& path,
                                        SettingsDialect dialect,
                                        const std::string& directory,
                                        const std::string& root) {
  std::string text;
  try {
    text = base::ReadRegularFile(path);
  } catch (const std::exception& e) {
    spdlog::debug("{} not read for the files it names: {}", path, e.what());
    // With probes this empty list is stored like any other answer, so the failure is not retried
    // under the same key in that run.
    return {};
  }
  return NamedSettingsFiles(path, text, dialect, directory, root);
}

// Paths hold any byte but NUL.
std::string NamedFilesKey(const std::string& file, const std::string& directory,
                          SettingsDialect dialect) {
  // The separators keep different pairs apart: without them file "/r/a" seen in "/b" and file "/r"
  // seen in "/a/b" would both give "/r/a/b". Directory and dialect belong to the key because both
  // are passed to the parser and can change what the same text names.
  std::string key = file;
  key.push_back('\0');
  key += directory;
  key.push_back('\0');
  key += std::to_string(static_cast<int32_t>(dialect));
  return key;
}

// Adds what the settings files among `inputs` name, transitively: the tool
// reads those too. Only the command's own settings names are read, and only
// files below `root` are taken.
void AddNamedSettings(
    KnownInputs& inputs, const LinterCommand& command,
    const base::AbsolutePath& root, const ConfigProbes* probes,
    const std::function<bool(const std::string&)>& is_regular) {
  absl::flat_hash_set<std::string> names;
  for (const base::RelativePath& name : command.direct_configs) {
    // Only the last component counts, so a configured "conf/.tidy" makes every input called
    // ".tidy" a candidate, wherever it lies.
    names.insert(name.path().filename().string());
  }
  if (command.linter != nullptr) {
    for (const base::RelativePath& name : command.linter->affects_cache) {
      names.insert(name.path().filename().string());
    }
  }
  struct Pending {
    std::string file;
    // Where the tool sees the file.
    std::string directory;
    // A file that settings name is read as theirs.
    SettingsDialect dialect;
  };
  std::vector<Pending> pending;
  // Read once each: a named file may be in the inputs already, as the
  // target, and still name more.
  absl::flat_hash_set<std::string> seen;
  // The starting files are gathered before anything is inserted: an insert into a flat_hash_map
  // may rehash and would invalidate this iteration.
  for (const auto& [path, type] : inputs) {
    const std::string name = path.path().filename().string();
    if (!names.contains(name)) continue;
    const SettingsDialect dialect = SettingsDialectOf(name);
    if (dialect == SettingsDialect::kNone) continue;
    const base::AbsolutePath full = root / path;
    seen.insert(full.string());
    // A hidden configuration file is linked at the root of the run.
    pending.push_back({full.string(),
                       type == LinterInputType::kHiddenConfigIncludeScan
                           ? root.string()
                           : full.path().parent_path().string(),
                       dialect});
  }
  const fs::path& root_path = root.path();
  while (!pending.empty()) {
    // Moved out before the pop, because the pushes below may reallocate the vector. The lambda
    // refers to this copy and is called within the same round.
    const Pending next = std::move(pending.back());
    pending.pop_back();
    auto read = [&] {
      return ReadNamedFiles(next.file, next.dialect, next.directory,
                            root.string());
    };
    const std::vector<std::string> named =
        probes != nullptr
            ? probes->NamedFiles(
                  NamedFilesKey(next.file, next.directory, next.dialect), read)
            : read();
    for (const std::string& candidate : named) {
      // The comparison is by text. For root "/r", "/x/y" becomes "../x/y" and is dropped, while
      // "/r/..x" becomes "..x" and stays, since the whole first component is compared. The disk is
      // asked last, for paths that passed.
      const fs::path relative =
          fs::path(candidate).lexically_relative(root_path);
      if (relative.empty() || *relative.begin() == ".." ||
          !is_regular(candidate)) {
        continue;
      }
      inputs.try_emplace(base::RelativePath(relative),
                         LinterInputType::kIncludeScan);
      // Tracked apart from `inputs`, so a file that was an input already is still read for its own
      // references. A path enters `pending` once, which ends the loop when settings files name
      // each other.
      if (seen.insert(candidate).second) {
        pending.push_back({candidate,
                           fs::path(candidate).parent_path().string(),
                           next.dialect});
      }
    }
  }
}

}  // namespace

// `answers` must be one of the maps that mutex_ guards. The lock is dropped around the probe so
// that a slow disk does not hold up other threads. Two threads that miss the same path together
// both probe it: the first stored answer stays, and each returns what it saw itself.
bool ConfigProbes::Ask(absl::flat_hash_map<std::string, bool>& answers,
                       const std::string& path,
                       bool (*probe)(const std::string&)) const {
  {
    std::lock_guard lock(mutex_);
    auto found = answers.find(path);
    if (found != answers.end()) return found->second;
  }
  const bool answer = probe(path);
  std::lock_guard lock(mutex_);
  answers.try_emplace(path, answer);
  return answer;
}

bool ConfigProbes::IsRegularFile(const std::string& path) const {
  return Ask(known_, path, IsRegularFileOnDisk);
}

bool ConfigProbes::IsDirectory(const std::string& path) const {
  // Kept in a map of its own, because one path has two different answers: for a directory "src"
  // this one says yes and IsRegularFile says no.
  return Ask(directories_, path, IsDirectoryOnDisk);
}

// `read` runs without the lock, so it may take its time over the disk, and two threads may both
// run it for one key. Unlike Ask, both then return the list that was stored first.
std::vector<std::string> ConfigProbes::NamedFiles(
    const std::string& key,
    const std::function<std::vector<std::string>()>& read) const {
  {
    std::lock_guard lock(mutex_);
    auto found = named_.find(key);
    if (found != named_.end()) return found->second;
  }
  std::vector<std::string> files = read();
  std::lock_guard lock(mutex_);
  // The result is copied while the lock is still held; another thread's insert could otherwise
  // move the entry during the copy.
  return named_.try_emplace(key, std::move(files)).first->second;
}

IncludeScanner::~IncludeScanner() = default;

// The context borrows from `execution` and its application, so both have to outlive the scans that
// use it. Without a session the cancel flag keeps its default, and a missing compile command is an
// error.
IncludeScanContext IncludeScanContextOf(const ExecutionContext& execution) {
  IncludeScanContext context;
  context.paths = execution.app_->paths.get();
  context.database = execution.compile_commands_database_.get();
  context.probes = &execution.config_probes_;
  if (execution.session_ != nullptr) {
    context.missing_compile_command_cancels =
        execution.session_->GetLintContext()
            ->config()
            .skip_missing_compile_command;
  }
  return context;
}

// Works in three steps: enter the target, or the files of a directory target, then gather the
// names to look for, then walk up one directory at a time. The walk compares and cuts path strings
// and reuses its buffers, as it runs for every target.
void BasicIncludeScan(KnownInputs& inputs, const LinterCommand& command,
                      const base::AbsolutePath& root, std::string_view target,
                      const config::Paths& paths, const ConfigProbes* probes) {
  auto is_regular = [probes](const std::string& path) {
    return probes != nullptr ? probes->IsRegularFile(path)
                             : IsRegularFileOnDisk(path);
  };
  auto is_directory = [probes](const std::string& path) {
    return probes != nullptr ? probes->IsDirectory(path)
                             : IsDirectoryOnDisk(path);
  };
  const base::AbsolutePath full = root / target;
  base::AbsolutePath directory = full;
  struct stat info {};
  // Asked directly and not through the probes; the answer serves both the choice of the starting
  // directory and the target's own lookup in the walk.
  const bool found = ::stat(full.string().c_str(), &info) == 0;
  const bool target_regular = found && S_ISREG(info.st_mode);
  // A missing target is treated as a file: "src/gone.cc" becomes an input and the walk starts in
  // "src".
  if (!found || !S_ISDIR(info.st_mode)) {
    inputs.try_emplace(base::RelativePath(target),
                       LinterInputType::kIncludeScan);
    directory = base::AbsolutePath(full.path().parent_path());
  } else if (command.cache_results) {
    // A run on a directory reads what it holds: each of its files keys the
    // stored result and is shown to the run.
    for (const std::string& file : ListDirectoryFiles(root, target)) {
      inputs.try_emplace(base::RelativePath(file),
                         LinterInputType::kIncludeScan);
    }
  }
  const fs::path repo_root = paths.repo_root;
  // Made relative to the repository so that they can be joined to `root`, which may be another
  // tree: "/repo/.torvy/configs" becomes ".torvy/configs".
  const std::string configs =
      paths.configs_dir.lexically_relative(repo_root).string();
  const std::string config =
      paths.config_dir.lexically_relative(repo_root).string();

  // Pointers into `command` and to the local `target_name`, not copies. The walk recognises the
  // target by its address, so a configured name with the same text is still handled as a
  // configured one.
  std::vector<const fs::path*> names;
  const fs::path target_name(target);
  names.push_back(&target_name);
  if (command.linter != nullptr) {
    for (const base::RelativePath& name : command.linter->affects_cache) {
      names.push_back(&name.path());
    }
  }
  for (const base::RelativePath& name : command.direct_configs) {
    names.push_back(&name.path());
  }

  const std::string& root_text = root.string();
  std::string dir = directory.string();
  std::string probe;
  // A second buffer, because the directory check runs while `probe` already holds the path to be
  // asked next.
  std::string directory_probe;
  // `base` joined with the parts, in `out`.
  auto join =
      [](std::string& out, const std::string& base,
         std::initializer_list<std::string_view> parts) -> const std::string& {
    out = base;
    for (std::string_view part : parts) {
      // Adds a slash only where one is lacking, so the base "/" with "a" gives "/a" and not "//a".
      if (out.empty() || out.back() != '/') out.push_back('/');
      out.append(part);
    }
    return out;
  };
  // A name with directories lies below its first one, which most levels
  // lack: one cached look at that directory spares a probe per target and
  // level.
  auto first_part_of = [](const fs::path& name) {
    // The view points into the name itself. "src/a/b.cc" gives "src"; ".tidy" gives an empty view,
    // which means there is no directory to check first.
    const std::string_view text = name.native();
    const size_t slash = text.find('/');
    return slash == std::string_view::npos ? std::string_view()
                                           : text.substr(0, slash);
  };
  const std::string_view first_part = first_part_of(target_name);
  auto may_hold = [&](const std::string& base,
                      std::initializer_list<std::string_view> parts) {
    return is_directory(join(directory_probe, base, parts));
  };
  while (true) {
    const bool at_root = dir == root_text;
    for (const fs::path* name : names) {
      const bool own_name = name == &target_name;
      bool regular = false;
      if (name->is_absolute()) {
        // An absolute name gives the same path at each level; repeated finds change nothing, as
        // the first entry stays.
        probe = name->native();
        regular = is_regular(probe);
      } else {
        join(probe, dir, {name->native()});
        // For root "/r" and target "src/a/b.cc" the first level asks for "/r/src/a/src/a/b.cc"; at
        // the root the joined path is the target itself, whose answer is known. A directory target
        // is not regular and so is not entered here.
        if (own_name && probe == full.string()) {
          regular = target_regular;  // the target itself, stat'ed above
        } else if (!own_name || first_part.empty() ||
                   may_hold(dir, {first_part})) {
          regular = is_regular(probe);
        }
      }
      if (regular) Insert(inputs, probe, root, LinterInputType::kIncludeScan);
      // The hidden directories are consulted at the root level alone, after the visible file of
      // the same name was entered.
      if (!at_root) continue;
      // "configs" wins over "config"; an absolute name stands for itself.
      if (name->is_absolute()) {
        if (is_regular(name->native())) {
          Insert(inputs, *name, root,
                 LinterInputType::kHiddenConfigIncludeScan);
        }
        continue;
      }
      const std::string_view name_first = first_part_of(*name);
      for (const std::string* hidden : {&configs, &config}) {
        // For a name without directories `name_first` is empty and the joined path ends in a
        // slash, such as "/r/.torvy/configs/", so this asks for the hidden directory itself. For
        // "src/a/b.cc" it asks for "/r/.torvy/configs/src".
        if (!may_hold(dir, {*hidden, name_first})) continue;
        if (is_regular(join(probe, dir, {*hidden, name->native()}))) {
          Insert(inputs, probe, root,
                 LinterInputType::kHiddenConfigIncludeScan);
          break;
        }
      }
    }
    // The target lies below the root, so the walk ends there.
    const bool inside = root_text == "/" ? dir.size() > 1
                                         : dir.size() > root_text.size() &&
                                               dir.starts_with(root_text) &&
                                               dir[root_text.size()] == '/';
    // The character after the root text must be a slash: with root "/r", "/r/src" is inside and
    // "/r2/src" is not. Root "/" has no such character to test, hence the length check. Leaving
    // here also bounds the walk for a start outside the root.
    if (at_root || !inside) break;
    const size_t slash = dir.rfind('/');
    // "/r/src" is cut to "/r"; "/r" is cut to "/" and not to an empty string.
    dir.resize(slash == 0 ? 1 : slash);
  }
  // Has to come last, since it starts from the settings files the walk has entered.
  AddNamedSettings(inputs, command, root, probes, is_regular);
}

void BasicIncludeScanner::Scan(KnownInputs& inputs,
                               const LinterCommand& command,
                               const base::AbsolutePath& root,
                               std::string_view target,
                               const IncludeScanContext& context) const {
  // `paths` is dereferenced and must be set; `probes` may be null.
  BasicIncludeScan(inputs, command, root, target, *context.paths,
                   context.probes);
}

void CompileCommandsIncludeScanner::Scan(
    KnownInputs& inputs, const LinterCommand& command,
    const base::AbsolutePath& root, std::string_view target,
    const IncludeScanContext& context) const {
  // Runs before anything that can throw for want of a command, so `inputs` holds the basic results
  // even when the rest fails.
  basic_.Scan(inputs, command, root, target, context);
  // Thrown outside the try below, so a run with no database fails even when
  // missing_compile_command_cancels is set.
  if (context.database == nullptr) {
    throw CompileCommandException(
        fmt::format("No compile commands found for file {}", target));
  }
  CompileCommand compile;
  try {
    compile = context.database->GetCompileCommand(target);
  } catch (const CompileCommandException& e) {
    if (context.missing_compile_command_cancels) {
      throw LintCancellationException(
          LintCancellationException::Reason{e.what()});
    }
    // Rethrown as it came, with its own type and message.
    throw;
  }
  // `compile` is a local copy, so the added option does not reach the database. "-M" asks the
  // compiler for the make rule of the file's dependencies, system headers included.
  compile.arguments.push_back("-M");
  const base::AbsolutePath working = root / compile.directory;
  base::ExecuteOptions options;
  options.run_from = working.string();
  options.capture_stdout = true;
  options.capture_stderr = true;
  // Outside the try that follows: if the compiler cannot be started there is no result to wrap,
  // and the error passes through unchanged.
  const base::ExecutionResult result =
      base::Execute(compile.arguments, std::move(options));
  try {
    // The exit status is tested as well, so a compiler that did not end by exiting counts as
    // failed whatever its code. The throw is caught below and becomes the nested cause.
    if (result.exit_code != 0 ||
        result.exit_status != base::ExitStatus::kExited) {
      throw std::runtime_error(
          "Compiler execution exited with non-zero code when performing "
          "include scanning");
    }
    for (const std::string& name : ParseDependencyRule(result.std_out)) {
      // With root "/r" and working directory "/r/build", "../src/a.c" becomes "/r/src/a.c" and
      // then "src/a.c". An absolute name replaces the working directory when joined:
      // "/usr/include/stdio.h" becomes "../usr/include/stdio.h" and is skipped.
      const fs::path relative = (working.path() / name)
                                    .lexically_normal()
                                    .lexically_relative(root.path());
      const std::string text = relative.string();
      // Outside the root: system and toolchain headers.
      if (text.size() >= 2 && text.starts_with("..")) continue;
      inputs.try_emplace(base::RelativePath(relative),
                         LinterInputType::kIncludeScan);
    }
  } catch (const std::exception&) {
    // Covers parse errors too, so the caller gets the compiler's output along with the reason.
    std::throw_with_nested(base::ExecutionException(result));
  }
}

// Skips the rule's target up to the first colon, then alternates between separators and names.
// Spaces and continued lines separate; a tab does not and stays part of a name.
std::vector<std::string> ParseDependencyRule(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    throw std::runtime_error(
        "Unable to find beginning of dependency list delimited by ':'");
  }
  std::vector<std::string> names;
  const size_t size = text.size();
  size_t position = colon + 1;
  while (position < size) {
    const char c = text[position];
    if (c == ' ') {
      ++position;
    } else if (c == '\\') {
      if (position + 1 == size) {
        throw std::runtime_error("Escaped character at EOF");
      }
      // Between names a backslash can only continue the line; one inside a name is handled by the
      // loop below.
      if (text[position + 1] != '\n') {
        throw std::runtime_error("Escaped character is not newline");
      }
      position += 2;
    } else if (c == '\n') {
      // Accepted as the very last character; anything after it, even another newline, is an error.
      if (position + 1 == size) break;
      throw std::runtime_error(
          "Expected single line in dependency file (not counting escaped "
          "newlines)");
    } else {
      std::string name;
      // The first character is no space, newline or backslash here, so each pass consumes
      // something and no empty name is stored.
      while (position < size) {
        const char d = text[position];
        if (d == ' ' || d == '\n') break;
        if (d == '\\') {
          // Left unconsumed for the outer loop: in "x.h\" before a newline the name ends as "x.h"
          // and the backslash is then read as a continuation. At the end of the text the outer
          // loop throws instead.
          if (position + 1 == size || text[position + 1] == '\n') break;
          name += text[position + 1];
          position += 2;
          continue;
        }
        name += d;
        ++position;
      }
      names.push_back(std::move(name));
    }
  }
  return names;
}

namespace {

// The names of the "#include" lines of `text`; false for one that names no
// file literally.
bool IncludedNames(std::string_view text, std::vector<std::string>& names) {
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    auto skip_blanks = [&line] {
      while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
        line.remove_prefix(1);
    };
    skip_blanks();
    if (line.empty() || line.front() != '#') continue;
    line.remove_prefix(1);
    skip_blanks();
    if (!line.starts_with("include")) continue;
    line.remove_prefix(7);
    if (line.starts_with("_next")) line.remove_prefix(5);
    // A line that ends right after "include" passes this test and is reported as naming no file
    // further down.
    if (!line.empty() && line.front() != ' ' && line.front() != '\t' &&
        line.front() != '"' && line.front() != '<') {
      continue;  // another directive, such as "#included_by"
    }
    skip_blanks();
    const char open = line.empty() ? '\0' : line.front();
    const char close = open == '"' ? '"' : open == '<' ? '>' : '\0';
    // The search starts past the opening character, which for quotes equals the closing one. In
    // "a.h" with its quotes the closing one is at 4, and the three characters from 1 are the name.
    const size_t closing =
        close == '\0' ? std::string_view::npos : line.find(close, 1);
    // Reached for a macro, for a bare directive and for an opening quote or bracket that is not
    // closed on its line.
    if (closing == std::string_view::npos) return false;
    names.emplace_back(line.substr(1, closing - 1));
  }
  return true;
}

}  // namespace

bool PreprocessorIncludeScan(KnownInputs& inputs,
                             const base::AbsolutePath& root,
                             std::string_view target,
                             const ConfigProbes* probes) {
  std::vector<fs::path> pending{fs::path(target).lexically_normal()};
  // The target counts as seen from the start, so an include that leads back to it neither enters
  // it nor reads it again.
  absl::flat_hash_set<std::string> seen{pending[0].string()};
  bool literal = true;
  while (!pending.empty()) {
    const fs::path file = std::move(pending.back());
    pending.pop_back();
    std::string text;
    try {
      text = base::File::Open(root.path() / file, O_RDONLY, "rb").ReadAll();
    } catch (const std::exception&) {
      continue;  // the tool says itself what it makes of an unreadable file
    }
    std::vector<std::string> names;
    // The scan goes on after a macro include, so the names before it are still followed and
    // `inputs` holds what could be found.
    if (!IncludedNames(text, names)) literal = false;
    for (const std::string& name : names) {
      if (name.empty() || name.front() == '/') continue;
      // Both places are tried and both are kept if present: "x.h" named in "src/a.c" can enter
      // "src/x.h" and "x.h".
      for (const fs::path& candidate :
           {(file.parent_path() / name).lexically_normal(),
            fs::path(name).lexically_normal()}) {
        const std::string key = candidate.string();
        if (key.empty() || key.starts_with("..")) continue;
        // Marked before the disk is asked, so an absent header is also looked up once per scan.
        if (!seen.insert(key).second) continue;
        // Most headers are named by many targets of the run: asked once.
        const std::string on_disk = (root.path() / candidate).string();
        if (probes != nullptr ? !probes->IsRegularFile(on_disk)
                              : !IsRegularFileOnDisk(on_disk)) {
          continue;
        }
        inputs.try_emplace(base::RelativePath(candidate),
                           LinterInputType::kIncludeScan);
        pending.push_back(candidate);
      }
    }
  }
  return literal;
}

}  // namespace torvy::cli::lint
