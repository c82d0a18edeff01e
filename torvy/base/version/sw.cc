/*
 * Finds a version inside a tool's output. ParseVersion() first replaces the version tokens of the
 * expression with patterns, then compiles the result and searches the output with it, so a plain
 * regular expression works as well as one with tokens. MajorVersionReplacers() goes the other way,
 * supplying part of a known version to templates.
 */
#include "torvy/base/version/sw.h"

#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <optional>
#include <set>

namespace torvy::base {
namespace {

// The first group of each is the version without any build suffix.
constexpr std::string_view kSemverPattern =
    R"((([0-9]+)\.([0-9]+)\.([0-9]+)(?:-([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?))"
    R"((?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?)";
// No boundary is asked for after the last number, so "2.39.2.windows.1" gives 2.39.2.
constexpr std::string_view kShortSemverPattern =
    R"((([0-9]+)\.([0-9]+)\.([0-9]+)))";

}  // namespace

std::string ParseVersion(std::string_view output, std::string_view expression) {
  TemplateResolver resolver;
  resolver.AddReplacements({{"semver", std::string(kSemverPattern)}});
  resolver.AddReplacements(
      {{"short_semver", std::string(kShortSemverPattern)}});
  std::set<std::string> used_tokens;
  std::optional<std::string> pattern =
      resolver.Resolve(expression, used_tokens);
  if (!pattern || pattern->empty()) {
    throw VersionNotFoundException(
        "Version regex resolved to empty string. Cannot parse version");
  }

  RE2::Options options;
  // A configured expression that does not compile fails as a mismatch below;
  // RE2 would otherwise also print the error to standard error.
  options.set_log_errors(false);
  RE2 regex(*pattern, options);
  std::string version;
  // The first group of the whole expression is what counts. For "${semver}" that is the group
  // around the version, so "1.4.2-rc.1+build.7" gives "1.4.2-rc.1"; a group opened before the
  // token would be returned instead.
  if (!regex.ok() || regex.NumberOfCapturingGroups() < 1 ||
      !RE2::PartialMatch(output, regex, &version)) {
    throw VersionNotFoundException(
        fmt::format("Version regex failed to match input '{}'", output));
  }
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::debug,
                     "Parsed version '{}' from output '{}'", version, output);
  return version;
}

std::vector<Replacer> MajorVersionReplacers(std::string_view version) {
  std::size_t dot = version.find('.');
  if (dot == std::string_view::npos) {
    throw std::runtime_error(fmt::format(
        "Unable to determine semver major version from {}", version));
  }
  // The text before the dot is passed on as it stands, so "v8.1" answers "v8".
  return {CreateTemplateReplacer(
      {{"major_version", std::string(version.substr(0, dot))}})};
}

}  // namespace torvy::base
