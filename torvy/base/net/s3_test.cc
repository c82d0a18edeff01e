#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/curl_downloader.h"
#include "torvy/base/net/downloader.h"
#include "torvy/base/net/s3_client.h"
#include "torvy/base/net/s3_downloader.h"
#include "torvy/base/net/sigv4.h"
#include "torvy/base/net/test_s3_server.h"
#include "torvy/base/version/log_capture_test_util.h"

namespace torvy::net {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::TestS3Server;

constexpr std::chrono::milliseconds kS3Timeout{10000};
const AwsCredentials kKeys{"AKIDTEST", "very/secret+key", ""};

base::EnvLookup Env(std::map<std::string, std::string> values) {
  return [values = std::move(values)](
             std::string_view name) -> std::optional<std::string> {
    auto it = values.find(std::string(name));
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

TEST(SigV4Test, MatchesThePublishedGetObjectExample) {
  // The GET Object example of the S3 documentation on signing.
  SigV4Request request{.method = "GET", .canonical_uri = "/test.txt"};
  request.headers = {{"host", "examplebucket.s3.amazonaws.com"},
                     {"range", "bytes=0-9"},
                     {"x-amz-content-sha256", kEmptyPayloadSha256},
                     {"x-amz-date", "20130524T000000Z"}};
  const SigV4Signature signature = SignV4(
      request,
      {"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""},
      "us-east-1", "s3", "20130524T000000Z");
  EXPECT_EQ(signature.canonical_request,
            "GET\n/test.txt\n\nhost:examplebucket.s3.amazonaws.com\n"
            "range:bytes=0-9\nx-amz-content-sha256:" +
                std::string(kEmptyPayloadSha256) +
                "\nx-amz-date:20130524T000000Z\n\n"
                "host;range;x-amz-content-sha256;x-amz-date\n" +
                kEmptyPayloadSha256);
  EXPECT_EQ(signature.signature,
            "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
  EXPECT_EQ(signature.authorization,
            "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/"
            "us-east-1/s3/aws4_request, SignedHeaders=host;range;"
            "x-amz-content-sha256;x-amz-date, Signature=" +
                signature.signature);
}

TEST(SigV4Test, UriEncodeKeepsOnlyUnreservedBytes) {
  struct Case {
    std::string text;
    bool encode_slash;
    std::string expected;
  } cases[] = {
      {"dir/tool v1.0~_-.tgz", false, "dir/tool%20v1.0~_-.tgz"},
      {"a/b", true, "a%2Fb"},
      {"c++ & =?#%", false, "c%2B%2B%20%26%20%3D%3F%23%25"},
      {"\xc3\xa9", false, "%C3%A9"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(UriEncode(c.text, c.encode_slash), c.expected) << c.text;
  }
}

TEST(S3ConfigTest, ReadsTheEnvironmentAndTheCredentialsChain) {
  base::AutoDeleteDir tmp = base::AutoDeleteDir::Create("s3_config");
  const fs::path file = tmp.path() / "credentials";
  std::ofstream(file) << "[other]\naws_access_key_id = OTHER\n"
                         "aws_secret_access_key = other\n"
                         "# comment\n[default]\n"
                         "aws_access_key_id = FROMFILE\n"
                         "aws_secret_access_key = filesecret\n"
                         "aws_session_token = filetoken\n";
  fs::create_directories(tmp.path() / "home" / ".aws");
  fs::copy_file(file, tmp.path() / "home" / ".aws" / "credentials");
  struct Case {
    std::string label;
    std::map<std::string, std::string> env;
    std::string region;
    std::string endpoint;
    std::optional<AwsCredentials> credentials;
  } cases[] = {
      {"nothing set", {}, "us-east-1", "", std::nullopt},
      {"environment",
       {{"AWS_REGION", "eu-west-1"},
        {"AWS_DEFAULT_REGION", "ap-south-1"},
        {"AWS_ENDPOINT_URL_S3", "http://127.0.0.1:9"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:8"},
        {"AWS_ACCESS_KEY_ID", "ENVID"},
        {"AWS_SECRET_ACCESS_KEY", "envsecret"},
        {"AWS_SESSION_TOKEN", "envtoken"},
        {"AWS_SHARED_CREDENTIALS_FILE", file.string()}},
       "eu-west-1",
       "http://127.0.0.1:9",
       AwsCredentials{"ENVID", "envsecret", "envtoken"}},
      {"fallbacks",
       {{"AWS_DEFAULT_REGION", "ap-south-1"},
        {"AWS_ENDPOINT_URL", "http://127.0.0.1:8"},
        {"AWS_ACCESS_KEY_ID", "HALF"},
        {"AWS_SHARED_CREDENTIALS_FILE", file.string()}},
       "ap-south-1",
       "http://127.0.0.1:8",
       AwsCredentials{"FROMFILE", "filesecret", "filetoken"}},
      {"file in the home directory",
       {{"HOME", (tmp.path() / "home").string()}},
       "us-east-1",
       "",
       AwsCredentials{"FROMFILE", "filesecret", "filetoken"}},
      {"missing file",
       {{"AWS_SHARED_CREDENTIALS_FILE", (tmp.path() / "none").string()}},
       "us-east-1",
       "",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const S3Config config = DefaultS3Config(Env(c.env));
    EXPECT_EQ(config.region, c.region);
    EXPECT_EQ(config.endpoint, c.endpoint);
    EXPECT_EQ(config.profile, "default");
    EXPECT_EQ(config.credentials, c.credentials);
  }
  EXPECT_EQ(LoadAwsCredentials(
                "other", Env({{"AWS_SHARED_CREDENTIALS_FILE", file.string()}}))
                ->access_key_id,
            "OTHER");
}

TEST(S3AddressTest, VirtualHostsWherePossiblePathStyleElsewhere) {
  struct Case {
    std::string endpoint;
    std::string bucket;
    std::string key;
    std::string url;
    std::string host;
  } cases[] = {
      {"", "releases", "dir/tool 1.tgz",
       "https://releases.s3.eu-west-1.amazonaws.com/dir/tool%201.tgz",
       "releases.s3.eu-west-1.amazonaws.com"},
      {"", "my.dotted.bucket", "k",
       "https://s3.eu-west-1.amazonaws.com/my.dotted.bucket/k",
       "s3.eu-west-1.amazonaws.com"},
      {"http://127.0.0.1:9000", "releases", "a+b",
       "http://127.0.0.1:9000/releases/a%2Bb", "127.0.0.1:9000"},
      {"http://[::1]:9000/", "releases", "k", "http://[::1]:9000/releases/k",
       "[::1]:9000"},
      {"https://storage.example.com", "releases", "k",
       "https://releases.storage.example.com/k",
       "releases.storage.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    S3Config config;
    config.region = "eu-west-1";
    config.endpoint = c.endpoint;
    const S3Address address = S3ObjectAddress(config, c.bucket, c.key);
    EXPECT_EQ(address.url, c.url);
    EXPECT_EQ(address.host, c.host);
  }
  S3Config file_endpoint;
  file_endpoint.endpoint = "file:///etc";
  EXPECT_THROW(S3ObjectAddress(file_endpoint, "b", "k"), base::UserException);
}

TEST(CreateDownloaderS3Test, ParsesBucketAndKey) {
  struct Case {
    std::string url;
    std::string bucket;
    std::string key;
    std::string rebuilt;
  } cases[] = {
      {"s3://releases/dir/tool.tar.gz", "releases", "dir/tool.tar.gz",
       "s3://releases/dir/tool.tar.gz"},
      {"s3://releases/dir/my%20tool.tgz", "releases", "dir/my tool.tgz",
       "s3://releases/dir/my tool.tgz"},
      {"s3://releases/tool.tgz?versionId=1#x", "releases", "tool.tgz",
       "s3://releases/tool.tgz"},
      {"s3://user@releases:99/tool.tgz", "releases", "tool.tgz",
       "s3://releases/tool.tgz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto downloader = CreateDownloader(c.url);
    const auto* s3 = dynamic_cast<const S3Downloader*>(downloader.get());
    ASSERT_NE(s3, nullptr);
    EXPECT_EQ(s3->bucket(), c.bucket);
    EXPECT_EQ(s3->key(), c.key);
    EXPECT_EQ(s3->url(), c.rebuilt);
  }
  for (const char* bad :
       {"s3://", "s3://bucket", "s3://bucket/", "s3://bu cket/key"}) {
    SCOPED_TRACE(bad);
    EXPECT_THROW(CreateDownloader(bad), base::UserException);
  }
}

// Objects in buckets of several regions, and credentials that sign.
class S3ServerTest : public ::testing::Test {
 protected:
  static std::string Config(const fs::path& large) {
    nlohmann::json config = {
        {"credentials",
         {{kKeys.access_key_id, {{"secret", kKeys.secret_access_key}}},
          {"AKIDTOKEN", {{"secret", "s2"}, {"token", "session-token"}}}}},
        {"buckets",
         {{"home",
           {{"region", "us-east-1"},
            {"objects",
             {{"dir/tool 1.txt",
               {{"body", "contents"},
                {"metadata", {{"release-version", "1.2.3"}}}}},
              {"large", {{"file", large.string()}}}}}}},
          {"far",
           {{"region", "eu-central-1"},
            {"objects", {{"k", {{"body", "far away"}}}}}}},
          {"public",
           {{"public", true}, {"objects", {{"k", {{"body", "open"}}}}}}},
          {"loop", {{"redirect", "always"}}},
          {"broken", {{"redirect", "no-header"}}}}}};
    return config.dump();
  }

  S3Config Configured(std::optional<AwsCredentials> credentials = kKeys) {
    S3Config config;
    config.endpoint = server_.endpoint();
    config.credentials = std::move(credentials);
    return config;
  }

  S3Downloader Object(const std::string& bucket, const std::string& key,
                      S3Config config) {
    return S3Downloader(fmt::format("s3://{}/{}", bucket, key), bucket, key,
                        std::move(config));
  }

  std::vector<nlohmann::json> Requests() {
    std::vector<nlohmann::json> out;
    for (const std::string& line : server_.Requests()) {
      out.push_back(nlohmann::json::parse(line));
    }
    return out;
  }

  base::AutoDeleteDir tmp_ = base::AutoDeleteDir::Create("s3_test");
  const fs::path large_ = [this] {
    const fs::path path = tmp_.path() / "large";
    std::ofstream(path, std::ios::binary) << std::string(3 << 20, 'x');
    return path;
  }();
  TestS3Server server_{Config(large_), tmp_.path()};
};

TEST_F(S3ServerTest, SignedRequestsReadObjectsAndMetadata) {
  S3Downloader object = Object("home", "dir/tool 1.txt", Configured());
  EXPECT_TRUE(object.Exists(kS3Timeout));
  EXPECT_EQ(object.HeadObject(kS3Timeout).Metadata(),
            (std::map<std::string, std::string>{{"release-version", "1.2.3"}}));
  EXPECT_EQ(object.DownloadToString(kS3Timeout), "contents");
  const fs::path target = tmp_.path() / "out";
  Object("home", "large", Configured()).DownloadFile(target, kS3Timeout);
  EXPECT_EQ(fs::file_size(target), 3u << 20);
  for (const auto& request : Requests()) {
    EXPECT_EQ(request["region"], "us-east-1") << request;
  }
  EXPECT_EQ(Requests().size(), 4u);
}

TEST_F(S3ServerTest, SessionTokensAreSentAndSigned) {
  AwsCredentials temporary{"AKIDTOKEN", "s2", "session-token"};
  EXPECT_EQ(Object("home", "dir/tool 1.txt", Configured(temporary))
                .DownloadToString(kS3Timeout),
            "contents");
  EXPECT_EQ(Requests().back()["token"], "session-token");
  temporary.session_token = "stale";
  EXPECT_FALSE(Object("home", "dir/tool 1.txt", Configured(temporary))
                   .Exists(kS3Timeout));
}

TEST_F(S3ServerTest, RefusedAndMissingObjectsFailClearlyWithoutSecrets) {
  base::LogCapture log;
  spdlog::set_level(spdlog::level::trace);
  struct Case {
    std::string bucket;
    std::string key;
    std::optional<AwsCredentials> credentials;
    std::string error;
  } cases[] = {
      {"home", "dir/tool 1.txt",
       AwsCredentials{kKeys.access_key_id, "wrong-secret", ""},
       "SignatureDoesNotMatch"},
      {"home", "dir/tool 1.txt", AwsCredentials{"NOBODY", "x", ""},
       "InvalidAccessKeyId"},
      {"home", "dir/tool 1.txt", std::nullopt, "AccessDenied"},
      {"home", "missing", kKeys, "NoSuchKey"},
      {"broken", "k", kKeys, "PermanentRedirect"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    S3Downloader object = Object(c.bucket, c.key, Configured(c.credentials));
    EXPECT_FALSE(object.Exists(kS3Timeout));
    try {
      object.DownloadToString(kS3Timeout);
      ADD_FAILURE() << "no exception";
    } catch (const base::ExternalException& e) {
      EXPECT_THAT(e.what(),
                  HasSubstr(fmt::format(
                      "Unable to download s3://{}/{}: ", c.bucket, c.key)));
      EXPECT_THAT(e.what(), HasSubstr(c.error));
      EXPECT_THAT(e.what(), Not(HasSubstr("secret")));
    }
    const fs::path target = tmp_.path() / "target";
    std::ofstream(target) << "old";
    EXPECT_THROW(object.DownloadFile(target, kS3Timeout),
                 base::ExternalException);
    EXPECT_FALSE(fs::exists(target));
  }
  // Neither the keys nor anything signed with them reach the log.
  EXPECT_THAT(log.text(), Not(HasSubstr(kKeys.secret_access_key)));
  EXPECT_THAT(log.text(), Not(HasSubstr("Signature=")));
}

TEST_F(S3ServerTest, UnsignedRequestsReadPublicBuckets) {
  EXPECT_EQ(Object("public", "k", Configured(std::nullopt))
                .DownloadToString(kS3Timeout),
            "open");
  EXPECT_EQ(Requests().back()["signed"], false);
}

TEST_F(S3ServerTest, BucketIsFollowedIntoItsRegionOnce) {
  S3Downloader object = Object("far", "k", Configured());
  EXPECT_EQ(object.DownloadToString(kS3Timeout), "far away");
  auto requests = Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0]["region"], "us-east-1");
  EXPECT_EQ(requests[1]["region"], "eu-central-1");
  EXPECT_EQ(object.config().region, "eu-central-1");
  // The object remembers the region.
  EXPECT_TRUE(object.Exists(kS3Timeout));
  EXPECT_EQ(Requests().size(), 3u);
}

TEST_F(S3ServerTest, ThreeRedirectsInARowAreTooMany) {
  S3Downloader object = Object("loop", "k", Configured());
  try {
    object.DownloadToString(kS3Timeout);
    ADD_FAILURE() << "no exception";
  } catch (const base::ExternalException& e) {
    EXPECT_EQ(std::string(e.what()),
              "Encounted too many redirects while downloading s3://loop/k");
  }
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_THROW(object.Exists(kS3Timeout), base::ExternalException);
}

TEST_F(S3ServerTest, UnreachableServiceFailsAfterRetries) {
  internal::SetRetryWaitUnitForTesting(std::chrono::milliseconds(1));
  S3Config config = Configured();
  {
    TestS3Server gone("{}", tmp_.path());
    config.endpoint = gone.endpoint();
  }
  S3Downloader object = Object("home", "k", config);
  EXPECT_FALSE(object.Exists(kS3Timeout));
  try {
    object.DownloadToString(kS3Timeout);
    ADD_FAILURE() << "no exception";
  } catch (const base::ExternalException& e) {
    EXPECT_THAT(e.what(), HasSubstr("Unable to download s3://home/k: "));
    EXPECT_THAT(e.what(), HasSubstr("connect"));
  }
}

}  // namespace
}  // namespace torvy::net
