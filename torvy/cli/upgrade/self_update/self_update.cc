/*
 * Finds the newest release on a release site and moves the version and digests pinned in
 * torvy.yaml to it. GetTorvyUpgrade adds a task that only compares versions and reports an
 * available upgrade or an error. ApplyCliUpgrade downloads the release information again together
 * with the launcher, checks the RSA signatures carried in the response headers, and returns the
 * edited configuration text. The text is edited by position instead of being written out again
 * from the parsed tree, which preserves the user's comments and layout. Both paths take the
 * address, key and running version from a ReleaseSite.
 */
#include "torvy/cli/upgrade/self_update/self_update.h"

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <utility>
#include <vector>

#include "torvy/base/hardware/env_switches.h"
#include "torvy/base/strings/strings.h"
#include "torvy/base/task_manager/task_manager.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/proto/v1/status.pb.h"

namespace torvy::cli::upgrade::self_update {
namespace {

constexpr std::string_view kDefaultReleaseUrl =
    "https://releases.torvy.io/releases/";

// The key whose private half signs the maker's releases.
constexpr std::string_view kReleaseKeyPem = R"(-----BEGIN PUBLIC KEY-----
MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEArh8Ze5/76M0G7ajWXnE6
ma7PSf5b4JwaOS45WWAwMnY4s1Q1o+3E9MPHu+yxJv7Lpc/HlofJNT2iZ5SwgzA6
FABthLH+5I4Kvrxm7gLgDlOZ1s1GF9elLTGnPMe5aUj7m56gXNMAp99I24t82IV9
0+2bk9u9vh+eg0QkGcIX6QqVcuVj5VCzT72/Wc5b2B74lKLbrQ7z010Ax3mT0WEs
ECfOVsk+UpDC6GA1f955fOSL0zwq+DzykHqK8v2wogpWqMWKHpy+lL/GvN61gJV7
rsM0KglAzX/WbMVzsq1brnABAJGKu5gJaTmBCB14E7v8A1VoKMVGz2S/OZuhCO8b
JwIDAQAB
-----END PUBLIC KEY-----
)";

// An RSA signature is as long as the key's modulus, so 256 bytes go with a 2048-bit key.
constexpr size_t kSignatureBytes = 256;

// The last two names are appended to the site's base address as they stand. The views point at
// string literals and so stay valid.
struct SelfUpdateChannel {
  std::string_view display_name;
  std::string_view release_info;
  std::string_view launcher;
};

SelfUpdateChannel ChannelOf(bool bleeding_edge, bool powershell) {
  SelfUpdateChannel channel =
      bleeding_edge
          ? SelfUpdateChannel{"staging", "latest-staging", "torvy-staging"}
          : SelfUpdateChannel{"prod", "latest", "torvy"};
  // Replaces the launcher of either channel: staging with PowerShell still reads "latest-staging"
  // but fetches "torvy.ps1".
  if (powershell) channel.launcher = "torvy.ps1";
  return channel;
}

// Throws when the header is absent. In ApplyCliUpgrade that ends the upgrade if it concerns the
// release information, but only drops the launcher if it concerns the launcher.
std::string SignatureOf(const net::HttpResponse& response) {
  auto it = response.headers.find(std::string(kSignatureHeader));
  if (it == response.headers.end()) {
    throw std::runtime_error(
        "Unable to locate signature on downloaded release");
  }
  return it->second;
}

// The decoded signature, with the site's format checked: 344
// base64 characters give 258 bytes, of which the last two are padding.
std::string DecodeSignature(std::string_view text) {
  // Base64 text comes in groups of four characters, and the size computed below is exact only for
  // whole groups.
  if (text.empty() || text.size() % 4 != 0) {
    throw std::runtime_error("Invalid signature size provided");
  }
  const size_t expected = 3 * text.size() / 4;
  std::string decoded(expected, '\0');
  // EVP_DecodeBlock writes three bytes for each group and counts padding characters as zero bytes,
  // so 344 characters report 258. It returns a negative number for malformed text.
  const int length =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()),
                      reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
  if (length < 0 || static_cast<size_t>(length) != expected) {
    throw std::runtime_error(
        fmt::format("Incorrect decode length returned\n Received: {}, "
                    "Expected: {}",
                    length, expected));
  }
  if (decoded.size() != kSignatureBytes + 2) {
    throw std::runtime_error("Unexpected signature size");
  }
  // Cuts off the two zero bytes that stand for the padding; verification needs the signature at
  // its exact length.
  decoded.resize(kSignatureBytes);
  return decoded;
}

