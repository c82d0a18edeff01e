#include "torvy/cli/execute.h"

#include <fmt/color.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/cli/help_formatter.h"
#include "torvy/base/cli/options_validator.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/actions/commands/commands.h"
#include "torvy/cli/actions/hooks/git_hooks.h"
#include "torvy/cli/cache/cache.h"
#include "torvy/cli/command_line.h"
#include "torvy/cli/commands.h"
#include "torvy/cli/completion.h"
#include "torvy/cli/config/loader/config_manager.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/single_player.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/cli.h"
#include "torvy/cli/git/cli/announce.h"
#include "torvy/cli/git/cli/git_commands.h"
#include "torvy/cli/init/init.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/run/commands.h"
#include "torvy/cli/log.h"
#include "torvy/cli/logging/log_file.h"
#include "torvy/cli/logging/logging.h"
#include "torvy/cli/logging/masking.h"
#include "torvy/cli/login/login.h"
#include "torvy/cli/lsp/proxy/server.h"
#include "torvy/cli/process/grpc_sink.h"
#include "torvy/cli/process/log_stream.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/report/error_report.h"
#include "torvy/cli/sentry/user_output.h"
#include "torvy/cli/shell/commands.h"
#include "torvy/cli/shell/hooks.h"
#include "torvy/cli/shell/shell_hooks.h"
#include "torvy/cli/telemetry/telemetry.h"
#include "torvy/cli/tools/commands/commands.h"
#include "torvy/cli/upgrade/command/upgrade_command.h"
#include "torvy/cli/upgrade/on_upgrade/on_upgrade.h"

