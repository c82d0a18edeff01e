#include "torvy/cli/lint/context/trigger.h"

#include <optional>
#include <set>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/lint/context/linter.h"

namespace torvy::cli::lint {
namespace {

constexpr std::string_view kParentWith = "parent_with(";
constexpr std::string_view kRootOrParentWith = "root_or_parent_with(";

// The argument of "prefix(X)", or nothing when `token` is not of that form.
std::optional<std::string_view> Argument(std::string_view token,
                                         std::string_view prefix) {
  if (!token.starts_with(prefix) || !token.ends_with(')')) return std::nullopt;
  return token.substr(prefix.size(), token.size() - prefix.size() - 1);
}

// The nearest directory from `file`'s own up to `root` that holds `name`,
// relative to the root.
std::optional<std::string> ParentWith(const base::AbsolutePath& root,
                                      const base::RelativePath& file,
                                      std::string_view name) {
  std::optional<std::filesystem::path> found =
      base::FindUpwards(root.path(), file.ParentPath().path(), name);
  if (!found) return std::nullopt;
  return base::MakeRelativePath(*found, root).string();
}

}  // namespace

const Linter* DefaultTrigger::FileTargetLinter(
    const base::RelativePath& file) const {
  // A path above the root must still fail as the resolved target would.
  const std::string& text = file.string();
  if (text == ".." || text.starts_with("../")) return nullptr;
  return linter_->command().target == "${file}" ? linter_ : nullptr;
}

void DefaultTrigger::AppendTargets(std::vector<TargetToLint>& targets,
                                   const base::AbsolutePath& root,
                                   const base::RelativePath& file,
                                   std::string_view trigger_name) const {
  // The common template needs no resolution: the file is already normal.
  if (FileTargetLinter(file) != nullptr) {
    targets.push_back(TargetToLint{linter_, file, std::string(trigger_name)});
    return;
  }
  base::TemplateResolver resolver;
  resolver.Add([&root, &file](std::string_view token) -> base::ReplacerAnswer {
    if (token == "file") return file.string();
    if (token == "parent") return file.ParentPath().string();
    // The longer prefix first: it ends with the shorter one's text.
    if (auto name = Argument(token, kRootOrParentWith)) {
      return ParentWith(root, file, *name).value_or(".");
    }
    if (auto name = Argument(token, kParentWith)) {
      std::optional<std::string> found = ParentWith(root, file, *name);
      if (!found) return base::ReplacerResult::kUnavailable;
      return *found;
    }
    return base::ReplacerResult::kNotFound;
  });
  std::set<std::string> used;
  std::optional<std::string> resolved;
  try {
    resolved = resolver.Resolve(linter_->command().target, used);
  } catch (const base::UnknownTokensException& e) {
    throw base::UserException(e.what());
  }
  if (!resolved) return;
  targets.push_back(TargetToLint{linter_, base::RelativePath(*resolved),
                                 std::string(trigger_name)});
}

void ConfigTrigger::AppendTargets(std::vector<TargetToLint>& targets,
                                  const base::AbsolutePath& /*root*/,
                                  const base::RelativePath& /*file*/,
                                  std::string_view trigger_name) const {
  for (const Linter* linter : linters_) {
    for (const base::RelativePath& target : targets_) {
      targets.push_back(
          TargetToLint{linter, target, std::string(trigger_name)});
    }
  }
}

}  // namespace torvy::cli::lint