// One deleter with an overload for each OpenSSL type, so that every early return below releases
// what was created.
struct SelfUpdateKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Returns false for every kind of failure: a key that cannot be parsed, a key that is not RSA, a
// failed allocation or a signature that does not match. OpenSSL reports success as exactly 1 and
// may return negative numbers for errors, hence the comparisons with 1.
bool SignatureMatches(std::string_view body, const std::string& signature,
                      std::string_view public_key_pem) {
  // The BIO reads the caller's bytes without copying them, so the key text must outlive it.
  std::unique_ptr<BIO, SelfUpdateKeyFree> bio(BIO_new_mem_buf(
      public_key_pem.data(), static_cast<int>(public_key_pem.size())));
  if (!bio) return false;
  std::unique_ptr<EVP_PKEY, SelfUpdateKeyFree> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr));
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return false;
  std::unique_ptr<EVP_MD_CTX, SelfUpdateKeyFree> context(EVP_MD_CTX_new());
  // RSA keys verify with PKCS #1 v1.5 padding unless told otherwise.
  return context &&
         EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr,
                              key.get()) == 1 &&
         EVP_DigestVerify(
             context.get(),
             reinterpret_cast<const unsigned char*>(signature.data()),
             signature.size(),
             reinterpret_cast<const unsigned char*>(body.data()),
             body.size()) == 1;
}

// The release information's version, as text.
std::string ReleaseVersionText(const std::string& body) {
  // A body that is not YAML or has no version throws a YAML exception. Those derive from
  // std::runtime_error, so the handler in GetTorvyUpgrade catches them along with failed
  // downloads.
  return YAML::Load(body)["version"].as<std::string>();
}

// Accepts exactly 64 lower-case hexadecimal digits, the usual text form of a SHA-256 digest.
// Upper-case digits do not match.
bool IsDigest(std::string_view value) {
  static const RE2 kDigest("[a-f0-9]{64}");
  return RE2::FullMatch(value, kDigest);
}

// The byte range of the scalar `node` in `text`: from its mark to its
// closing quote, or to the next blank or line end for a plain scalar.
std::pair<size_t, size_t> ScalarRange(const std::string& text,
                                      const YAML::Node& node) {
  size_t begin = 0;
  for (int line = 0; line < node.Mark().line; ++line) {
    begin = text.find('\n', begin);
    // A mark beyond the text yields an empty range at its end.
    if (begin == std::string::npos) return {text.size(), text.size()};
    ++begin;
  }
  begin += node.Mark().column;
  if (begin >= text.size()) return {text.size(), text.size()};
  size_t end;
  // The range takes in both quotes, which is how QuotedLike learns which kind to put back.
  if (text[begin] == '"' || text[begin] == '\'') {
    end = text.find(text[begin], begin + 1);
    end = end == std::string::npos ? text.size() : end + 1;
  } else {
    // The comma and closing brackets end a plain value inside a flow collection such as {version:
    // 1.2.3}.
    end = text.find_first_of(" \t\r\n,}]", begin);
    if (end == std::string::npos) end = text.size();
  }
  return {begin, end};
}

// The replacement keeps the value's quotes.
std::string QuotedLike(std::string_view old_value, std::string_view value) {
  // An old value of "1.2.3" in double quotes gives the new one in double quotes too. Inserted
  // lines replace an empty range and are therefore returned as they are.
  if (!old_value.empty() && (old_value[0] == '"' || old_value[0] == '\'')) {
    return fmt::format("{0}{1}{0}", old_value[0], value);
  }
  return std::string(value);
}

// https, or plain http only to this machine: release information must not
// cross the network unencrypted, whatever its signature says.
bool IsAllowedReleaseUrl(std::string_view url) {
  // The authority holds no user information: "http://127.0.0.1@host/" is
  // that host.
  static const RE2 kHttp(
      R"(http://(\[[^\]/@]*\]|[^:/@]+)(?::[0-9]*)?(?:/.*)?)");
  if (url.starts_with("https://")) return true;
  std::string host;
  if (!RE2::FullMatch(url, kHttp, &host)) return false;
  static const RE2 kLoopbackV4(R"(127\.\d{1,3}\.\d{1,3}\.\d{1,3})");
  // The host is compared as a whole, so a longer name that merely begins with "localhost" is
  // refused.
  return host == "localhost" || host == "[::1]" ||
         RE2::FullMatch(host, kLoopbackV4);
}

