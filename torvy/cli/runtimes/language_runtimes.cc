/*
 * Extends a PATH with the system directories and gives the Java and Git Bash runtimes their
 * departures from the base. Java turns a missing class in a finished run into an exception of its
 * own, and Git Bash answers two template keys with one directory. Neither installs packages: both
 * install methods throw whatever they are given.
 */
#include "torvy/cli/runtimes/language_runtimes.h"

#include <fmt/format.h>
#include <yaml-cpp/yaml.h>

#include <stdexcept>

namespace torvy::cli::runtimes {
namespace {

YAML::Node JavaDetails(const std::string& std_err) {
  YAML::Node details;
  details["message"] = "Java ClassNotFoundException";
  details["stderr"] = std_err;
  return details;
}

}  // namespace

base::ProcessEnvironment WithSystemPath(base::ProcessEnvironment env) {
  constexpr std::string_view kSystemPath = "/bin:/usr/bin:/usr/local/bin";
  const std::optional<std::string_view> path = env.Get("PATH");
  // The system directories go last, so entries already there win: "/opt/x" becomes
  // "/opt/x:/bin:/usr/bin:/usr/local/bin". An unset PATH gets no leading colon, which would stand
  // for the current directory.
  env.Set("PATH", path ? fmt::format("{}:{}", *path, kSystemPath)
                       : std::string(kSystemPath));
  return env;
}

JavaClassNotFoundException::JavaClassNotFoundException(
    const std::string& std_err)
    : base::TorvyException(JavaDetails(std_err)) {}

void JavaRuntime::CheckExecutionResult(
    const base::ExecutionResult& result) const {
  // A run that succeeds while printing that name is left alone.
  if (result.exit_code != 0 &&
      result.std_err.find("java.lang.ClassNotFoundException") !=
          std::string::npos) {
    throw JavaClassNotFoundException(result.std_err);
  }
}

void JavaRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& /*install_dir*/,
    const std::vector<base::NameAtVersion>& /*packages*/,
    const base::ProcessEnvironment& /*env*/, int64_t /*timeout_ms*/) {
  throw std::runtime_error("Support maven installing things");
}

base::Replacer GitBashRuntime::GetKeyReplacer() const {
  const std::string dir = GetRuntimeDir().string();
  return base::CreateTemplateReplacer({{"runtime", dir}, {"git_bash", dir}});
}

void GitBashRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& /*install_dir*/,
    const std::vector<base::NameAtVersion>& /*packages*/,
    const base::ProcessEnvironment& /*env*/, int64_t /*timeout_ms*/) {
  throw std::runtime_error("Installing for git bash not supported");
}

}  // namespace torvy::cli::runtimes
