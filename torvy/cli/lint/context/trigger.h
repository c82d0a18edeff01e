// Triggers: what a matched file turns into. A file that matches a pattern of
// the lint context's trigger sets reaches the trigger filed under it, and
// the trigger appends the lint targets of that file: a linter command and
// the path it is run on.
//
//   std::vector<TargetToLint> targets;
//   trigger->AppendTargets(targets, root, RelativePath("src/a.py"), "python");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/relative_path.h"

namespace torvy::cli::lint {

class Linter;

// One lint target: the command to run and the path it is run on.
struct TargetToLint {
  const Linter* linter = nullptr;
  base::RelativePath target;
  // The trigger-set entry that matched: the file type, or "custom".
  std::string trigger_name;

  friend bool operator==(const TargetToLint&, const TargetToLint&) = default;
};

class Trigger3 {
 public:
  virtual ~Trigger3() = default;

  // Appends the targets of the matched `file` to `targets`; never removes or
  // reorders entries.
  virtual void AppendTargets(std::vector<TargetToLint>& targets,
                             const base::AbsolutePath& root,
                             const base::RelativePath& file,
                             std::string_view trigger_name) const = 0;

  // The linter whose one target for `file` is `file` itself, so a caller
  // may take the file as the target without asking; null when the targets
  // must come from AppendTargets.
  virtual const Linter* FileTargetLinter(
      const base::RelativePath& /*file*/) const {
    return nullptr;
  }
};

// The trigger of one linter command: its `target` template resolved for the
// matched file.
class DefaultTrigger final : public Trigger3 {
 public:
  explicit DefaultTrigger(const Linter* linter, std::string name = {})
      : linter_(linter), name_(std::move(name)) {}

  // Appends at most one target. The template knows "file", "parent",
  // "parent_with(X)" (no target when no directory up to the root holds X)
  // and "root_or_parent_with(X)" (the root then). Throws UserException for
  // any other token, and what RelativePath throws for a path that leaves
  // the root.
  void AppendTargets(std::vector<TargetToLint>& targets,
                     const base::AbsolutePath& root,
                     const base::RelativePath& file,
                     std::string_view trigger_name) const override;

  // The linter when its template is the plain "${file}" and `file` stays
  // below the root.
  const Linter* FileTargetLinter(const base::RelativePath& file) const override;

  const Linter* linter() const { return linter_; }

 private:
  const Linter* linter_;
  std::string name_;
};

// A configured trigger: whatever file reaches it, its linters lint its fixed
// targets.
class ConfigTrigger final : public Trigger3 {
 public:
  ConfigTrigger(std::vector<const Linter*> linters,
                std::vector<base::RelativePath> targets)
      : linters_(std::move(linters)), targets_(std::move(targets)) {}

  // One target per linter and target, linter-major.
  void AppendTargets(std::vector<TargetToLint>& targets,
                     const base::AbsolutePath& root,
                     const base::RelativePath& file,
                     std::string_view trigger_name) const override;

  const std::vector<const Linter*>& linters() const { return linters_; }
  const std::vector<base::RelativePath>& targets() const { return targets_; }

 private:
  std::vector<const Linter*> linters_;
  std::vector<base::RelativePath> targets_;
};

}  // namespace torvy::cli::lint
