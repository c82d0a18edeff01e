// Where the public code host is, and how its repository URLs read. Light on
// purpose: the release lookup and the plugins include it to recognise
// code-host URLs without the REST client (client.h).
//
// Both addresses have the public defaults; the environment alone can move
// them (TORVY_GITHUB_API_URL, TORVY_GITHUB_URL), so that tests can point
// them at servers of their own. Committed configuration never can.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace torvy::cli::github {

// The error of the code host's REST client: a failed request or an answer
// that cannot be used. Carries only its message.
class GitHubException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ApiBase()
//
// The REST API's base URL without a trailing slash:
// "https://api.github.com", or TORVY_GITHUB_API_URL when set.
std::string ApiBase();

// WebAddress()
//
// The web site's address without a trailing slash: "https://github.com", or
// TORVY_GITHUB_URL when set.
std::string WebAddress();

// WebDomain()
//
// The web address's host, with ":port" when it names one: "github.com".
std::string WebDomain();

// ParseGitHubRepo()
//
// True when `url` names a repository on the code host whose web domain is
// `domain` (WebDomain() by default), filling `owner`, `name` and `rest`
// (what follows the name, such as ".git" or a path); otherwise false and
// the strings untouched. The domain must be the URL's host: in
// "https://github.com/o/n", "ssh://git@github.com/o/n.git",
// "git@github.com:o/n.git" or "github.com/o/n", not in a path or a longer
// host name. Names keep their dots ("o/foo.js"); only a trailing ".git"
// moves to `rest`.
bool ParseGitHubRepo(std::string_view url, std::string& owner,
                     std::string& name, std::string& rest);
bool ParseGitHubRepo(std::string_view url, std::string_view domain,
                     std::string& owner, std::string& name, std::string& rest);

}  // namespace torvy::cli::github
