// The five interactive shells whose environment the program keeps in step
// with the repository: each knows its hook script (sourced from the user's
// start-up file, it calls `torvy shell-hooks NAME` before each prompt) and
// how to write variable changes as statements that it evaluates literally.
//
// Example:
//   ShellSet shells;
//   VariableChanges changes = {{"PATH", "/repo/.torvy/tools:/usr/bin"}};
//   std::string text = shells.bash.ExportStatements(changes);
//   // export PATH="/repo/.torvy/tools:/usr/bin";
#pragma once

#include <absl/container/flat_hash_map.h>

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace torvy::cli::shell {

// Variable name to its new value; no value removes the variable.
using VariableChanges =
    absl::flat_hash_map<std::string, std::optional<std::string>>;

class Shell {
 public:
  virtual ~Shell() = 0;

  const std::string& name() const { return name_; }

  // The hook text with "{torvy}" where the executable's path goes.
  virtual std::string HookScript() const = 0;
  // The statements that apply `changes`, each ending with ";", with nothing
  // between them (Elvish: one JSON object, "null" when empty).
  virtual std::string ExportStatements(
      const VariableChanges& changes) const = 0;
  // `text` as one literal word of this shell's script language.
  virtual std::string QuoteWord(std::string_view text) const = 0;
  // The user's start-up file, relative to HOME.
  virtual std::filesystem::path StartupFile() const = 0;
  // The line that makes the start-up file source `hook_file`.
  virtual std::string SourceLine(const std::filesystem::path& hook_file) const;

 protected:
  explicit Shell(std::string name) : name_(std::move(name)) {}

  std::string name_;
};

class Bash : public Shell {
 public:
  Bash() : Shell("bash") {}
  std::string HookScript() const override;
  std::string ExportStatements(const VariableChanges& changes) const override;
  std::string QuoteWord(std::string_view text) const override;
  std::filesystem::path StartupFile() const override;
};

class Zsh : public Bash {
 public:
  Zsh() { name_ = "zsh"; }
  std::string HookScript() const override;
  std::filesystem::path StartupFile() const override;
};

class Elvish : public Shell {
 public:
  Elvish() : Shell("elvish") {}
  std::string HookScript() const override;
  std::string ExportStatements(const VariableChanges& changes) const override;
  std::string QuoteWord(std::string_view text) const override;
  std::filesystem::path StartupFile() const override;
  std::string SourceLine(const std::filesystem::path& hook_file) const override;
};

class Tcsh : public Shell {
 public:
  Tcsh() : Shell("tcsh") {}
  std::string HookScript() const override;
  std::string ExportStatements(const VariableChanges& changes) const override;
  std::string QuoteWord(std::string_view text) const override;
  std::filesystem::path StartupFile() const override;
};

class Fish : public Shell {
 public:
  Fish() : Shell("fish") {}
  std::string HookScript() const override;
  std::string ExportStatements(const VariableChanges& changes) const override;
  std::string QuoteWord(std::string_view text) const override;
  std::filesystem::path StartupFile() const override;
};

// One shell of each kind, in the order of detection and of the hook files.
struct ShellSet {
  ShellSet() = default;
  ShellSet(const ShellSet&) = delete;
  ShellSet& operator=(const ShellSet&) = delete;

  Bash bash;
  Zsh zsh;
  Elvish elvish;
  Tcsh tcsh;
  Fish fish;
  const std::array<const Shell*, 5> shells_ = {&bash, &zsh, &elvish, &tcsh,
                                               &fish};
};

// RenderHookScript()
//
// The shell's hook text with every "{torvy}" replaced by `executable`,
// quoted as one word of that shell.
std::string RenderHookScript(const Shell& shell,
                             const std::filesystem::path& executable);

}  // namespace torvy::cli::shell
