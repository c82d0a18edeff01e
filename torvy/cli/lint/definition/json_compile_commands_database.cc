/*
 * Turns compile_commands.json files into recorded compile commands. Query() picks the paths,
 * Load() reads each one and hands its items to ParseJsonItem(), and each result gets the extra
 * flags and goes into commands_ through Record(). As the first command of a key stays, the
 * visiting order matters: the climb from the linted files comes before the search roots.
 * GetDirectory() only looks into commands_, so it answers with the root until a query has found
 * the file.
 */
#include "torvy/cli/lint/definition/json_compile_commands_database.h"

#include <spdlog/spdlog.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFileName = "compile_commands.json";
constexpr std::string_view kBazelDocs =
    "https://docs.torvy.dev/check/configuration/bazel";

bool StartsWithDotDot(const std::string& path) {
  return path.size() >= 2 && path.compare(0, 2, "..") == 0;
}

// Whether the root text ending at `end` of `argument` ends a path component
// there: "/repo" inside "/repo2/x" names another directory.
bool EndsComponent(const std::string& argument, size_t end) {
  // Must come before the switch, which may read argument[end] only below the size.
  if (end == argument.size()) return true;
  // Besides a deeper path, a list separator or a closing quote may follow the root, as in
  // -DROOT="/repo" or /repo:/lib.
  switch (argument[end]) {
    case '/':
    case ':':
    case ';':
    case ',':
    case '"':
    case '\'':
      return true;
    default:
      return false;
  }
}

// Swaps each whole-component `root` in `argument` for `back`: with root "/repo" and back "..",
// "-I/repo/include" becomes "-I../include", while "-I/repo2/x" stays. The search goes on after
// each match, so inserted text is not scanned again.
std::string ReplaceRoot(const std::string& argument, const std::string& root,
                        const std::string& back) {
  // An empty root would be found at every position without advancing, and the loop would not end.
  if (root.empty()) return argument;
  std::string out;
  size_t position = 0;
  while (true) {
    const size_t found = argument.find(root, position);
    if (found == std::string::npos) break;
    const size_t end = found + root.size();
    out.append(argument, position, found - position);
    out += EndsComponent(argument, end) ? back : root;
    position = end;
  }
  out.append(argument, position, std::string::npos);
  return out;
}

}  // namespace

std::unique_ptr<CompileCommandsDatabase>
JsonCompileCommandsDatabase::Factory::Create(std::string root) const {
  return std::make_unique<JsonCompileCommandsDatabase>(std::move(root), roots_,
                                                       extra_flags_);
}

JsonCompileCommandsDatabase::JsonCompileCommandsDatabase(
    std::string root, std::vector<base::RelativePath> roots,
    std::vector<std::string> extra_flags)
    : root_(std::move(root)),
      roots_(std::move(roots)),
      extra_flags_(std::move(extra_flags)) {}

void JsonCompileCommandsDatabase::Query(
    const std::vector<base::RelativePath>& files) {
  // Shared by both passes: a directory can lie above a linted file and below a search root as
  // well.
  std::set<fs::path> tried;
  const base::AbsolutePath root(root_);
  for (const base::RelativePath& file : files) {
    base::AbsolutePath directory =
        base::AbsolutePath((root / file).path().parent_path());
    while (true) {
      Load(directory.path() / kFileName, tried);
      // The root's own file is loaded before the climb stops. The second test ends a climb that is
      // not below the root and would otherwise reach "/", which is its own parent.
      if (directory == root || !root.Contains(directory.path())) break;
      directory = base::AbsolutePath(directory.path().parent_path());
    }
  }
  for (const base::RelativePath& search_root : roots_) {
    const fs::path base = (root / search_root).path();
    std::error_code error;
    if (!fs::exists(base, error)) continue;
    // The walk yields only what is below `base`, so its own file is loaded here.
    Load(base / kFileName, tried);
    for (const fs::directory_entry& entry :
         fs::recursive_directory_iterator(base)) {
      // A symbolic link to a directory counts as one here, but the walk does not descend into it.
      if (entry.is_directory()) Load(entry.path() / kFileName, tried);
    }
  }
}

