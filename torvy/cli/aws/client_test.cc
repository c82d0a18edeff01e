/*
 * Runs metadata lookups against a local test server, covering a bucket in another region, a
 * missing entry, a missing object and a public bucket.
 */
#include "torvy/cli/aws/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/s3_client.h"
#include "torvy/base/net/test_s3_server.h"

namespace torvy::cli::aws {
namespace {

TEST(AwsClientTest, ReadsReleaseMetadataAcrossRegions) {
  // Declared before the server, so it is destroyed after it.
  base::AutoDeleteDir tmp = base::AutoDeleteDir::Create("aws_client");
  // The "releases" bucket is in us-west-2 while the client is set to eu-west-1, so the first
  // lookup succeeds only across regions.
  net::testing::TestS3Server server(
      R"({"credentials": {"AKIDREL": {"secret": "rel-secret"}},
          "buckets": {"releases": {"region": "us-west-2", "objects": {
            "releases/latest": {"metadata": {"release-version": "1.4.0"}}}},
            "public": {"public": true, "objects": {
            "latest": {"metadata": {"release-version": "0.9.0"}}}}}})",
      tmp.path());
  // The one place this process's configuration comes from.
  ::setenv("AWS_ENDPOINT_URL_S3", server.endpoint().c_str(), 1);
  ::setenv("AWS_REGION", "eu-west-1", 1);
  ::setenv("AWS_ACCESS_KEY_ID", "AKIDREL", 1);
  ::setenv("AWS_SECRET_ACCESS_KEY", "rel-secret", 1);
  // Must come after the setenv calls, since the constructor reads the configuration.
  const Client client;
  EXPECT_EQ(client.config().region, "eu-west-1");
  const S3 s3(client);
  EXPECT_EQ(s3.GetMetadata("releases", "releases/latest", "release-version"),
            "1.4.0");
  EXPECT_EQ(s3.GetMetadata("releases", "releases/latest", "other"),
            std::nullopt);
  EXPECT_EQ(s3.GetMetadata("releases", "releases/none", "release-version"),
            std::nullopt);
  EXPECT_EQ(s3.GetMetadata("public", "latest", "release-version"), "0.9.0");
  // EXPECT failures do not end the test, so this cleanup still runs and later tests in the process
  // do not inherit the variables.
  for (const char* name : {"AWS_ENDPOINT_URL_S3", "AWS_REGION",
                           "AWS_ACCESS_KEY_ID", "AWS_SECRET_ACCESS_KEY"}) {
    ::unsetenv(name);
  }
}

}  // namespace
}  // namespace torvy::cli::aws