namespace torvy::cli {
namespace {

constexpr int kHelpColumnWidth = 30;
constexpr std::string_view kDocsAddress = "https://docs.torvy.dev";
constexpr std::string_view kSinglePlayerDescription =
    "You are in single player mode. To commit Torvy to your repo, run "
    "'torvy config share'";
constexpr size_t kDaemonLogFileSize = 102400;

// Colour when nothing asks otherwise: on a terminal, unless NO_COLOR (any
// value but empty) is set. Pipes and files get plain text.
bool DefaultColor(std::FILE* out) {
  const char* no_color = std::getenv("NO_COLOR");
  if (no_color != nullptr && *no_color != '\0') return false;
  return ::isatty(::fileno(out)) == 1;
}

bool FlagWordIsTrue(std::string_view word) {
  std::string lower(word);
  for (char& c : lower) c = static_cast<char>(std::tolower(c));
  return lower != "0" && lower != "false" && lower != "off" && lower != "no";
}

// True when `option` has a value only because its environment variable is
// set: none of its names is among the words of the command line.
bool FromEnvironmentOnly(const CLI::Option& option,
                         const std::vector<std::string>& args) {
  const std::string& variable = option.get_envname();
  if (variable.empty() || std::getenv(variable.c_str()) == nullptr) {
    return false;
  }
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view word = args[i];
    for (const std::string& name : option.get_lnames()) {
      const std::string flag = "--" + name;
      if (word == flag || word.starts_with(flag + "=")) return false;
    }
    for (const std::string& name : option.get_snames()) {
      if (word.starts_with("-" + name)) return false;
    }
  }
  return true;
}

std::string Footer(bool color) {
  const auto line = [](std::string_view label, std::string_view link) {
    return fmt::format("\n  {:<{}}{}", label, kHelpColumnWidth - 2, link);
  };
  const std::string heading =
      color ? fmt::format(fmt::emphasis::bold, "learn more")
            : std::string("learn more");
  return heading + line("docs", kDocsAddress) +
         line("help/feedback", kCommunityChatAddress);
}

void ConfigureClientLogging(const context::Options& options) {
  // The working area links "logs" into the cache before anything was
  // logged there.
  const std::filesystem::path log_file = options.log_file;
  if (log_file.has_parent_path()) {
    base::CreatePrivateDirectories(log_file.parent_path());
  }
  logging::ConfigureLogging({.debug = options.debug,
                             .log_level = options.log_level,
                             .log_file = options.log_file});
}

// The daemon's records go to the clients that stream them and to its log
// file, at the level its configuration asks for.
void ConfigureDaemonLogging(context::AppContext& context) {
  std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  logger->sinks().clear();
  // Clients that stream the daemon's log choose their own level.
  auto stream = std::make_shared<process::GrpcSink>();
  stream->set_level(spdlog::level::trace);
  logger->sinks().push_back(std::move(stream));
  if (!context.options.log_file.empty()) {
    const std::filesystem::path log_file = context.options.log_file;
    if (log_file.has_parent_path()) {
      base::CreatePrivateDirectories(log_file.parent_path());
    }
    spdlog::sink_ptr file =
        logging::MakeLogFileSink(context.options.log_file, kDaemonLogFileSize,
                                 logging::kRotatedLogFiles);
    file->set_formatter(std::make_unique<logging::MaskingFormatter>(
        std::string(logging::kLogPattern)));
    logger->sinks().push_back(std::move(file));
  }
  logging::DropUnwritableRecords();
  logger->set_level(spdlog::level::info);
  std::shared_ptr<const config::proto::v1::TorvyConfig> config =
      context.TryGetTorvyConfigPb();
  if (config) {
    const auto& daemon = config->daemon();
    if (daemon.has_log_level()) {
      logger->set_level(
          static_cast<spdlog::level::level_enum>(daemon.log_level() - 1));
    }
  }
}

// Under --output=json standard output carries one JSON document, also when
// the command fails: the error's document goes there (or into the results
// file), and the failure line for the person who ran it to standard error.
void PrintFailure(context::AppContext& context, std::string_view text,
                  const std::optional<std::string>& document = std::nullopt) {
  if (context.options.output == context::OutputType::kJson) {
    const std::string json =
        document
            ? *document
            : nlohmann::json{{"user_exception", std::string(text)}}.dump(
                  -1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (context.options.output_file_handle) {
      context.options.output_file_handle->Write(json + "\n");
      context.options.output_file_handle->Flush();
    } else {
      std::fputs((json + "\n").c_str(), context.out.stream());
      std::fflush(context.out.stream());
    }
  }
  base::PrintError(context.NoticeStream(), context.color, "{}",
                   base::HarmlessText(text));
}

// The text shown for an exception that ended a command; under --output=json
// its JSON form is the command's output.
std::string ReportException(context::AppContext& context,
                            const std::exception& exception) {
  std::optional<std::filesystem::path> report_dir;
  if (context.paths) report_dir = context.paths->out_dir;
  std::optional<std::string> document;
  if (context.options.output == context::OutputType::kJson) {
    document =
        sentry::ExceptionToUserOutput(true, report_dir, exception, {}, {});
  }
  std::string text;
  try {
    text = sentry::ExceptionToUserOutput(false, report_dir, exception, {}, {});
  } catch (const std::exception& e) {
    // The report file could not be written (a full disk): the failure is
    // still said, with the report in the text instead.
    CLI_LOG(warn, "Could not write the error report: {}", e.what());
    text =
        sentry::ExceptionToUserOutput(false, std::nullopt, exception, {}, {});
  }
  PrintFailure(context, text, document);
  return text;
}

// Everything one call of Execute() owns; the tree's callbacks refer into it.
class Run {
 public:
  Run(context::AppContext& context, int argc, char** argv, bool full_options,
      const ExtraCommands& extra_commands)
      : context_(context),
        args_(argv, argv + argc),
        full_options_(full_options),
        extra_commands_(extra_commands),
        root_(std::make_unique<CLI::App>("", "torvy")) {
    command_text_ = CommandText(
        std::vector<std::string_view>(args_.begin() + (argc > 0), args_.end()));
  }

  int Parse() {
    // Until the colour option is parsed, a failure is styled only where
    // styled lines would be: not into a file or a pipe.
    if (full_options_ && context_.mode != context::RunMode::kDaemon) {
      context_.color = EarlyColor(args_, context_.out.stream()) ? 1 : 0;
    }
    // A lone "--version" needs neither the command tree nor CLI11's thrown
    // signal, which cost most of its start-up, unless configured arguments
    // join it and could change the outcome.
    std::optional<std::vector<std::string>> configured;
    if (args_.size() == 2 && args_[1] == "--version") {
      configured = ConfiguredArguments(
          SplitArgs{.command_words = {args_[0]}, .other_args = {args_[1]}},
          /*whole_configuration=*/false);
      if (configured->empty()) {
        std::cout << version::VersionText() << std::endl;
        return 0;
      }
    }
    BuildTree();
    SplitArgs split = SplitCommandLine(args_, *root_);
    if (!configured) {
      configured = ConfiguredArguments(
          split, context_.mode == context::RunMode::kClient);
    }
    ArgumentVector arguments(RewriteArguments(split, *configured));
    try {
      root_->parse(arguments.argc(), arguments.argv());
    } catch (const CLI::ParseError& error) {
      std::fflush(context_.out.stream());
      return root_->exit(error);
    }
    RefreshShellHooks();
    return exit_code_;
  }

 private:
  bool SinglePlayer() const {
    return context_.HasTorvyYaml() &&
           config::TryRemoveDotTorvyFromGitExclude(context_.paths->repo_root,
                                                   /*dry_run=*/true) == 0;
  }

  void BuildTree() {
    CLI::App& root = *root_;
    const bool help_color = EarlyColor(args_, stdout);
    if (SinglePlayer()) {
      root.description(help_color ? fmt::format(fmt::emphasis::bold, "{}",
                                                kSinglePlayerDescription)
                                  : std::string(kSinglePlayerDescription));
    }
    root.option_defaults()->multi_option_policy(
        CLI::MultiOptionPolicy::TakeLast);
    auto formatter = std::make_shared<base::CLIFormatter>();
    formatter->column_width(kHelpColumnWidth);
    formatter->label("OPTIONS", "flags");
    formatter->label("SUBCOMMAND", "subcommand");
    formatter->label("SUBCOMMANDS", "subcommands");
    formatter->label("Positionals", "args");
    root.formatter(formatter);
    root.set_help_flag("-h,--help", "usage information");
    root.set_version_flag("--version", version::VersionText(), "the version");
    root.footer(Footer(help_color));
    root.require_subcommand(0, 1);
    root.fallthrough();

    root.add_option("--monitor", daemon_options_->monitor,
                    "enable the torvy daemon to monitor file changes in your "
                    "repo")
        ->type_name("BOOLEAN");
    base::ApplyCliVisibility(
        root.add_option("--allow-daemon-start",
                        daemon_options_->allow_daemon_start,
                        "allow the daemon to be restarted if the running "
                        "version does not match our version")
            ->type_name("BOOLEAN"));
    context_.options.SetupCli(&root, full_options_);
    exit_code_ = 0;

    // The families in the order of the help. OrderTopLevelCommands() below
    // puts every top-level command in its place whatever the order of these
    // calls, so a family that arrives later can be registered anywhere here.
    SetupCliInit(context_, root, exit_code_, daemon_options_, command_text_,
                 validator_);
    check_options_ = lint::SetupCliCheck(context_, root, validator_, exit_code_,
                                         daemon_options_);
    // Registered with `check`; its code lives with the command tree.
    lint::SetupCliGenerateCompileCommands(context_, root);
    lint::SetupCliFmt(context_, root, validator_, exit_code_, daemon_options_);
    mergequeue::SetupCli(context_, root, exit_code_);
    SetupCliUpgrade(context_, root, exit_code_, daemon_options_);
    SetupCliOnUpgrade(context_, root, exit_code_, daemon_options_);
    ci_debugger::SetupCli(context_, root, exit_code_);
    login::SetupCli(context_, root, exit_code_);
    plugin::SetupCli(context_, root, exit_code_);
    SetupCliConfig(context_, root, exit_code_);
    tools::commands::SetupCliTools(context_, root, exit_code_, daemon_options_);
    SetupCliPrintConfig(context_, root, exit_code_);
    cache::SetupCli(context_, root, exit_code_);
    daemon::SetupCli(context_, root, exit_code_, *daemon_options_,
                     lint_factory_);
    version::SetupCli(context_, root, exit_code_);
    shell_hooks::SetupCli(context_, root, exit_code_);
    shell::SetupCli(context_, root, exit_code_, daemon_options_);
    git::SetupCli(context_, Reentry(), root, exit_code_);
    git::SetUpAnnounceCli(context_, root, exit_code_);
    lsp::SetupCli(context_, root, exit_code_);
    SetupCliTelemetry(context_, root);
    lint::SetupCliUploadLinters(context_, root, exit_code_);
    actions::SetupCliGitHooks(context_, root, exit_code_, Reentry());
    actions::SetupCli(context_, root, exit_code_, daemon_options_);
    SetupCliDeinit(context_, root, exit_code_);
    if (extra_commands_) {
      extra_commands_(context_, root, validator_, exit_code_);
    }
    OrderTopLevelCommands(root);

    bash_complete_ = root.add_option("--bash-complete", completion_word_, "")
                         ->expected(0, 1)
                         ->group("");
    root.parse_complete_callback([this] { OnCommandLineParsed(); });
    root.failure_message([this](const CLI::App* app, const CLI::Error& error) {
      return OnParseFailure(*app, error);
    });
  }

  static ReentryFunction Reentry() {
    return [](context::AppContext& context, int argc, char** argv) {
      return Execute(context, argc, argv, /*full_options=*/false);
    };
  }

  // Keeps the hook files in step with this executable after every command
  // of the user's; a failure there must not fail the command.
  void RefreshShellHooks() {
    if (!full_options_ || context_.mode != context::RunMode::kClient) return;
    try {
      const shell::ShellSet shells;
      shell::InitializeHooks(shells, context_, /*force_rc=*/false);
    } catch (const std::exception& e) {
      CLI_LOG(warn, "Could not refresh the shell hooks: {}", e.what());
    }
  }

  // The repository's configured arguments for the invoked command. A client
  // command reads the whole configuration anyway (its telemetry does), so
  // with `whole_configuration` it is loaded here once for both; otherwise
  // only as far as the arguments need.
  std::vector<std::string> ConfiguredArguments(const SplitArgs& split,
                                               bool whole_configuration) {
    std::vector<std::string> words;
    if (context_.HasTorvyYaml() && whole_configuration) {
      try {
        words = CustomOptions(*context_.GetTorvyConfigAlone(),
                              InvokedCommand(split));
      } catch (const std::exception& e) {
        CLI_LOG(debug, "Skipping custom options because of invalid config: {}",
                e.what());
      }
    } else if (context_.HasTorvyYaml()) {
      std::optional<config::proto::v1::TorvyConfig> config;
      try {
        // Without any configured options the answer is none, whether or not
        // the configuration is valid, so only then is it validated.
        config = config::ConfigManager::LoadTorvyIf(
            *context_.paths, nullptr, nullptr,
            [](const config::proto::v1::TorvyConfig& merged) {
              return merged.cli().options_size() > 0;
            });
      } catch (const std::exception& e) {
        CLI_LOG(debug, "Skipping custom options because of invalid config: {}",
                e.what());
      }
      if (config) words = CustomOptions(*config, InvokedCommand(split));
    }
    if (ConsumeDaemonArgsSkip()) words.clear();
    return words;
  }

  void OnCommandLineParsed() {
    validator_.Validate();
    CLI::App& root = *root_;
    if (root.get_subcommands().empty()) {
      bool any_option = false;
      for (const CLI::Option* option : root.get_options()) {
        // A value from the environment alone (TORVY_CLI_COLOR in the
        // user's profile) asks for nothing: a bare `torvy` still helps.
        any_option = any_option || (option->count() > 0 &&
                                    !FromEnvironmentOnly(*option, args_));
      }
      if (!any_option) throw CLI::CallForHelp();
    }
    if (full_options_) CompleteTopLevelRun();
    if (base::OptionGiven(bash_complete_)) {
      PrintBashCompletions(root, completion_word_, context_.out.stream());
      throw BashCompletionRequested();
    }
  }

  void CompleteTopLevelRun() {
    context::Options& options = context_.options;
    // Without --color or TORVY_CLI_COLOR, a client colours only a terminal.
    // The daemon's output is no terminal; it keeps colour unless NO_COLOR.
    if (!base::OptionGiven(root_->get_option_no_throw("--color")) &&
        std::getenv("TORVY_CLI_COLOR") == nullptr) {
      const char* no_color = std::getenv("NO_COLOR");
      if (context_.mode != context::RunMode::kDaemon) {
        options.color = DefaultColor(context_.out.stream());
      } else if (no_color != nullptr && *no_color != '\0') {
        options.color = false;
      }
    }
    context_.color = options.color ? 1 : 0;
    options.CompleteAfterParse(*root_, context_.NoticeStream());
    // Child processes of a CI check (linters, hooks) learn the commit too.
    if (check_options_ && !check_options_->github_commit.empty() &&
        std::getenv("TORVY_HEAD_SHA") == nullptr) {
      setenv("TORVY_HEAD_SHA", check_options_->github_commit.c_str(), 0);
    }
    // The deprecation notices end with an empty line.
    if (base::OptionGiven(root_->get_option_no_throw("--timeout"))) {
      std::fputs("\n", context_.NoticeStream());
    }
    if (options.debug && !daemon_options_->monitor) {
      daemon_options_->monitor = false;
    }
    // A CI run stops its daemon as it ends: a file monitor and the scheduled
    // actions that come with it (an upgrade check against the backend) only
    // hold up that stop, and the next run's start behind it.
    if (options.ci && !daemon_options_->monitor) {
      daemon_options_->monitor = false;
    }
    if (context_.mode == context::RunMode::kDaemon) {
      ConfigureDaemonLogging(context_);
    } else {
      ConfigureClientLogging(options);
    }
    spdlog::flush_on(spdlog::level::debug);
    spdlog::flush_every(std::chrono::seconds(3));
    if (options.debug && context_.mode == context::RunMode::kClient &&
        context_.HasTorvyYaml()) {
      // A debugging aid: a daemon that cannot be reached must not stop the
      // command itself.
      try {
        daemon_log_ = std::make_unique<process::DaemonLogStream>(
            context_, *daemon_options_,
            std::string(logging::kDaemonLoggerName));
      } catch (const std::exception& e) {
        CLI_LOG(warn, "Could not stream the daemon's log: {}", e.what());
      }
    }
    CLI_LOG(info, "Ran command: '{}' LogLevel:{}", command_text_,
            spdlog::level::to_string_view(options.log_level));
    telemetry::GetTelemetry(context_, command_text_);
    if (!context_.HasTorvyYaml() && !base::OptionGiven(bash_complete_)) {
      if (context_.workspace_error.empty()) {
        const bool in_repository =
            context_.repo_kind != context::RepoKind::kNone;
        RequireInit(
            *root_, exit_code_, stdout,
            std::string(in_repository ? kRequireInitMessage
                                      : context::kNotInRepositoryMessage),
            context_.color);
      } else {
        RequireInit(*root_, exit_code_, stdout, context_.workspace_error,
                    context_.color);
      }
    }
  }

  std::string OnParseFailure(const CLI::App& app, const CLI::Error& error) {
    if (full_options_ && context_.mode != context::RunMode::kDaemon) {
      // The parse error is what the user needs to see; a log file that
      // cannot be opened must not replace it.
      try {
        ConfigureClientLogging(context_.options);
      } catch (const std::exception& e) {
        CLI_LOG(warn, "Could not set up logging: {}", e.what());
      }
      CLI_LOG(info, "Ran command: '{}'", command_text_);
    }
    if (base::OptionGiven(bash_complete_)) {
      PrintBashCompletions(*root_, completion_word_, context_.out.stream());
      return {};
    }
    // Written on standard error before the colour option took effect.
    return FormatParseFailure(app, error, EarlyColor(args_, stderr) ? 1 : 0);
  }

  context::AppContext& context_;
  const std::vector<std::string> args_;
  const bool full_options_;
  const ExtraCommands& extra_commands_;
  std::string command_text_;
  base::OptionsValidator validator_;
  std::shared_ptr<process::Options> daemon_options_ =
      std::make_shared<process::Options>();
  std::shared_ptr<lint::ClientOptions> check_options_;
  daemon::LintSlotFactory lint_factory_ = daemon::MakeLintSlot;
  // The daemon's records in this run's log, with --debug.
  std::unique_ptr<process::DaemonLogStream> daemon_log_;
  int exit_code_ = 0;
  std::string completion_word_;
  CLI::Option* bash_complete_ = nullptr;
  // Destroyed first, with the callbacks that refer to the members above.
  std::unique_ptr<CLI::App> root_;
};

// The program that was missing from PATH when `error` (or what it wraps)
// is that failure: the user's machine lacks it, nothing is wrong here.
const base::BinaryNotFoundException* MissingProgramOf(
    const std::exception& error) {
  return base::FirstOfType<base::BinaryNotFoundException>(error);
}

// Whether `error` (or what it wraps) is a write that found its disk full.
// The daemon's failures arrive as their text alone.
bool IsDiskFull(const std::exception& error) {
  return base::FirstInChain<std::exception>(
             error, [](const std::exception& e) -> const std::exception* {
               // Outside programs (npm, pip) say it in their own words.
               const std::string_view text = e.what();
               if (text.find(base::ErrnoText(ENOSPC)) != text.npos ||
                   text.find("ENOSPC") != text.npos) {
                 return &e;
               }
               if (const auto* failed =
                       dynamic_cast<const base::ErrnoException*>(&e)) {
                 if (failed->error_number() == ENOSPC) return &e;
               }
               if (const auto* failed =
                       dynamic_cast<const std::system_error*>(&e)) {
                 if (failed->code() == std::errc::no_space_on_device) return &e;
               }
               return nullptr;
             }) != nullptr;
}

// A full disk is the user's situation: said plainly, exit 1, and no error
// report, which could not be written anyway.
int PrintDiskFull(context::AppContext& context, const std::exception& error) {
  PrintFailure(context, *DiskFullText(error));
  return 1;
}

}  // namespace

bool EarlyColor(const std::vector<std::string>& args, std::FILE* out) {
  std::optional<bool> asked;
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i] == "--color") asked = true;
    if (args[i].starts_with("--color=")) {
      asked = FlagWordIsTrue(std::string_view(args[i]).substr(8));
    }
  }
  if (asked) return *asked;
  if (const char* env = std::getenv("TORVY_CLI_COLOR"); env != nullptr) {
    return FlagWordIsTrue(env);
  }
  return DefaultColor(out);
}

