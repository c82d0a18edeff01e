// The run every parser fuzz target feeds its input through: one command of
// one definition, a workspace with the targets the parsers read, and the
// input as the tool's standard output. Parse failures are expected; only
// crashes, hangs and sanitizer reports are findings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/lint_results.h"

namespace torvy::cli::lint::fuzz {

// Built once per process; each input replaces the output and the targets.
struct FuzzRun {
  FuzzRun()
      : dir(base::AutoDeleteDir::Create("parser-fuzz-")),
        root(dir.path()),
        result(root, root, root, paths) {
    definition.name = "fuzz";
    definition.issue_url_format = "https://example.test/{}";
    command.linter = &definition;
    result.linter.invocation.run_from = root.string();
  }

  void Write(const std::string& relative, std::string_view text) {
    std::ofstream(root.path() / relative, std::ios::binary) << text;
  }

  // Feeds `output` as the tool's output to `parser` for the targets `targets`.
  template <typename Parser>
  void Parse(std::string_view output, std::vector<base::RelativePath> targets,
             LinterCommand for_command) {
    paths = std::move(targets);
    result.linter.std_out = std::string(output);
    // Some tools report on standard error.
    result.linter.std_err = result.linter.std_out;
    try {
      const Parser parser(std::move(for_command));
      for (const auto& [path, factory] : parser.Parse(result)) {
        (void)factory->ResultCount();
        (void)factory->Serialize();
      }
    } catch (const std::exception&) {
      // A clear error is the expected outcome of most inputs.
    }
  }

  base::AutoDeleteDir dir;
  base::AbsolutePath root;
  std::vector<base::RelativePath> paths;
  LinterDefinition definition;
  LinterCommand command;
  ActionResult result;
};

}  // namespace torvy::cli::lint::fuzz
