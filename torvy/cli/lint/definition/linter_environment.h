// Composes the environment of every child process a linter starts: how much
// of the session's environment it inherits, and the entries of its runtime,
// the Git Bash runtime, its definition, its tools and the repository's
// node_modules.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "torvy/base/hardware/environment.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/strings/template.h"

namespace torvy::cli::runtimes {
class Runtime;
}  // namespace torvy::cli::runtimes

namespace torvy::cli::lint {

// The entries a runtime adds for linters.
struct RuntimeEntries {
  std::vector<base::EnvsEntry> linter_environment;
  std::vector<base::EnvsEntry> runtime_environment;
  // The system installation: entries pass the inherited values through.
  bool system = false;
};

// RuntimeEntriesOf()
//
// The entries of `runtime` as its settings and installation give them.
RuntimeEntries RuntimeEntriesOf(const runtimes::Runtime& runtime);

// A tool's entries, resolved with the tool's own resolver.
struct ToolEntries {
  base::TemplateResolver resolver;
  std::vector<base::EnvsEntry> environment;
};

// What the linter contributes to its children's environment.
struct LinterEnvironmentSpec {
  // The version the linter was enabled at: "SYSTEM", empty or pinned.
  std::string version;
  // Names a runtime and none of package, download, tools and main tool.
  bool plain_runtime_linter = false;
  std::vector<base::EnvsEntry> environment;
  // Set only when the linter runs in a lint context with such a runtime.
  std::optional<RuntimeEntries> git_bash;
  // Set when the linter uses the repository's node_modules.
  std::optional<RuntimeEntries> node_modules_runtime;
  std::vector<ToolEntries> tools;
};

// BuildEnvironment()
//
// The environment of one child: of the linter command with its runtime, or
// of the output parser (`parser`) with the parser's runtime. `resolver`
// resolves the entries of the runtimes, the definition and node_modules;
// it should answer "env.NAME" from `base`. Throws what the resolvers throw
// (UnknownTokensException for an entry that is not optional).
base::ProcessEnvironment BuildEnvironment(
    const LinterEnvironmentSpec& spec, const base::ProcessEnvironment& base,
    const base::TemplateResolver& resolver,
    const std::optional<RuntimeEntries>& runtime, bool parser);

}  // namespace torvy::cli::lint
