/*
 * Builds a child's environment in two parts that meet at the end. `table` gathers the unresolved
 * entries of HOME, the runtimes, the definition and node_modules, while `result` starts from an
 * empty PATH, the session's PATH or the whole session. Tool entries are resolved into `result`
 * first and the table after them, so the table has the last word.
 */
#include "torvy/cli/lint/definition/linter_environment.h"

#include <vector>

#include "torvy/cli/runtimes/runtime.h"

namespace torvy::cli::lint {
namespace {

void MergeRuntime(base::MergedEnvironment& table,
                  const RuntimeEntries& runtime) {
  if (runtime.system) {
    // A system installation already has its own values; only pass them on.
    base::MergeEnvironment(table,
                           base::ResolveEnvs(runtime.linter_environment));
  } else {
    base::MergeEnvironment(table, runtime.linter_environment);
  }
}

}  // namespace

RuntimeEntries RuntimeEntriesOf(const runtimes::Runtime& runtime) {
  const runtimes::RuntimeConfig& config = runtime.GetConfig();
  return RuntimeEntries{config.linter_environment, config.runtime_environment,
                        runtime.use_system_version()};
}

base::ProcessEnvironment BuildEnvironment(
    const LinterEnvironmentSpec& spec, const base::ProcessEnvironment& base,
    const base::TemplateResolver& resolver,
    const std::optional<RuntimeEntries>& runtime, bool parser) {
  base::MergedEnvironment table;
  base::EnvsEntry home;
  // HOME is an entry like the others, so a hermetic child, whose `result` starts with no more than
  // an empty PATH, still gets it.
  home.name = "HOME";
  home.value = "${env.HOME}";
  base::MergeEnvironment(table, std::vector<base::EnvsEntry>{home});
  if (runtime) {
    MergeRuntime(table, *runtime);
    base::MergeEnvironment(table, runtime->runtime_environment);
  }
  if (spec.git_bash) MergeRuntime(table, *spec.git_bash);
  base::MergeEnvironment(table, spec.environment);

  base::ProcessEnvironment result;
  result.Set("PATH", "");
  bool hermetic = false;
  // The parser is tested first: even for a linter pinned to 1.0 it takes the session's PATH and,
  // not being hermetic, no node_modules entries.
  if (parser || spec.version == "SYSTEM") {
    if (auto path = base.Get("PATH")) result.Set("PATH", *path);
  } else if (spec.version.empty() && !spec.plain_runtime_linter) {
    result = base;
  } else {
    hermetic = true;
  }
  // Only a hermetic linter gets the workspace's node_modules; the others
  // already see the session's own tools.
  if (hermetic && spec.node_modules_runtime) {
    MergeRuntime(table, *spec.node_modules_runtime);
    std::vector<base::EnvsEntry> node(2);
    node[0].name = "PATH";
    node[0].list = {"${workspace}/node_modules/.bin"};
    node[1].name = "NODE_PATH";
    node[1].list = {"${workspace}/node_modules"};
    base::MergeEnvironment(table, node);
  }

  // A tool's A=/tools/x is in `result` before the definition's A=def is resolved over it, which
  // leaves def.
  for (const ToolEntries& tool : spec.tools) {
    base::ResolveEnvironment(tool.resolver, tool.environment, result,
                             /*keep_references=*/false);
  }
  std::vector<base::EnvsEntry> entries;
  entries.reserve(table.size());
  for (const auto& [name, entry] : table) entries.push_back(entry);
  base::ResolveEnvironment(resolver, entries, result,
                           /*keep_references=*/false);
  return result;
}

}  // namespace torvy::cli::lint
