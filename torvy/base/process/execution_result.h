// What one run of an outside program was and how it ended (ExecutionCommand,
// ExecutionResult), their renderings (a shell line that reruns the command,
// YAML for error reports, key-value pairs for diagnostics) and the errors of
// running programs. Renderings name environment variables but never show
// their values, which may hold tokens.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/base/process/process_environment.h"

namespace YAML {
class Emitter;
}  // namespace YAML

namespace torvy::base {

// How a run ended.
enum class ExitStatus : int32_t {
  kExited = 0,     // the program exited by itself
  kTimeout = 1,    // the run reached its time limit
  kAbnormal = 2,   // the program was ended by a signal
  kCancelled = 3,  // the run was cancelled
};

// ExitStatusName()
//
// "kExited", "kTimeout", "kAbnormal" or "kCancelled"; empty for any other
// value.
std::string_view ExitStatusName(ExitStatus status);

// What ran.
struct ExecutionCommand {
  std::vector<std::string> command;  // the words as the caller gave them
  std::string binary;                // the resolved executable
  std::vector<std::string> args;     // the words after the first
  ProcessEnvironment env;            // the child's complete environment
  std::string stdin_path;            // empty unless a caller records one
  std::string run_from;              // the child's working directory
  RelativePath relative_dir;         // carried for callers
  int64_t timeout = 0;               // microseconds; 0 or less: none
  std::map<std::string, std::string> labels;  // carried for callers
  std::optional<std::vector<std::string>> affects_cache;
  std::optional<std::vector<std::string>> direct_configs;
};

// RenderCommandLine()
//
// A shell line that reruns `command`, e.g.
//   (cd /repo; env -i PATH="$PATH" tool --fix a b)
// The environment is given by name only: each variable takes its value from
// the shell that reruns the line.
std::string RenderCommandLine(const ExecutionCommand& command);

// EmitText()
//
// Writes `text` as a literal block, or double-quoted where a block would not
// read back: yaml-cpp takes a block's indentation from its first line that
// is not empty, so one that starts with a space breaks the document.
void EmitText(YAML::Emitter& out, const std::string& text);

// The outcome of one run.
class ExecutionResult {
 public:
  ExecutionResult() = default;
  ExecutionResult(const ExecutionResult&) = default;
  ExecutionResult(ExecutionResult&&) = default;
  ExecutionResult& operator=(const ExecutionResult&) = default;
  ExecutionResult& operator=(ExecutionResult&&) = default;
  virtual ~ExecutionResult();

  // Writes the command's keys into a map that the caller has opened.
  static void EmitCommand(const ExecutionCommand& command, YAML::Emitter& out);

  // Writes EmitCommand(invocation) and the outcome keys into a map that the
  // caller has opened.
  virtual void ToString(YAML::Emitter& out) const;

  // DebugString()
  //
  // Adds the result's keys and values as text to `out` (a map from string to
  // string, such as absl::flat_hash_map); keys already there keep their
  // values.
  template <typename Map>
  void DebugString(Map& out) const {
    for (auto& [key, value] : DebugEntries()) {
      out.try_emplace(std::move(key), std::move(value));
    }
  }
  // The pairs that DebugString() adds, in order.
  std::vector<std::pair<std::string, std::string>> DebugEntries() const;

  std::string std_out;
  std::string std_err;
  int64_t elapsed = 0;  // nanoseconds
  // The exit status for kExited, minus the signal for kAbnormal, -1 for
  // kTimeout and 9 for kCancelled.
  int32_t exit_code = 0;
  ExitStatus exit_status = ExitStatus::kExited;
  ExecutionCommand invocation;
};

// A run ended in a way its caller rejects.
class ExecutionException : public AbstractTorvyException {
 public:
  explicit ExecutionException(const ExecutionResult& result);
  // `message` is what() instead of the class name.
  ExecutionException(const std::string& message, const ExecutionResult& result);
  ~ExecutionException() override;

  void WriteYaml(YAML::Emitter& out) const override;
  const ExecutionResult& result() const { return result_; }

 private:
  ExecutionResult result_;
};

// A run failed to start or to be waited for; Execute throws it with the
// cause nested.
class ProcessException : public AbstractTorvyException {
 public:
  explicit ProcessException(ExecutionCommand command);
  ~ProcessException() override;

  void WriteYaml(YAML::Emitter& out) const override;
  const ExecutionCommand& command() const { return command_; }

 private:
  ExecutionCommand command_;
};

// The executable is not on the search path.
class BinaryNotFoundException : public TorvyException {
 public:
  // `searched`: the directories of PATH that were looked at.
  BinaryNotFoundException(std::string binary,
                          const std::vector<std::string>& searched);
  ~BinaryNotFoundException() override;

  const std::string& binary() const { return binary_; }

 private:
  std::string binary_;
};

}  // namespace torvy::base
