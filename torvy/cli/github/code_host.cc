/*
 * Supplies the code host's addresses and splits repository URLs into owner, name and rest. The
 * addresses are read from the environment on each call, with public defaults. Parsing has two
 * steps: RepositoryPath checks the host and cuts it off, then ParseGitHubRepo scans what is left
 * character by character. The caller's strings are written only after every check has passed.
 */
#include "torvy/cli/github/code_host.h"

#include <cctype>
#include <optional>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/strings/strings.h"

namespace torvy::cli::github {
namespace {

constexpr char kPublicApiBase[] = "https://api.github.com";
constexpr char kPublicWebAddress[] = "https://github.com";

std::string FromEnvironment(std::string_view variable, const char* fallback) {
  std::string value = base::GetEnv(variable).value_or("");
  if (value.empty()) value = fallback;
  while (value.ends_with('/')) value.pop_back();
  return value;
}

// The cast is needed because isalnum is undefined for negative char values. Dots are accepted in
// repository names but not in owners.
bool IsNameChar(char c, bool allow_dot) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
         (allow_dot && c == '.');
}

// The repository path ("owner/name..." after the host) of `url` when its
// host is `domain`.
std::optional<std::string_view> RepositoryPath(std::string_view url,
                                               std::string_view domain) {
  if (const size_t scheme_end = url.find("://");
      scheme_end != std::string_view::npos) {
    std::string_view after = url.substr(scheme_end + 3);
    const size_t slash = after.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    std::string_view authority = after.substr(0, slash);
    // Drops a "user@" part; a port stays, so `domain` has to include it to match.
    if (const size_t at = authority.rfind('@'); at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    // Compares the whole authority, so a longer host name that merely starts with `domain` doesn't
    // match.
    if (!base::EqualsIgnoreAsciiCase(authority, domain)) return std::nullopt;
    return after.substr(slash + 1);
  }
  // "user@host:owner/name" (scp-like) or "host/owner/name".
  std::string_view rest = url;
  const size_t at = url.find('@');
  // An '@' after the first ':' or '/' belongs to the path and is left alone.
  if (at != std::string_view::npos && at < url.find_first_of(":/")) {
    rest.remove_prefix(at + 1);
  }
  // Requires at least one character beyond the domain, which keeps front() below valid.
  if (rest.size() <= domain.size() ||
      !base::EqualsIgnoreAsciiCase(rest.substr(0, domain.size()), domain)) {
    return std::nullopt;
  }
  rest.remove_prefix(domain.size());
  // Rejects longer hosts: "github.community/o/n" starts with "github.com", but 'm' follows instead
  // of a separator.
  if (rest.front() != ':' && rest.front() != '/') return std::nullopt;
  return rest.substr(1);
}

}  // namespace

std::string ApiBase() {
  return FromEnvironment("TORVY_GITHUB_API_URL", kPublicApiBase);
}

std::string WebAddress() {
  return FromEnvironment("TORVY_GITHUB_URL", kPublicWebAddress);
}

std::string WebDomain() {
  std::string address = WebAddress();
  if (const size_t scheme_end = address.find("://");
      scheme_end != std::string::npos) {
    address.erase(0, scheme_end + 3);
  }
  return address.substr(0, address.find('/'));
}

bool ParseGitHubRepo(std::string_view url, std::string& owner,
                     std::string& name, std::string& rest) {
  return ParseGitHubRepo(url, WebDomain(), owner, name, rest);
}

bool ParseGitHubRepo(std::string_view url, std::string_view domain,
                     std::string& owner, std::string& name, std::string& rest) {
  const std::optional<std::string_view> path = RepositoryPath(url, domain);
  if (!path) return false;
  size_t i = 0;
  while (i < path->size() && IsNameChar((*path)[i], false)) ++i;
  const size_t owner_end = i;
  if (owner_end == 0 || i >= path->size() || (*path)[i] != '/') return false;
  ++i;
  const size_t name_start = i;
  while (i < path->size() && IsNameChar((*path)[i], true)) ++i;
  std::string_view repo = path->substr(name_start, i - name_start);
  std::string_view tail = path->substr(i);
  // For "o/n.git/tree" the scan gives "n.git"; the name becomes "n" and the tail is cut again from
  // there, ".git/tree".
  if (repo.ends_with(".git")) {
    repo.remove_suffix(4);
    tail = path->substr(name_start + repo.size());
  }
  // Checked after the suffix is removed, so "o/.git" is refused as an empty name.
  if (repo.empty() || repo == "." || repo == "..") return false;
  owner = std::string(path->substr(0, owner_end));
  name = std::string(repo);
  rest = std::string(tail);
  return true;
}

}  // namespace torvy::cli::github
