// Whether an installed tool works: its version commands run and print what
// the definition expects.
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <set>
#include <system_error>
#include <thread>

#include "torvy/base/process/execute.h"
#include "torvy/base/process/execution_result.h"
#include "torvy/base/process/resolve_binary.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/version/sw.h"
#include "torvy/cli/tools/tool.h"

namespace torvy::cli::tools {
namespace {

// A type of its own so that HealthCheck can answer "repair required" for it. It derives from
// std::runtime_error, so its handler has to stand before the general one there.
class VersionMismatchException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The executable the first word names, along the PATH of `env`.
std::filesystem::path FindExecutable(const std::string& word,
                                     const base::ProcessEnvironment& env) {
  const std::filesystem::path path(word);
  // A bare "prog" has no parent path and is searched for on the PATH; "/opt/x/prog" is checked
  // here directly. Both ways can end in BinaryNotFoundException, which HealthCheck turns into a
  // repair.
  if (path.has_parent_path()) {
    // SearchPath takes such a path as it stands; a tool whose binary is gone
    // needs a repair, not a failed start.
    if (::access(path.c_str(), X_OK) != 0 ||
        !std::filesystem::is_regular_file(path)) {
      throw base::BinaryNotFoundException(word, {});
    }
    return path;
  }
  return base::SearchPath(path, env);
}

// Whether the child could not start because its executable was still open
// for writing.
bool IsTextFileBusy(const base::ProcessException& e) {
  // The errno sits in the nested exception. Without a nested one this call returns normally and
  // the answer is false, as it is for a nested exception of another type.
  try {
    std::rethrow_if_nested(e);
  } catch (const std::system_error& cause) {
    return cause.code().value() == ETXTBSY;
  } catch (...) {
  }
  return false;
}

// A program downloaded a moment ago may still be open for writing in a
// child that another thread forked meanwhile, until that child execs; its
// own start then fails with ETXTBSY for a short while, and is retried.
base::ExecutionResult ExecuteRetryingBusy(const std::vector<std::string>& argv,
                                          const base::ExecuteOptions& options) {
  for (int attempt = 1;; ++attempt) {
    try {
      return base::Execute(argv, options);
    } catch (const base::ProcessException& e) {
      // The tenth failure is passed on, as is any failure other than a busy file. The waits grow
      // from 10 ms to 90 ms, 450 ms in total before the last attempt.
      if (attempt >= 10 || !IsTextFileBusy(e)) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 * attempt));
    }
  }
}

// Runs one check; throws on any failure.
std::optional<HealthCheckResult> RunCheck(
    const Tool& tool, const ToolHealthCheck& check,
    const base::TemplateResolver& resolver, int64_t timeout_ms,
    const std::shared_ptr<base::ProcessCancellationHandler>& cancellation) {
  // This environment serves twice: its PATH decides which executable is found, and the child then
  // runs with it.
  base::ProcessEnvironment env;
  base::ResolveEnvironment(resolver, tool.GetEnvironment(false), env,
                           /*keep_references=*/false);

  // The command is split before its variables are resolved, so a value containing spaces, such as
  // an install path, stays one argument.
  const std::vector<std::string> words = base::SplitShellWords(check.command);
  if (words.empty()) throw std::runtime_error("Args template is empty");
  std::set<std::string> used;
  std::optional<std::string> first = resolver.Resolve(words[0], used);
  if (!first || first->empty()) {
    throw std::runtime_error(fmt::format("Could not expand arg0 {}", words[0]));
  }
  std::vector<std::string> argv{FindExecutable(*first, env).string()};
  for (size_t i = 1; i < words.size(); ++i) {
    // A word that resolves to no value is left out of the arguments; one that resolves to an empty
    // string is kept.
    if (std::optional<std::string> word = resolver.Resolve(words[i], used)) {
      argv.push_back(std::move(*word));
    }
  }
  SPDLOG_INFO("Trying to execute '{}' with path {}", check.command,
              env.Get("PATH").value_or(""));

  base::ExecuteOptions options;
  // The environment is moved away here, so the PATH lookup and the log line above must come first.
  options.env = std::move(env);
  options.capture_stdout = true;
  options.capture_stderr = true;
  options.niceness = 10;
  // The option counts in thousandths of a millisecond: 300 ms becomes 300000.
  options.timeout = timeout_ms * 1000;
  options.cancellation_handler = cancellation;
  const base::ExecutionResult result = ExecuteRetryingBusy(argv, options);
  // Cancellation and timeout are handled before the exit code, since a run that was cut short says
  // nothing about the tool's health.
  if (result.exit_status == base::ExitStatus::kCancelled) {
    throw HealthCheckCancelled();
  }
  if (result.exit_status == base::ExitStatus::kTimeout) {
    throw std::runtime_error(fmt::format("'{}' did not finish within {} ms",
                                         check.command, timeout_ms));
  }
  // The expected code belongs to the check and need not be 0: a check that expects 1 passes with 1
  // and fails with 0.
  if (result.exit_code != check.exit_code) {
    SPDLOG_WARN("healthcheck {} returned stdout:\n{}\nstderr:\n{}",
                result.exit_code, result.std_out, result.std_err);
    // Returned rather than thrown, so that HealthCheck hands this message on unchanged instead of
    // wrapping it.
    return HealthCheckResult{
        HealthCheckStatus::kRepairRequired,
        "version command did not return 0 exit code. tooling install repair "
        "required"};
  }

  const std::string& text =
      check.check_stderr ? result.std_err : result.std_out;
  std::string version;
  // With ${semver} in the pattern the parsed version must equal the configured one exactly. Any
  // other pattern only has to match; what it captures is logged but not compared.
  if (check.parse_regex.find("${semver}") != std::string::npos) {
    version = base::ParseVersion(text, check.parse_regex);
    if (version != tool.settings().version) {
      throw VersionMismatchException(
          fmt::format("Version mismatch. Expected '{}' but got '{}'",
                      tool.settings().version, version));
    }
  } else {
    const RE2 regex(check.parse_regex);
    // PartialMatch stores into one argument, so a pattern without a capture group fails even where
    // the text matches. An invalid pattern ends in the same exception.
    if (!regex.ok() || !RE2::PartialMatch(text, regex, &version)) {
      throw base::VersionNotFoundException(fmt::format(
          "Regex '{}' failed to match input '{}'", check.parse_regex, text));
    }
  }
  SPDLOG_INFO("{} parsed version {}", tool.name(), version);
  return std::nullopt;
}

}  // namespace

