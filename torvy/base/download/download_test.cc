/*
 * Checks how a download definition turns into a URL, a directory and a digest. Definitions are
 * built by hand with Entry and Named, converted from a message by MakeDownload, or read from YAML
 * by ParseYaml, and then handed to the constructor of VersionedDownload, which picks the
 * candidate, expands the tokens and throws when it can't. No test here calls Download(), so URLs
 * and paths are only compared as text. The table of candidates expects a Linux and x86-64 entry to
 * match and an arm64 one not to, so the suite has to run on Linux on x86-64.
 */
#include "torvy/base/download/download.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/strings/template.h"
#include "torvy/base/version/log_capture_test_util.h"
#include "torvy/proto/v1/download.pb.h"

namespace torvy::base {
namespace {

using ::testing::HasSubstr;

// Serves only as the prefix of expected paths; the tests put no files below it.
const std::filesystem::path kRoot = "/cache/tools";

// Leaves the os and cpu maps empty, which puts no limit on the platform. Tests that need a limit
// fill the maps afterwards.
DownloadEntry Entry(std::string url, std::string version = "") {
  DownloadEntry entry;
  entry.url = std::move(url);
  entry.version = std::move(version);
  return entry;
}

// The name "tool" comes back in the expected directories and error texts below, so it can't be
// changed here alone.
Download Named(std::vector<DownloadEntry> entries) {
  Download download;
  download.name = "tool";
  download.downloads = std::move(entries);
  return download;
}

// An os key may be the short name, "linux", or the full enum name, "OPERATING_SYSTEM_MACOS"; both
// must end up as enum keys. The args go in as b, a and are compared as a sorted map, so their
// order in the message doesn't matter.
TEST(MakeDownloadTest, ConvertsPlatformKeysFlagsAndArgs) {
  proto::v1::DownloadConfig config;
  config.set_name("gh");
  config.set_version("2.0.0");
  config.set_executable(true);
  auto* candidate = config.add_downloads();
  (*candidate->mutable_os())["linux"] = "linux-gnu";
  (*candidate->mutable_os())["OPERATING_SYSTEM_MACOS"] = "darwin";
  (*candidate->mutable_cpu())["x86_64"] = "amd64";
  candidate->set_url("https://example.com/${version}");
  candidate->set_version(">=1.0.0");
  candidate->set_strip_components(2);
  candidate->set_sha256("abc");
  candidate->set_gpg("key");
  (*config.mutable_args())["b"] = "2";
  (*config.mutable_args())["a"] = "1";

  Download download = MakeDownload(config);
  EXPECT_EQ(download.name, "gh");
  EXPECT_EQ(download.version, "2.0.0");
  EXPECT_TRUE(download.executable);
  // The config doesn't set this flag, so it has to come out false while its neighbour executable
  // is true.
  EXPECT_FALSE(download.rename_single_file);
  ASSERT_EQ(download.downloads.size(), 1u);
  const DownloadEntry& entry = download.downloads[0];
  EXPECT_EQ(entry.os, (std::map<OperatingSystem, std::string>{
                          {OperatingSystem::kLinux, "linux-gnu"},
                          {OperatingSystem::kMacos, "darwin"}}));
  EXPECT_EQ(entry.cpu, (std::map<Cpu, std::string>{{Cpu::kX86_64, "amd64"}}));
  EXPECT_EQ(entry.strip_components, 2u);
  EXPECT_EQ(entry.sha256, "abc");
  EXPECT_EQ(entry.gpg, "key");
  EXPECT_EQ(download.args,
            (std::map<std::string, std::string>{{"a", "1"}, {"b", "2"}}));
}

// An unknown key stops the conversion instead of being dropped, since an entry that lost its only
// cpu key would look like one that serves every platform.
TEST(MakeDownloadTest, RejectsUnknownPlatformName) {
  proto::v1::DownloadConfig config;
  (*config.add_downloads()->mutable_cpu())["sparc"] = "";
  try {
    MakeDownload(config);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "'sparc' is not a valid enum value for this type");
  }
}

// Works on its own copy of the entry and returns it, so calls can be nested in initializers. The
// text is what ${os} expands to when this entry is selected.
DownloadEntry WithOs(DownloadEntry entry, OperatingSystem os,
                     std::string text = "") {
  entry.os[os] = std::move(text);
  return entry;
}

// Candidates are tried in order, and the first whose platform maps and version range both fit
// wins. A caret keeps the major version: ^1.2.0 takes 1.2.4 but not 2.0.0. A tilde keeps the minor
// one as well: ~1.2.0 refuses 1.3.0. A plain version has to be equal, so 1.2.3 passes 1.2.4 on to
// the next entry.
TEST(VersionedDownloadTest, SelectsTheFirstCandidateServingPlatformAndVersion) {
  DownloadEntry windows_only =
      WithOs(Entry("https://h/windows"), OperatingSystem::kWindows);
  DownloadEntry arm_only = Entry("https://h/arm");
  arm_only.cpu[Cpu::kArm64] = "aarch64";
  struct Case {
    std::string name;
    std::vector<DownloadEntry> entries;
    std::string version;
    std::string url;  // empty: no candidate
  } cases[] = {
      {"no platform maps serve everything",
       {Entry("https://h/any")},
       "1.0.0",
       "https://h/any"},
      {"windows never matches here",
       {windows_only, Entry("https://h/any")},
       "1.0.0",
       "https://h/any"},
      {"windows alone leaves nothing", {windows_only}, "1.0.0", ""},
      {"another cpu leaves nothing", {arm_only}, "1.0.0", ""},
      {"first of two matching wins",
       {Entry("https://h/first"), Entry("https://h/second")},
       "1.0.0",
       "https://h/first"},
      {"exact version matches the same text",
       {Entry("https://h/exact", "1.2.3"), Entry("https://h/other")},
       "1.2.3",
       "https://h/exact"},
      {"exact version does not match another",
       {Entry("https://h/exact", "1.2.3"), Entry("https://h/other")},
       "1.2.4",
       "https://h/other"},
      {"caret range",
       {Entry("https://h/caret", "^1.2.0")},
       "1.2.4",
       "https://h/caret"},
      {"caret range stops at the next major",
       {Entry("https://h/caret", "^1.2.0")},
       "2.0.0",
       ""},
      {"tilde range stops at the next minor",
       {Entry("https://h/tilde", "~1.2.0")},
       "1.3.0",
       ""},
      {"comparison range",
       {Entry("https://h/ge", ">=1.0.0")},
       "1.5.0",
       "https://h/ge"},
      {"os token without an os map is empty",
       {Entry("https://h/${os}x${cpu}")},
       "1.0.0",
       "https://h/x"},
      {"os and cpu tokens",
       {[] {
         // The map values replace the tokens, not the keys: kLinux gives "linux-gnu" and kX86_64
         // gives "amd64".
         DownloadEntry e = WithOs(Entry("https://h/${version}/t-${os}-${cpu}"),
                                  OperatingSystem::kLinux, "linux-gnu");
         e.cpu[Cpu::kX86_64] = "amd64";
         return e;
       }()},
       "1.0.0",
       "https://h/1.0.0/t-linux-gnu-amd64"},
      {"no candidates at all", {}, "1.0.0", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Selection happens in the constructor, so building a temporary is enough to get the
    // exception. The catch block compares the whole message, including the version asked for.
    if (c.url.empty()) {
      try {
        VersionedDownload(kRoot, Named(c.entries), c.version);
        ADD_FAILURE() << "no exception";
      } catch (const MissingDownloadException& e) {
        EXPECT_EQ(e.what(),
                  "'tool' has no matching download for current os/cpu @ "
                  "version:" +
                      c.version);
        EXPECT_EQ(e.name(), "tool");
      }
      continue;
    }
    VersionedDownload download(kRoot, Named(c.entries), c.version);
    EXPECT_EQ(download.url(), c.url);
  }
}

// The text before "=>" is expanded first and the regex after it is matched against the result:
// "v1.2.3" leaves "1.2.3" in the group semver. The leading v doesn't keep the version from
// satisfying >=1.0.0, and ${version} itself keeps the v in the URL.
TEST(VersionedDownloadTest, RegexArgumentCutsTheMatchingVersion) {
  Download download =
      Named({WithOs(Entry("https://h/${version}/tool-${os}.tgz", ">=1.0.0"),
                    OperatingSystem::kLinux, "linux-gnu")});
  download.args["semver"] = "${version}=>v(?P<semver>.*)";
  VersionedDownload resolved(kRoot, download, "v1.2.3");
  EXPECT_EQ(resolved.vars().at("semver"), "1.2.3");
  EXPECT_EQ(resolved.url(), "https://h/v1.2.3/tool-linux-gnu.tgz");
}

// Arguments sit in a std::map, so they are resolved in key order. Forward, a becomes "x1" and then
// b becomes "x1y". Backward, a asks for b before b has a value, which throws although b is
// defined.
TEST(VersionedDownloadTest, ArgumentsSeeOnlyThoseSortedBeforeThem) {
  Download forward = Named({Entry("https://h/${b}")});
  forward.args["a"] = "x${version}";
  forward.args["b"] = "${a}y";
  EXPECT_EQ(VersionedDownload(kRoot, forward, "1").url(), "https://h/x1y");

  Download backward = Named({Entry("https://h/${a}")});
  backward.args["a"] = "${b}";
  backward.args["b"] = "x";
  EXPECT_THROW(VersionedDownload(kRoot, backward, "1"), UnknownTokensException);
}

// The regex does match "12.3" and captures 12, but under the name other. The key short still has
// no value, so the problem is logged first and the URL then fails on its unknown token.
TEST(VersionedDownloadTest, RegexGroupNamedOtherThanItsKeyLeavesKeyUnset) {
  LogCapture log;
  Download download = Named({Entry("https://h/${short}")});
  download.args["short"] = "${version}=>(?P<other>\\d+)\\..*";
  EXPECT_THROW(VersionedDownload(kRoot, download, "12.3"),
               UnknownTokensException);
  EXPECT_THAT(log.text(),
              HasSubstr("tool could not parse arg 'short' from regex function "
                        "'${version}=>(?P<other>\\d+)\\..*' \n"));
}

// A regex function that fails is not fatal by itself: the reason is logged and the argument stays
// out of vars(). The constructor succeeds here only because the URL doesn't use ${v}.
TEST(VersionedDownloadTest, FailingRegexFunctionsLogWhy) {
  struct Case {
    std::string function;
    std::string reason;
  } cases[] = {
      {"${version}=>(?P<v>", "Malformed regex '(?P<v>'"},
      {"${version}=>\\d+", "No named capture groups"},
      {"${version}=>(?P<v>x)", "Input '1.0' did not match regex '(?P<v>x)'"},
      {"${nope}=>(?P<v>.*)", "Unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.function);
    // A fresh capture for each case, so that a reason logged by an earlier case can't satisfy a
    // later one.
    LogCapture log;
    Download download = Named({Entry("https://h/f")});
    download.args["v"] = c.function;
    VersionedDownload resolved(kRoot, download, "1.0");
    EXPECT_FALSE(resolved.vars().contains("v"));
    EXPECT_THAT(log.text(), HasSubstr("Parse regex function failed: "));
    EXPECT_THAT(log.text(), HasSubstr(c.reason));
  }
}

// An empty version breaks a precondition of the constructor, so it surfaces as a GslException
// carrying the failed condition, not as a missing download or a user error.
TEST(VersionedDownloadTest, EmptyVersionFailsTheContract) {
  try {
    VersionedDownload(kRoot, Named({Entry("https://h/x")}), "");
    FAIL() << "no exception";
  } catch (const GslException& e) {
    EXPECT_THAT(e.what(), HasSubstr("!version_.empty()"));
  }
}

// The path has the form /cache/tools/tool/1.0.0-<digest>. The digest has 16 bytes, written as two
// hex digits each, hence 32 characters, and upper-case digits would fail the last check.
TEST(VersionedDownloadTest, DirectoryIsNameThenVersionAndDigest) {
  VersionedDownload download(kRoot, Named({Entry("https://h/${version}")}),
                             "1.0.0");
  EXPECT_EQ(download.dir(), kRoot / "tool" / ("1.0.0-" + download.DigestHex()));
  EXPECT_EQ(download.DigestHex().size(), 32u);
  EXPECT_EQ(download.DigestHex().find_first_not_of("0123456789abcdef"),
            std::string::npos);
}

TEST(VersionedDownloadTest, EveryHashedFieldMovesTheDirectory) {
  const Download base = Named({Entry("https://h/${version}")});
  // Both arguments are taken by value, so the definitions stay usable for the comparisons that
  // follow.
  const auto dir = [](Download d, std::string version = "1.0.0") {
    return VersionedDownload(kRoot, std::move(d), std::move(version)).dir();
  };
  // Equal definitions must give equal directories. Without this check a digest that changed from
  // call to call would also pass the set comparison below.
  EXPECT_EQ(dir(base), dir(base));

  Download url = base;
  url.downloads[0].url = "https://h/other/${version}";
  Download executable = base;
  executable.executable = true;
  Download strip = base;
  strip.downloads[0].strip_components = 1;
  Download gpg = base;
  gpg.downloads[0].gpg = "key";
  // The set drops equal paths, so six remain only if the base and its five variants differ from
  // one another, not merely from the base. A new hashed field needs a variant here and a higher
  // count.
  std::set<std::filesystem::path> dirs = {dir(base),  dir(base, "1.0.1"),
                                          dir(url),   dir(executable),
                                          dir(strip), dir(gpg)};
  EXPECT_EQ(dirs.size(), 6u);
}

// Regression: fed without lengths, a URL ending in zero bytes and a gpg key
// starting with them gave one byte stream, so one directory.
TEST(VersionedDownloadTest, CraftedUrlAndKeyPairDoNotCollide) {
  Download a = Named({Entry("u")});
  // Built with the count constructor because a plain literal converted to std::string would end at
  // its first zero byte.
  a.downloads[0].gpg = std::string(5, '\0') + "g";
  Download b = Named({Entry(std::string("u") + std::string(5, '\0'))});
  b.downloads[0].gpg = "g";
  EXPECT_NE(VersionedDownload(kRoot, a, "1").digest(),
            VersionedDownload(kRoot, b, "1").digest());
}

TEST(VersionedDownloadTest, ValuesCannotChangeTheUrlStructure) {
  struct Case {
    std::string name;
    Download download;
    std::string version;
  } cases[] = {
      {"query in the version", Named({Entry("https://h/${version}")}),
       "1.0?x=1"},
      {"fragment in the version", Named({Entry("https://h/${version}")}),
       "1.0#x"},
      {"escape in the version", Named({Entry("https://h/${version}")}),
       "%2e%2e"},
      {"dot-dot from the os map",
       Named(
           {WithOs(Entry("https://h/${os}/x"), OperatingSystem::kLinux, "..")}),
       "1.0"},
      {"slash from an argument",
       [] {
         Download d = Named({Entry("https://h/${dir}")});
         d.args["dir"] = "a/../b";
         return d;
       }(),
       "1.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      VersionedDownload(kRoot, c.download, c.version);
      ADD_FAILURE() << "no exception";
    } catch (const UserException& e) {
      EXPECT_THAT(e.what(), HasSubstr("may not be used in the URL of download "
                                      "'tool'"));
    }
  }
  // A value the URL does not use is not checked.
  Download unused = Named({Entry("https://h/${version}")});
  unused.args["dir"] = "a/b";
  EXPECT_EQ(VersionedDownload(kRoot, unused, "1.0").url(), "https://h/1.0");
}

// Name and version both become part of the directory, so neither may hold a separator, be ".." or
// begin with a dash. Joined as it stands, "../up" would lead from /cache/tools to /cache/up.
TEST(VersionedDownloadTest, NameAndVersionMustBePathComponents) {
  struct Case {
    std::string name;
    std::string version;
  } cases[] = {
      {"../up", "1.0"}, {"a/b", "1.0"}, {"..", "1.0"}, {"-x", "1.0"},
      {"ok", "1/2"},    {"ok", ".."},   {"ok", "-1"},  {"ok", "a\\b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.version);
    // The URL has no tokens, so the exception must come from the check of name and version and not
    // from the one on URL values.
    Download download = Named({Entry("https://h/x")});
    download.name = c.name;
    EXPECT_THROW(VersionedDownload(kRoot, download, c.version), UserException);
  }
}

// The handler has to be registered on both parser and validator before the merge, which gets them
// by pointer; it is what lets os and cpu be written as a scalar or as a map.
proto::v1::DownloadConfig ParseYaml(const std::string& yaml) {
  YamlParser parser;
  YamlValidator validator;
  Download::AddHandler(parser, validator);
  proto::v1::DownloadConfig config;
  MergeFromYamlString(config, "d.yaml", yaml,
                      {.parser = &parser, .validator = &validator});
  return config;
}

TEST(DownloadHandlerTest, ScalarAndMapFormsOfPlatforms) {
  proto::v1::DownloadConfig config = ParseYaml(R"(
name: gh
downloads:
  - os: linux
    cpu:
      x86_64: amd64
    url: https://h/${os}-${cpu}
)");
  const auto& candidate = config.downloads(0);
  EXPECT_EQ(candidate.os().at("linux"), "");
  EXPECT_EQ(candidate.cpu().at("x86_64"), "amd64");
  VersionedDownload resolved(kRoot, MakeDownload(config), "1.0");
  EXPECT_EQ(resolved.url(), "https://h/-amd64");
}

// Bad platforms are already refused while the YAML is read, as a YamlParseException, before
// MakeDownload would see them.
TEST(DownloadHandlerTest, RejectsUnknownPlatformsAndOtherShapes) {
  struct Case {
    std::string yaml;
    std::string error;
  } cases[] = {
      {"downloads:\n  - os: solaris\n", "'solaris' is not a supported os"},
      {"downloads:\n  - cpu:\n      sparc: s\n",
       "'sparc' is not a supported cpu"},
      {"downloads:\n  - os: [linux]\n",
       "'os' should be a map or a simple string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.yaml);
    try {
      ParseYaml(c.yaml);
      ADD_FAILURE() << "no exception";
    } catch (const YamlParseException& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.error));
    }
  }
}

}  // namespace
}  // namespace torvy::base
