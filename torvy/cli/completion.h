// The candidates of shell completion: what may follow the words typed so
// far, given the command tree they parsed into. The bash completion script
// asks through "--bash-complete=<word>".
#pragma once

#include <cstdio>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace torvy::cli {

// PrintBashCompletions()
//
// Writes to `out`, joined by line feeds without a final one, the completions
// of `word` for the command given under `root` (or `root` itself): branch
// names for `branch` (local and remote, from the repository around the
// working directory), otherwise its visible subcommands and the visible
// options not given yet. A word that names a subcommand completes what
// follows it. Throws git::Exception for `branch` outside a repository.
void PrintBashCompletions(const CLI::App& root, std::string_view word,
                          std::FILE* out);

}  // namespace torvy::cli