// Runs the checks in order and stops at the first that does not pass; the tool is healthy only
// when all of them pass. The time limit applies to each run of a command, not to the whole, so two
// checks with 300 ms may take 600 ms together.
HealthCheckResult Tool::HealthCheck(
    int64_t timeout_ms,
    std::shared_ptr<base::ProcessCancellationHandler> cancellation) const {
  if (health_checks_.empty()) {
    return {HealthCheckStatus::kNotSupported,
            "Tool does not support health checks"};
  }
  const std::vector<base::Replacer> replacers = GetTemplateReplacers();
  base::TemplateResolver resolver;
  // The replacer added last is asked first.
  for (auto it = replacers.rbegin(); it != replacers.rend(); ++it) {
    resolver.Add(*it);
  }
  for (const ToolHealthCheck& check : health_checks_) {
    try {
      if (auto failed =
              RunCheck(*this, check, resolver, timeout_ms, cancellation)) {
        return *failed;
      }
    } catch (const HealthCheckCancelled&) {
      // Cancellation gives no verdict, so it goes to the caller instead of becoming a result.
      throw;
    } catch (const base::VersionNotFoundException& e) {
      return {HealthCheckStatus::kRepairRequired,
              fmt::format("{}. Tooling install repair required", e.what())};
    } catch (const VersionMismatchException& e) {
      return {HealthCheckStatus::kRepairRequired,
              fmt::format("{}. Tooling install repair required", e.what())};
    } catch (const base::BinaryNotFoundException&) {
      return {HealthCheckStatus::kRepairRequired,
              "Binary not found. Tooling install repair required"};
    } catch (const base::UnknownTokensException& e) {
      // Each name is reported once, in order of first appearance: a, b, a gives "a,b". The choice
      // between "Token" and "Tokens" counts the names after this step.
      std::vector<std::string> tokens;
      for (const std::string& token : e.tokens()) {
        if (std::find(tokens.begin(), tokens.end(), token) == tokens.end()) {
          tokens.push_back(token);
        }
      }
      return {HealthCheckStatus::kFailed,
              fmt::format("Health check failed. {} '{}' could not be resolved "
                          "for input",
                          tokens.size() == 1 ? "Token" : "Tokens",
                          fmt::join(tokens, ","))};
    } catch (const std::runtime_error& e) {
      // Takes the remaining runtime errors, such as an empty command or a timeout. These do not
      // show that the installation is damaged, so the status is kFailed and not kRepairRequired.
      return {HealthCheckStatus::kFailed,
              fmt::format("Unexpected exception thrown while running "
                          "HealthCheck {}",
                          e.what())};
    }
  }
  return {HealthCheckStatus::kHealthy, ""};
}

}  // namespace torvy::cli::tools
