#include "torvy/cli/runtimes/language_runtimes.h"

#include <fmt/format.h>

namespace torvy::cli::runtimes {

void LanguageRuntime::InstallPackages(
    const base::ProcessEnvironment& /*caller_env*/,
    const std::filesystem::path& install_dir,
    const std::vector<base::NameAtVersion>& /*packages*/,
    const base::ProcessEnvironment& /*env*/, int64_t /*timeout_ms*/) {
  throw NotImplementedException(
      fmt::format("Installing packages with the {} runtime into {} is not "
                  "implemented yet",
                  name(), install_dir.string()));
}

}  // namespace torvy::cli::runtimes