void JsonCompileCommandsDatabase::Load(const fs::path& path,
                                       std::set<fs::path>& tried) {
  // Marked before the existence check, so a missing file is not looked up again either.
  if (!tried.insert(path).second) return;
  std::error_code error;
  if (!fs::exists(path, error)) return;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw std::runtime_error(fmt::format("Could not read {}", path.string()));
  }
  // Strict: no comments, nothing after the value.
  const nlohmann::json value = nlohmann::json::parse(in);
  auto add = [&](const nlohmann::json& item) {
    std::optional<std::pair<std::string, CompileCommand>> parsed =
        ParseJsonItem(item);
    if (!parsed) return;
    CompileCommand& command = parsed->second;
    // Added at the end, where a later flag can override an earlier one of the command.
    command.arguments.insert(command.arguments.end(), extra_flags_.begin(),
                             extra_flags_.end());
    Record(std::move(parsed->first), std::move(command));
  };
  // Iterating an object yields its values, so items may also be the members of a top-level object.
  // Null records nothing; any other value fails the precondition in ParseJsonItem().
  if (value.is_array() || value.is_object()) {
    for (const nlohmann::json& item : value) add(item);
  } else if (!value.is_null()) {
    add(value);
  }
}

std::optional<std::pair<std::string, CompileCommand>>
JsonCompileCommandsDatabase::ParseJsonItem(const nlohmann::json& item) const {
  PRECONDITION(item.is_object());
  const base::AbsolutePath directory(
      item.at("directory").get_ref<const std::string&>());
  // An absolute "file" replaces the directory instead of being appended to it.
  const base::AbsolutePath file =
      directory / item.at("file").get_ref<const std::string&>();
  const fs::path root(root_);
  // The way from the command's directory to the root: ".." for /repo/build below /repo, "." for
  // the root itself.
  const std::string back = root.lexically_relative(directory.path()).string();
  std::string key = file.path().lexically_relative(root).string();
  // Decided before the arguments are read, so a file outside the root is skipped even when its
  // command is malformed.
  if (StartsWithDotDot(key)) return std::nullopt;

  std::vector<std::string> arguments;
  if (item.contains("arguments")) {
    arguments = item.at("arguments").get<std::vector<std::string>>();
  } else if (item.contains("command")) {
    arguments =
        base::SplitShellWords(item.at("command").get_ref<const std::string&>());
  } else {
    spdlog::info("Ignoring compile command without arguments or command: {}",
                 item.dump());
    return std::nullopt;
  }

  CompileCommand command;
  command.directory =
      directory.path().lexically_relative(root).lexically_normal().string();
  command.file = file.path()
                     .lexically_relative(directory.path())
                     .lexically_normal()
                     .string();
  for (size_t i = 0; i < arguments.size(); ++i) {
    std::string argument = ReplaceRoot(arguments[i], root_, back);
    // Compared after the rewrite and as whole words. GCC refuses -MF without an option such as
    // -MD, so the two have to go together.
    if (argument == "-fno-canonical-system-headers" || argument == "-MD") {
      continue;
    }
    if (argument == "-MF" || argument == "-o") {
      if (i + 1 >= arguments.size()) {
        throw std::runtime_error(
            fmt::format("{} expects an additional {} arguments, but not found",
                        argument, 1));
      }
      // Steps over the option's value; the loop's own increment then moves to the next word.
      ++i;
      continue;
    }
    command.arguments.push_back(std::move(argument));
  }
  return std::make_pair(std::move(key), std::move(command));
}

base::RelativePath JsonCompileCommandsDatabase::GetDirectory(
    const base::RelativePath& file) const {
  auto found = commands_.find(file.string());
  if (found == commands_.end()) return base::RelativePath();
  // A build directory beside the repository is "../build".
  return base::RelativePath(fs::path(found->second.directory), true);
}

std::vector<std::string> JsonCompileCommandsDatabase::ReplaceKey(
    std::string_view key) const {
  if (key == "${bazel}" || key == "${bazel_targets}") {
    base::ThrowUserException(
        "Failed to detect bazel in your workspace. Please review our docs on "
        "Using Bazel at {}",
        kBazelDocs);
  }
  return {};
}

}  // namespace torvy::cli::lint
