// The language runtimes. Each is built by the runtime base; their package
// installers come with their own work and throw NotImplementedException
// until then.
#pragma once

#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::runtimes {

// A runtime whose package installer is not built yet.
class LanguageRuntime : public Runtime {
 public:
  using Runtime::Runtime;

  void InstallPackages(const base::ProcessEnvironment& caller_env,
                       const std::filesystem::path& install_dir,
                       const std::vector<base::NameAtVersion>& packages,
                       const base::ProcessEnvironment& env,
                       int64_t timeout_ms) override;
};

class NodeRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class PythonRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class GoRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class RustRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class RubyRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class JavaRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};
class GitBashRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;
};

// PHP also keeps the "phive" and "composer" download definitions. They are
// copies: the runtime is shared and may outlive the repository context
// whose definitions they come from.
class PhpRuntime final : public LanguageRuntime {
 public:
  using LanguageRuntime::LanguageRuntime;

  void SetPackageManagers(const base::Download* phive,
                          const base::Download* composer) {
    phive_ = phive ? std::optional<base::Download>(*phive) : std::nullopt;
    composer_ =
        composer ? std::optional<base::Download>(*composer) : std::nullopt;
  }
  const base::Download* phive() const { return phive_ ? &*phive_ : nullptr; }
  const base::Download* composer() const {
    return composer_ ? &*composer_ : nullptr;
  }

 private:
  std::optional<base::Download> phive_;
  std::optional<base::Download> composer_;
};

}  // namespace torvy::cli::runtimes
