#include "torvy/cli/context/statics.h"

#include <git2.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/data/torvy_cli_context_data.h"

namespace torvy::cli::context {
namespace {

// Looked up by an ordinary start-up object of this unit: schema
// registrations must already be complete at that point.
const google::protobuf::Descriptor* const kFoundAtStartUp =
    google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(
        "torvy.cli.config.proto.v1.TorvyConfig");

// Read by a start-up object of this unit, which must not depend on the order
// in which units are initialised.
const std::string kIgnoreListAtStartUp = [] {
  auto it = data::kFiles.find(".gitignore");
  return it == data::kFiles.end() ? std::string("(missing)")
                                  : std::string(it->second);
}();

// Regression: a data set's map built by a dynamic initialiser was still
// empty when a start-up object of another unit read it.
TEST(StaticsTest, EmbeddedTextsAreReadableFromStartUpObjects) {
  EXPECT_EQ(kIgnoreListAtStartUp.size(), 80u);
  EXPECT_EQ(kIgnoreListAtStartUp, data::kGitignore);
}

TEST(StaticsTest, MessageTypesAreKnownBeforeMain) {
  ASSERT_NE(kFoundAtStartUp, nullptr);
  EXPECT_EQ(kFoundAtStartUp,
            torvy::cli::config::proto::v1::TorvyConfig::descriptor());
}

TEST(StaticsTest, GitLibraryIsInitialisedBeforeMain) {
  EXPECT_TRUE(GitLibraryInitializedAtStartUp());
  // The count of initialisations: more than this call's own.
  int count = git_libgit2_init();
  EXPECT_GE(count, 2);
  git_libgit2_shutdown();
}

}  // namespace
}  // namespace torvy::cli::context