// The authority of `url` ("user:secret@host:1") when it has a scheme.
std::string_view Authority(std::string_view url) {
  const size_t scheme = url.find("://");
  // An address without a scheme counts as having no user information; DownloadReleaseFile then
  // refuses it in its second check.
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  // The result is a view into url itself, and ShownReleaseUrl needs that to compute a position
  // from the two data pointers.
  return rest.substr(0, rest.find_first_of("/?#"));
}

// `url` with its user information, if any, shown as "****": a password
// never reaches the terminal.
std::string ShownReleaseUrl(std::string_view url) {
  const std::string_view authority = Authority(url);
  // The last "@" is taken, so a password that contains one is hidden completely.
  const size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const size_t start = static_cast<size_t>(authority.data() - url.data());
  // For an https address with the authority "user:pw@host", start is 8 and at is 7. The text
  // resumes at position 15, the "@", and shows "****@host".
  return fmt::format("{}****{}", url.substr(0, start), url.substr(start + at));
}

}  // namespace

std::string_view BuiltInReleaseKey() { return kReleaseKeyPem; }

ReleaseSite DefaultReleaseSite() {
  // An unset variable and an empty one both lead to the default address.
  std::string url = base::GetEnv("TORVY_RELEASE_URL").value_or("");
  if (url.empty()) url = kDefaultReleaseUrl;
  // File names are appended directly to the address, so it has to end with a slash.
  if (!url.ends_with('/')) url += '/';
  std::string key(kReleaseKeyPem);
#if TORVY_DEVELOPMENT_KEY_FILE
  // Development builds may trust a test site's key; shipped builds are
  // configured without this branch.
  if (const auto file = base::GetEnv("TORVY_RELEASE_KEY_FILE");
      file && !file->empty()) {
    std::ifstream in(*file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // A file that cannot be opened stops here with an error instead of falling back to the
    // built-in key.
    if (!in) {
      throw std::runtime_error(
          fmt::format("Cannot read the release key file {}", *file));
    }
    key = text.str();
  }
#endif
  return {.base_url = std::move(url),
          .public_key_pem = std::move(key),
          .running = base::CliVersion()};
}

// Both checks on the address run before the downloader is created, so a refused address causes no
// request. The error texts show it through ShownReleaseUrl.
net::HttpResponse DownloadReleaseFile(const ReleaseSite& site,
                                      std::string_view name) {
  // Credentials in the address would travel to wherever it redirects, and
  // show up in every message that names the site.
  if (Authority(site.base_url).find('@') != std::string_view::npos) {
    throw std::runtime_error(fmt::format(
        "The release site {} holds a user name or password; give the address "
        "without them",
        ShownReleaseUrl(site.base_url)));
  }
  if (!IsAllowedReleaseUrl(site.base_url)) {
    throw std::runtime_error(fmt::format(
        "The release site {} is neither an https address nor http to this "
        "machine (127.0.0.1, localhost, [::1])",
        ShownReleaseUrl(site.base_url)));
  }
  net::CurlDownloader downloader(fmt::format("{}{}", site.base_url, name));
  // The time limit passed is 30 seconds. Headers are collected because the signature arrives in
  // one of them.
  return downloader.GetWithHeaders(std::chrono::milliseconds(30000),
                                   /*collect_headers=*/true);
}

// Returns normally only when the signature matches the body. A malformed signature is logged with
// its reason, a plain mismatch is not, and both end in the same exception, so callers need to
// handle one message.
void VerifyReleaseSignature(std::string_view body, std::string_view signature,
                            std::string_view public_key_pem) {
  try {
    if (SignatureMatches(body, DecodeSignature(signature), public_key_pem)) {
      return;
    }
  } catch (const std::runtime_error& e) {
    spdlog::error("Release signature: {}", e.what());
  }
  throw std::runtime_error(std::string(kUnableToVerifyMessage));
}

// Returns the text with the version and digests replaced, or unchanged when it has no "cli" map.
// The ranges refer to the text as parsed, so edits are first collected and the text is altered
// only in the last loop.
std::string RewritePinnedVersion(
    std::string text, std::string_view version,
    const std::map<std::string, std::string>& sha256) {
  const YAML::Node root = YAML::Load(text);
  if (!root.IsMap() || !root["cli"] || !root["cli"].IsMap()) return text;
  const YAML::Node cli = root["cli"];
  // Edits from the end of the text backwards keep earlier positions valid.
  std::vector<std::pair<std::pair<size_t, size_t>, std::string>> edits;
  if (const YAML::Node node = cli["version"]; node && node.IsScalar()) {
    edits.push_back({ScalarRange(text, node), std::string(version)});
  }
  const YAML::Node digests = cli["sha256"];
  if (!digests && !sha256.empty()) {
    // An unpinned configuration gets the verified digests below its version,
    // so that the launcher checks the build it downloads next.
    const YAML::Node version_node = cli["version"];
    if (!version_node || !version_node.IsScalar()) {
      // The new lines are placed directly after the version's line, so without a version there is
      // no place for them.
      throw std::runtime_error("cli has no version to pin the digests beside");
    }
    if (cli.Style() == YAML::EmitterStyle::Flow) {
      throw std::runtime_error(
          "cannot add cli.sha256 to a flow-style cli section; write the "
          "section in block style");
    }
    // The column of the "version" key becomes the indentation of the new "sha256" key, since keys
    // of one block map must line up.
    size_t indent = 0;
    for (const auto& entry : cli) {
      if (entry.first.Scalar() == "version") {
        indent = static_cast<size_t>(entry.first.Mark().column);
      }
    }
    // Searching for the line end from the end of the value leaves a comment behind the version on
    // its own line.
    const size_t line_end =
        text.find('\n', ScalarRange(text, version_node).second);
    // With an indent of 2 this writes "sha256:" after two spaces and each platform below it after
    // four.
    std::string lines = fmt::format("{:{}}sha256:\n", "", indent);
    for (const auto& [platform, digest] : sha256) {
      // Entries whose digest or platform name has another form are left out, so nothing that could
      // change the YAML structure is inserted.
      if (!IsDigest(digest) || !RE2::FullMatch(platform, "[a-z0-9_]+"))
        continue;
      lines += fmt::format("{:{}}  {}: {}\n", "", indent, platform, digest);
    }
    if (line_end == std::string::npos) {
      // The version stands on an unterminated last line, so a line feed has to come first.
      edits.push_back({{text.size(), text.size()}, "\n" + lines});
    } else {
      edits.push_back({{line_end + 1, line_end + 1}, lines});
    }
  }
  if (digests && digests.IsMap()) {
    // An existing map is only updated: platforms it does not list are not added, and an entry
    // whose present value is not a digest stays as it is.
    for (const auto& [platform, digest] : sha256) {
      const YAML::Node node = digests[platform];
      if (node && node.IsScalar() && IsDigest(node.Scalar())) {
        edits.push_back({ScalarRange(text, node), digest});
      }
    }
  }
  // Sorts by descending start. Changing 1.2.3 to 1.10.0 first would shift everything behind it by
  // one character and make the range of a later digest wrong.
  std::sort(edits.begin(), edits.end(),
            [](const auto& a, const auto& b) { return a.first > b.first; });
  for (const auto& [range, value] : edits) {
    const auto [begin, end] = range;
    // An empty range replaces nothing, so the digest lines for an unpinned configuration are
    // inserted.
    text.replace(
        begin, end - begin,
        QuotedLike(std::string_view(text).substr(begin, end - begin), value));
  }
  return text;
}

// Queues the check. The task writes to cli_upgrade and cli_error and reads app by reference, so
// all three must outlive it, while the site is copied. At most one of the two results is set, and
// neither when the site has nothing newer.
void GetTorvyUpgrade(const context::AppContext& app, base::TaskManager& tasks,
                     bool bleeding_edge,
                     std::optional<UpgradeState::UpgradeEntry>& cli_upgrade,
                     std::optional<UpgradeState::UpgradeErrorEntry>& cli_error,
                     const ReleaseSite& site) {
  tasks.AddTask(
      {.key = {"Getting torvy upgrade", "cli-upgrade"},
       .type = torvy::proto::v1::JOB_TYPE_PREPARE,
       .name = "fetching torvy"},
      [&app, bleeding_edge, &cli_upgrade, &cli_error, site] {
        if (!app.paths) {
          spdlog::error("Paths not set when upgrading");
          cli_error = UpgradeState::UpgradeErrorEntry{
              .error_message = fmt::format(
                  "Unable to upgrade to latest torvy version. Please check "
                  "your connection, try again, see {}, or report this issue "
                  "at {}",
                  clients::StatusPageUrl(), clients::CommunityUrl())};
          return;
        }
        // The launcher is not downloaded here, so its variant does not matter.
        const SelfUpdateChannel channel = ChannelOf(bleeding_edge, false);
        spdlog::info("Checking for latest torvy {} version...",
                     channel.display_name);
        std::string version_text;
        net::HttpResponse response;
        try {
          response = DownloadReleaseFile(site, channel.release_info);
          version_text = ReleaseVersionText(response.body);
        } catch (const std::runtime_error& e) {
          spdlog::error("Cli download error: {}", e.what());
          // Nothing was downloaded to verify: the reason is the failed
          // request (or an answer that names no version).
          cli_error = UpgradeState::UpgradeErrorEntry{
              .error_message = fmt::format(
                  "Unable to get the latest torvy version: {}. Torvy was not "
                  "updated.",
                  base::HarmlessText(e.what(), false))};
          return;
        }
        spdlog::info("Successfully fetched latest torvy {} version: {}",
                     channel.display_name, version_text);
        // An unparsable version is no connection problem: it fails the task.
        const base::Version latest = base::Version::Parse(version_text);
        // An equal or older version on the site is not an upgrade: running 1.4.0 against 1.4.0
        // leaves both results unset.
        if (!(site.running < latest)) return;
        // Only the header's presence is tested here. ApplyCliUpgrade checks the signature itself
        // before it edits the configuration text.
        if (!response.headers.contains(std::string(kSignatureHeader))) {
          spdlog::error(
              "Cli download error: Unable to locate signature on downloaded "
              "release");
          cli_error = UpgradeState::UpgradeErrorEntry{
              .error_message =
                  "Unable to verify downloaded update script. "
                  "Torvy was not updated."};
          return;
        }
        cli_upgrade = UpgradeState::UpgradeEntry{
            .latest = latest.ToString(), .current = site.running.ToString()};
      });
}

// Returns the new configuration text, the same text when there is nothing newer, or no value on
// failure. It writes no file; the caller receives the text and, through launcher_record, the
// launcher's bytes.
std::optional<std::string> ApplyCliUpgrade(
    std::string_view torvy_yaml, bool bleeding_edge,
    bool use_powershell_launcher, const UpgradeState::UpgradeEntry& requested,
    std::optional<UpgradeState::UpgradeEntry>& applied,
    std::optional<std::string>& launcher_record, const ReleaseSite& site) {
  const SelfUpdateChannel channel =
      ChannelOf(bleeding_edge, use_powershell_launcher);
  try {
    spdlog::info("Checking for latest torvy {} version...",
                 channel.display_name);
    const net::HttpResponse info =
        DownloadReleaseFile(site, channel.release_info);
    const std::string version_text = ReleaseVersionText(info.body);
    spdlog::info("Successfully fetched latest torvy {} version: {}",
                 channel.display_name, version_text);
    // This comparison comes before the signature check and only decides whether to continue. When
    // it stops, the caller's own text is returned and neither output is set.
    if (!(site.running < base::Version::Parse(version_text))) {
      return std::string(torvy_yaml);
    }
    // An exception from this download ends the whole upgrade, unlike a launcher signature that
    // does not verify further down.
    const net::HttpResponse launcher =
        DownloadReleaseFile(site, channel.launcher);
    // Has to come before the rewriting below. A missing or wrong signature throws to the outer
    // handler, and the result is no value.
    VerifyReleaseSignature(info.body, SignatureOf(info), site.public_key_pem);

    // Read again from the verified bytes only.
    const YAML::Node verified = YAML::Load(info.body);
    const std::string version = verified["version"].as<std::string>();
    // Release information without a "sha256" map throws here, so a version is not pinned without
    // its digests.
    const auto sha256 =
        verified["sha256"].as<std::map<std::string, std::string>>();
    std::string text =
        RewritePinnedVersion(std::string(torvy_yaml), version, sha256);

    // A launcher that does not verify is not handed on; the pinned version
    // still moves, and the next launcher check offers a verified one.
    try {
      VerifyReleaseSignature(launcher.body, SignatureOf(launcher),
                             site.public_key_pem);
      launcher_record = launcher.body;
    } catch (const std::runtime_error& e) {
      spdlog::warn("Launcher '{}' not taken: {}", channel.launcher, e.what());
    }
    // The text stays equal when it has no "cli" section or already holds these values. No upgrade
    // is then reported, although the launcher may have been recorded.
    if (text != torvy_yaml) {
      applied = UpgradeState::UpgradeEntry{.latest = version_text,
                                           .current = requested.current};
    }
    return text;
  } catch (const std::exception& e) {
    spdlog::error("Failed to upgrade torvy.yaml with new version/sha256s: {}",
                  e.what());
    // No value tells the caller that the upgrade failed, as distinct from a text that needed no
    // change.
    return std::nullopt;
  }
}

}  // namespace torvy::cli::upgrade::self_update
