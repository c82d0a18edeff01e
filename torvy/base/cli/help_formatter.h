// The help and usage layout of every command: lower-case headings without a
// colon, option sections that also list the options a subcommand inherits
// from its parents, a two-line usage block and bare option names.
#pragma once

// CLI11 2.1's FormatterFwd.hpp uses std::function without including it.
#include <functional>
// clang-format off
#include <CLI/FormatterFwd.hpp>
// clang-format on

#include <string>
#include <vector>

namespace torvy::base {

// CLIFormatter
//
// Install one shared instance on the root command before adding subcommands,
// so that the whole tree uses it. Labels set on it ("OPTIONS", "SUBCOMMAND",
// "SUBCOMMANDS", "Positionals") choose the printed words.
class CLIFormatter : public CLI::Formatter {
 public:
  std::string make_help(const CLI::App* app, std::string name,
                        CLI::AppFormatMode mode) const override;
  std::string make_group(std::string group, bool is_positional,
                         std::vector<const CLI::Option*> opts) const override;
  std::string make_subcommands(const CLI::App* app,
                               CLI::AppFormatMode mode) const override;
  std::string make_description(const CLI::App* app) const override;
  std::string make_usage(const CLI::App* app, std::string name) const override;
  std::string make_option_name(const CLI::Option* opt,
                               bool is_positional) const override;
  std::string make_option_opts(const CLI::Option* opt) const override;

  // The option sections, each also listing the options of the same group
  // declared on the parent commands. Hides the library's version.
  std::string make_groups(const CLI::App* app, CLI::AppFormatMode mode) const;
};

}  // namespace torvy::base
