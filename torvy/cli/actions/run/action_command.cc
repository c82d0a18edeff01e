#include "torvy/cli/actions/run/action_command.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/hardware/environment.h"
#include "torvy/base/process/execute.h"
#include "torvy/base/process/process_environment.h"
#include "torvy/base/process/self.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/strings/template.h"
#include "torvy/cli/actions/run/dag_builder.h"
#include "torvy/cli/actions/run/run_context.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/torvy_context.h"

namespace torvy::cli::actions {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProgram = "torvy";

// Reach the command from the program's environment, in this order.
constexpr std::array<std::string_view, 10> kPassThrough = {
    "TORVY_MIXPANEL",  "TORVY_SEGMENT", "TORVY_SENTRY", "TORVY_API_ADDRESS",
    "TORVY_TELEMETRY", "TSAN_OPTIONS",  "ASAN_OPTIONS", "UBSAN_OPTIONS",
    "LSAN_OPTIONS",    "GITHUB_TOKEN"};
// Relative values would name another file from the command's directory.
constexpr std::array<std::string_view, 5> kSymbolizers = {
    "ASAN_SYMBOLIZER_PATH", "UBSAN_SYMBOLIZER_PATH", "LSAN_SYMBOLIZER_PATH",
    "TSAN_SYMBOLIZER_PATH", "MSAN_SYMBOLIZER_PATH"};

// A second handle on `view`'s file from the stream's position, so that the
// callee may own and close it while the caller's stream stays open.
base::File DuplicateInput(const InputFileView& view) {
  std::fflush(view.stream);
  const int fd = dup(fileno(view.stream));
  if (fd < 0) throw base::ErrnoException("dup", view.path.c_str(), errno);
  std::FILE* stream = fdopen(fd, "rb");
  if (stream == nullptr) {
    const int error = errno;
    close(fd);
    throw base::ErrnoException("fdopen", view.path.c_str(), error);
  }
  return base::File(stream, view.path);
}

std::optional<const char*> InputDevice(Interactive mode, bool terminal) {
  switch (mode) {
    case Interactive::kTrue:
      if (terminal) return "/dev/tty";
      return std::nullopt;
    case Interactive::kOptional:
      return terminal ? "/dev/tty" : "/dev/null";
    case Interactive::kFalse:
      return "/dev/null";
    case Interactive::kUnspecified:
      break;
  }
  return std::nullopt;
}

bool RunsInProcess(const ActionRunContext& run) {
  const Action& action = run.action();
  return action.shell.empty() && action.run.starts_with(kProgram) &&
         std::holds_alternative<GitHookTrigger>(action.trigger) &&
         action.run.find('\n') == std::string::npos;
}

// Arguments never become shell text: a token naming one is first marked,
// then written as a reference to the shell's own positional parameter, and
// the arguments follow the command as words of their own.
constexpr char kArgumentMarkStart = '\x1e';
constexpr char kArgumentMarkEnd = '\x1f';

std::string ArgumentMark(std::string_view index) {
  std::string mark(1, kArgumentMarkStart);
  mark += index;
  mark += kArgumentMarkEnd;
  return mark;
}

base::Replacer ArgumentMarkReplacer(size_t count) {
  return [count](std::string_view token) -> base::ReplacerAnswer {
    if (token == "@") return ArgumentMark(token);
    if (token.empty() || token.size() > 9 || token.front() == '0' ||
        token.find_first_not_of("0123456789") != std::string_view::npos) {
      return base::ReplacerResult::kNotFound;
    }
    if (std::stoul(std::string(token)) > count) {
      return base::ReplacerResult::kNotFound;
    }
    return ArgumentMark(token);
  };
}

// Each mark becomes "${N}" (or "$@"), quoted to suit where it stands:
// quoted outside quotes, bare inside double quotes, and inside single
// quotes by closing and reopening them.
std::string ReferToArguments(std::string_view command) {
  enum class Quote { kNone, kSingle, kDouble };
  Quote quote = Quote::kNone;
  std::string out;
  out.reserve(command.size() + 16);
  for (size_t i = 0; i < command.size(); ++i) {
    const char c = command[i];
    if (c == kArgumentMarkStart) {
      const size_t end = command.find(kArgumentMarkEnd, i);
      if (end != std::string_view::npos) {
        const std::string_view index = command.substr(i + 1, end - i - 1);
        const std::string parameter =
            index == "@" ? std::string("$@") : fmt::format("${{{}}}", index);
        switch (quote) {
          case Quote::kNone:
            out += fmt::format("\"{}\"", parameter);
            break;
          case Quote::kDouble:
            out += parameter;
            break;
          case Quote::kSingle:
            out += fmt::format("'\"{}\"'", parameter);
            break;
        }
        i = end;
        continue;
      }
    }
    out += c;
    if (quote == Quote::kSingle) {
      if (c == '\'') quote = Quote::kNone;
    } else if (c == '\\' && i + 1 < command.size() &&
               command[i + 1] != kArgumentMarkStart) {
      out += command[++i];
    } else if (c == '"') {
      quote = quote == Quote::kDouble ? Quote::kNone : Quote::kDouble;
    } else if (c == '\'' && quote == Quote::kNone) {
      quote = Quote::kSingle;
    }
  }
  return out;
}

std::string JoinPaths(const std::vector<fs::path>& paths) {
  std::vector<std::string> words;
  words.reserve(paths.size());
  for (const fs::path& path : paths) words.push_back(path.string());
  return base::JoinQuoted(words);
}

base::ProcessEnvironment ComposeEnvironment(
    const ActionRunContext& run, const runtimes::Runtime* runtime,
    const base::TemplateResolver& resolver) {
  base::ProcessEnvironment env;
  for (std::string_view name : kPassThrough) {
    if (std::optional<std::string> value = base::GetEnv(name)) {
      env.Set(name, *value);
    }
  }
  for (std::string_view name : kSymbolizers) {
    if (std::optional<std::string> value = base::GetEnv(name)) {
      env.Set(name, (fs::current_path() / *value).string());
    }
  }
  // The temporary-directory variables too: the program's own temporary root
  // comes from them, and a daemon's scheduled `torvy cache prune` must clean
  // the root the daemon writes to, not the system's.
  for (std::string_view name :
       {"HOME", "PATH", "USER", "TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
    if (std::optional<std::string> value = base::GetEnv(name)) {
      env.Set(name, *value);
    }
  }
  base::MergedEnvironment merged;
  if (runtime != nullptr) {
    const runtimes::RuntimeConfig& config = runtime->GetConfig();
    if (runtime->use_system_version()) {
      base::MergeEnvironment(merged,
                             base::ResolveEnvs(config.runtime_environment));
    } else {
      base::MergeEnvironment(merged, config.runtime_environment);
    }
    base::MergeEnvironment(merged, config.linter_environment);
  }
  base::MergeEnvironment(merged, run.action().environment);
  std::vector<base::EnvsEntry> records;
  records.reserve(merged.size());
  for (const auto& [name, record] : merged) records.push_back(record);
  base::ResolveEnvironment(resolver, records, env, /*keep_references=*/false);
  return env;
}

// Swaps the application's standard input for the run's, and back.
class ScopedStandardInput {
 public:
  ScopedStandardInput(context::AppContext& app, base::File input)
      : app_(app), input_(std::move(input)) {
    std::swap(app_.in, input_);
  }
  ~ScopedStandardInput() { std::swap(app_.in, input_); }
  ScopedStandardInput(const ScopedStandardInput&) = delete;
  ScopedStandardInput& operator=(const ScopedStandardInput&) = delete;

 private:
  context::AppContext& app_;
  base::File input_;
};

ExecutionResult RunInProcess(const DagBuilder& builder,
                             const ActionRunContext& run,
                             const base::TemplateResolver& resolver,
                             const InputFileView& input) {
  std::vector<std::string> args;
  for (std::string& word : base::SplitShellWords(run.action().run)) {
    if (word == "${@}") {
      args.insert(args.end(), run.args().begin(), run.args().end());
    } else if (word == "${target}") {
      for (const fs::path& file : run.files()) args.push_back(file.string());
    } else {
      std::set<std::string> used;
      if (std::optional<std::string> value = resolver.Resolve(word, used)) {
        args.push_back(std::move(*value));
      }
    }
  }
  if (!builder.entry()) {
    throw std::logic_error("No command entry for running in this process");
  }
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  ScopedStandardInput stdin_scope(builder.app(), DuplicateInput(input));
  ExecutionResult result;
  result.exit_code = builder.entry()(
      builder.app(), static_cast<int>(args.size()), argv.data());
  return result;
}

ExecutionResult RunInShell(const DagBuilder& builder,
                           const ActionRunContext& run,
                           base::TemplateResolver& resolver,
                           const std::string& run_from,
                           const InputFileView& input) {
  const Action& action = run.action();
  std::shared_ptr<context::TorvyContext> torvy =
      builder.app().TryGetTorvyContext();
  resolver.AddReplacements({{"target", JoinPaths(run.files())}});
  if (const runtimes::Runtime* git_bash =
          FindActionRuntime(*torvy, runtimes::RuntimeType::kGitBash)) {
    resolver.AddReplacements(
        {{"git_bash", git_bash->GetRuntimeDir().string()}});
  }
  // Asked first: the callers' own positional replacers would paste values.
  resolver.Add(ArgumentMarkReplacer(run.args().size()));
  std::set<std::string> used;
  std::optional<std::string> command =
      resolver.Resolve(action.run, used, /*allow_unknown=*/true);
  if (!command) {
    base::ThrowUserException("Could not template resolve run command for '{}'",
                             action.id);
  }
  *command = ReferToArguments(*command);
  if (command->starts_with(kProgram)) {
    command->replace(0, kProgram.size(),
                     base::GetSelfExecutablePath().string());
  }
  const runtimes::Runtime* runtime = FindActionRuntime(*torvy, action.runtime);
  base::File stdin_file = DuplicateInput(input);
  const bool hook = std::holds_alternative<GitHookTrigger>(action.trigger);
  base::ExecuteOptions options;
  options.run_from = run_from;
  options.env = ComposeEnvironment(run, runtime, resolver);
  options.stdin_file = &stdin_file;
  options.capture_stdout = !hook;
  options.capture_stderr = !hook;
  std::vector<std::string> argv = {action.shell.empty() ? "bash" : action.shell,
                                   "-c", *command, action.id};
  argv.insert(argv.end(), run.args().begin(), run.args().end());
  base::ExecutionResult finished = base::Execute(argv, std::move(options));
  ExecutionResult result;
  result.exit_code = finished.exit_code;
  result.out = std::move(finished.std_out);
  result.err = std::move(finished.std_err);
  return result;
}

}  // namespace

ExecutionResult RunActionCommand(const DagBuilder& builder,
                                 const ActionRunContext& run,
                                 std::optional<base::TemplateResolver> resolver,
                                 std::optional<InputFileView>& input) {
  if (!resolver) resolver.emplace();
  run.BuildTemplateResolver(builder.app(), *resolver);

  std::optional<base::File> opened;
  if (const std::optional<const char*> device =
          InputDevice(run.action().interactive, isatty(STDIN_FILENO) == 1)) {
    opened.emplace(base::File::Open(*device, O_RDONLY, "rb"));
  }
  if (!input && opened) input = InputFileView{opened->stream(), ""};
  if (!input) {
    ExecutionResult result;
    result.exit_code = 1;
    result.err = "Could not resolve stdin for this interactive command";
    return result;
  }

  const std::string& run_from = run.action().run_from;
  const std::string from_template =
      run_from.starts_with("${") ? run_from : "${workspace}/" + run_from;
  std::set<std::string> used;
  const std::string directory =
      resolver->Resolve(from_template, used).value_or(from_template);

  ExecutionResult result =
      RunsInProcess(run)
          ? RunInProcess(builder, run, *resolver, *input)
          : RunInShell(builder, run, *resolver, directory, *input);
  // The view must not outlive the stream opened here.
  if (opened && input->stream == opened->stream()) input.reset();
  return result;
}

}  // namespace torvy::cli::actions