bool EarlyJsonOutput(const std::vector<std::string>& args) {
  const auto json = [](std::string_view value) {
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    return lower == "json";
  };
  bool asked = false;
  for (size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    const std::string_view arg = args[i];
    if ((arg == "--output" || arg == "-o") && i + 1 < args.size()) {
      asked = json(args[i + 1]);
    } else if (arg.starts_with("--output=")) {
      asked = json(arg.substr(9));
    } else if (arg.starts_with("-o") && arg.size() > 2) {
      asked = json(arg.substr(2));
    }
  }
  return asked;
}

std::optional<std::string> DiskFullText(const std::exception& error) {
  if (!IsDiskFull(error)) return std::nullopt;
  return fmt::format(
      "{}: the disk is full; free some space there (`torvy cache clean` "
      "removes Torvy's cache) and run the command again",
      error.what());
}

int Execute(context::AppContext& context, int argc, char** argv,
            bool full_options) {
  return Execute(context, argc, argv, full_options, {});
}

int Execute(context::AppContext& context, int argc, char** argv,
            bool full_options, const ExtraCommands& extra_commands) {
  try {
    Run run(context, argc, argv, full_options, extra_commands);
    return run.Parse();
  } catch (const BashCompletionRequested&) {
    return 0;
  } catch (const base::OptionsValidator::ValidationError& e) {
    if (context.options.output == context::OutputType::kJson) {
      PrintFailure(context, fmt::format("{}", fmt::join(e.messages(), "\n")));
      return 1;
    }
    for (const std::string& message : e.messages()) {
      base::PrintError(context.out.stream(), context.color, "{}",
                       base::HarmlessText(message));
    }
    return 1;
  } catch (const base::YamlParseException& e) {
    // Configuration errors quote the repository's keys and names.
    PrintFailure(context, e.what());
    return 1;
  } catch (const base::SituationException& e) {
    PrintFailure(context, e.what());
    telemetry::TrackEvent(context, "torvy-user-exception",
                          {{"error", std::string(e.what())}});
    return 1;
  } catch (const base::UserException& e) {
    if (IsDiskFull(e)) return PrintDiskFull(context, e);
    const std::string text = ReportException(context, e);
    telemetry::TrackEvent(context, "torvy-user-exception", {{"error", text}});
    return 2;
  } catch (const std::exception& e) {
    if (IsDiskFull(e)) return PrintDiskFull(context, e);
    if (const base::BinaryNotFoundException* missing = MissingProgramOf(e)) {
      PrintFailure(context,
                   fmt::format("{} is not on the PATH; install it, or add its "
                               "directory to PATH, and run the command again",
                               base::HarmlessText(missing->binary(), false)));
      telemetry::TrackEvent(context, "torvy-user-exception",
                            {{"error", "missing " + missing->binary()}});
      return 1;
    }
    const std::string text = ReportException(context, e);
    telemetry::TrackEvent(context, "torvy-internal-error", {{"error", text}});
    return 2;
  }
}

}  // namespace torvy::cli
