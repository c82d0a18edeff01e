/*
 * Turns a finished or failed run into text that people and tools can read. The exceptions keep
 * their own copy of the command or result and write it out on demand, all through the same
 * emitters, so an error for a run that never started shows the same command keys as one for a run
 * that ended badly. The emitters write only keys and values, so the exceptions open and close the
 * YAML map around them. The shell line is built separately and serves both as a YAML value and as
 * an exception message.
 */
#include "torvy/base/process/execution_result.h"

#include <absl/strings/ascii.h>
#include <absl/time/time.h>
#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>

#include "torvy/base/strings/strings.h"

namespace torvy::base {
namespace {

// Abseil picks the units, so 1500000 becomes "1.5s".
std::string FormatTimeout(int64_t timeout_us) {
  return absl::FormatDuration(absl::Microseconds(timeout_us));
}

// The empty check must come first, because front() on an empty view is undefined. "_A1" passes;
// "1A" and "a-b" do not.
bool IsShellName(std::string_view name) {
  if (name.empty() || absl::ascii_isdigit(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return absl::ascii_isalnum(c) || c == '_'; });
}

// One `env` assignment that names the variable but never shows its value:
// NAME="$NAME" takes the value from the shell that reruns the line. A name
// the shell cannot expand is assigned nothing.
void AppendEnvAssignment(std::string& out, std::string_view name) {
  if (IsShellName(name)) {
    // For PATH this yields PATH="$PATH". The double quotes keep a value with spaces as one word
    // when the line is rerun.
    out += fmt::format("{0}=\"${0}\"", name);
  } else {
    detail::AppendShellQuoted(out, fmt::format("{}=", name), false);
  }
}

void EmitLiteralOrNone(YAML::Emitter& out, const char* key,
                       const std::string& text) {
  out << YAML::Key << key << YAML::Value;
  if (text.empty()) {
    out << "(none)";
  } else {
    EmitText(out, text);
  }
}

YAML::Node NotFoundDetails(const std::string& binary,
                           const std::vector<std::string>& searched) {
  YAML::Node details(YAML::NodeType::Map);
  details["message"] = "Unable to find binary in PATH";
  details["binary"] = binary;
  YAML::Node path(YAML::NodeType::Sequence);
  for (const std::string& directory : searched) path.push_back(directory);
  details["PATH"] = path;
  return details;
}

}  // namespace

void EmitText(YAML::Emitter& out, const std::string& text) {
  // Leading newlines are skipped because the first non-empty line decides: "\n\n  x" finds the
  // space at index 2 and is double-quoted, while "a\n b" stays a block. Text that is empty or all
  // newlines gives npos and also goes out as a block.
  const size_t first = text.find_first_not_of('\n');
  if (first != std::string::npos && text[first] == ' ') {
    out << YAML::DoubleQuoted << text;
  } else {
    out << YAML::Literal << text;
  }
}

std::string_view ExitStatusName(ExitStatus status) {
  switch (status) {
    case ExitStatus::kExited:
      return "kExited";
    case ExitStatus::kTimeout:
      return "kTimeout";
    case ExitStatus::kAbnormal:
      return "kAbnormal";
    case ExitStatus::kCancelled:
      return "kCancelled";
  }
  // Reached only by a value outside the enumerators, such as one cast from another integer.
  return "";
}

std::string RenderCommandLine(const ExecutionCommand& command) {
  std::string line;
  if (!command.stdin_path.empty()) {
    line += "cat ";
    detail::AppendShellQuoted(line, command.stdin_path, false);
    line += " | ";
  }
  // True only while nothing of the command proper has been written. It decides both the separating
  // space and the flag passed for quoting, so the word after "cat file | " still counts as first.
  bool first = true;
  if (!command.env.empty()) {
    line += "env -i";
    for (const std::string& entry : command.env.entries()) {
      line += ' ';
      AppendEnvAssignment(line, EnvEntryName(entry));
    }
    // After an env prefix the program name is an argument of env, so it needs a leading space and
    // is not quoted as the first word.
    first = false;
  }
  for (const std::string& word : command.command) {
    if (!first) line += ' ';
    detail::AppendShellQuoted(line, word, first);
    first = false;
  }
  if (command.run_from.empty()) return line;
  std::string directory;
  detail::AppendShellQuoted(directory, command.run_from, false);
  // The parentheses make a subshell, so the cd does not move the shell that reruns the line. The
  // "cat" part sits inside too, so a relative stdin_path is looked up from run_from.
  return fmt::format("(cd {}; {})", directory, line);
}

ExecutionResult::~ExecutionResult() = default;

void ExecutionResult::EmitCommand(const ExecutionCommand& command,
                                  YAML::Emitter& out) {
  out << YAML::Key << "command" << YAML::Value << YAML::Literal
      << JoinQuoted(command.command);
  EmitLiteralOrNone(out, "stdin_path", command.stdin_path);
  out << YAML::Key << "run_from" << YAML::Value << command.run_from;
  out << YAML::Key << "timeout" << YAML::Value
      << FormatTimeout(command.timeout);
  out << YAML::Key << "rerun" << YAML::Value << RenderCommandLine(command);
  // An unset list leaves the key out, while a set but empty list still writes an empty sequence.
  // The same holds for direct_configs.
  if (command.affects_cache) {
    out << YAML::Key << "affects_cache" << YAML::Value << YAML::BeginSeq;
    for (const std::string& item : *command.affects_cache) out << item;
    out << YAML::EndSeq;
  }
  if (command.direct_configs) {
    out << YAML::Key << "direct_configs" << YAML::Value << YAML::BeginSeq;
    for (const std::string& item : *command.direct_configs) out << item;
    out << YAML::EndSeq;
  }
}

void ExecutionResult::ToString(YAML::Emitter& out) const {
  EmitCommand(invocation, out);
  out << YAML::Key << "exit_status" << YAML::Value
      << ToSnakeCase(ExitStatusName(exit_status));
  out << YAML::Key << "exit_code" << YAML::Value << exit_code;
  EmitLiteralOrNone(out, "stdout", std_out);
  EmitLiteralOrNone(out, "stderr", std_err);
}

// Unlike the YAML form, empty text stays empty here instead of becoming "(none)", and the variable
// names take the place of the rerun line.
std::vector<std::pair<std::string, std::string>> ExecutionResult::DebugEntries()
    const {
  std::vector<std::pair<std::string, std::string>> entries;
  entries.emplace_back("command", JoinQuoted(invocation.command));
  entries.emplace_back("stdin_path", invocation.stdin_path);
  entries.emplace_back("run_from", invocation.run_from);
  entries.emplace_back("timeout", FormatTimeout(invocation.timeout));
  // Names only: values may hold tokens and end up in bug reports.
  std::string env;
  for (const std::string& entry : invocation.env.entries()) {
    // Each name ends with a newline, the last one included, so two variables give "A\nB\n".
    env.append(EnvEntryName(entry)).append(1, '\n');
  }
  entries.emplace_back("env", std::move(env));
  auto join = [](const std::vector<std::string>& items) {
    return fmt::format("{}", fmt::join(items, ","));
  };
  if (invocation.affects_cache) {
    entries.emplace_back("affects_cache", join(*invocation.affects_cache));
  }
  if (invocation.direct_configs) {
    entries.emplace_back("direct_configs", join(*invocation.direct_configs));
  }
  entries.emplace_back("exit_status", ToSnakeCase(ExitStatusName(exit_status)));
  entries.emplace_back("exit_code", std::to_string(exit_code));
  entries.emplace_back("stdout", std_out);
  entries.emplace_back("stderr", std_err);
  return entries;
}

// The result is copied, so the exception stays valid after the caller's object is gone.
ExecutionException::ExecutionException(const ExecutionResult& result)
    : AbstractTorvyException("ExecutionException"), result_(result) {}

ExecutionException::ExecutionException(const std::string& message,
                                       const ExecutionResult& result)
    : AbstractTorvyException(message), result_(result) {}

ExecutionException::~ExecutionException() = default;

void ExecutionException::WriteYaml(YAML::Emitter& out) const {
  out << YAML::BeginMap;
  result_.ToString(out);
  out << YAML::EndMap;
}

// The base class is initialized before command_, so the message is rendered while the parameter is
// still whole; only then is it moved.
ProcessException::ProcessException(ExecutionCommand command)
    : AbstractTorvyException(
          fmt::format("Process failure: {}", RenderCommandLine(command))),
      command_(std::move(command)) {}

ProcessException::~ProcessException() = default;

void ProcessException::WriteYaml(YAML::Emitter& out) const {
  out << YAML::BeginMap;
  ExecutionResult::EmitCommand(command_, out);
  out << YAML::EndMap;
}

// The details are built from binary in the base initializer, which runs before the move into
// binary_.
BinaryNotFoundException::BinaryNotFoundException(
    std::string binary, const std::vector<std::string>& searched)
    : TorvyException(NotFoundDetails(binary, searched)),
      binary_(std::move(binary)) {}

BinaryNotFoundException::~BinaryNotFoundException() = default;

}  // namespace torvy::base
