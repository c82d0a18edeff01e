// The embedded texts are the data files, byte for byte, under their keys.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "torvy/base/grpc/data/torvy_base_grpc_data.h"
#include "torvy/cli/actions/data/torvy_cli_actions_data.h"
#include "torvy/cli/config/data/torvy_cli_config_data.h"
#include "torvy/cli/context/data/torvy_cli_context_data.h"
#include "torvy/cli/lint/data/torvy_cli_lint_data.h"
#include "torvy/test_support/test_environment.h"

namespace torvy::cli {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps line endings untranslated, which a byte comparison depends on. A file that
// cannot be opened yields an empty string, not an error.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One data directory relative to the source root, the map embedded from it, and the keys that map
// must hold in iteration order.
struct DataSet {
  const char* directory;
  const base::EmbeddedFiles* files;
  std::vector<std::string> keys;
};

TEST(EmbeddedFilesTest, TextsMatchTheDataFilesByteForByte) {
  const std::filesystem::path source_dir = test_support::SourceDir();
  const DataSet sets[] = {
      {"torvy/cli/config/data",
       &config::data::kFiles,
       {"BUILD", "default_torvy.yaml"}},
      {"torvy/cli/lint/data",
       &lint::data::kFiles,
       {"BUILD", "default_lint.yaml", "lsp_schema.json"}},
      {"torvy/cli/actions/data",
       &actions::data::kFiles,
       {"BUILD", "default_actions.yaml", "default_notification.yaml",
        "torvy.sh"}},
      {"torvy/cli/context/data", &context::data::kFiles, {".gitignore"}},
      {"torvy/base/grpc/data", &base::grpc_data::kFiles, {"aws_roots.pem"}},
  };
  for (const DataSet& set : sets) {
    SCOPED_TRACE(set.directory);
    std::vector<std::string> keys;
    for (const auto& [key, text] : *set.files) {
      SCOPED_TRACE(key);
      keys.emplace_back(key);
      // The key "BUILD" stands for the directory's CMakeLists.txt; other keys are the file names
      // themselves.
      const std::string file =
          key == "BUILD" ? "CMakeLists.txt" : std::string(key);
      const std::string expected =
          ReadFile(fs::path(source_dir) / set.directory / file);
      // ReadFile reports a missing file as empty text, so this catches a wrong path before the
      // comparison.
      ASSERT_FALSE(expected.empty());
      EXPECT_EQ(text.size(), expected.size());
      // EXPECT_TRUE keeps a mismatch from printing two whole files; the size check above still
      // shows both lengths.
      EXPECT_TRUE(text == expected);
      EXPECT_EQ(text.back(), '\n');
    }
    // Map order: "BUILD" first, as upper case sorts before lower case.
    EXPECT_EQ(keys, set.keys);
  }
}

// EXPECT_EQ on two char pointers compares addresses, so the map entry and the named constant must
// view the same storage, not merely equal text.
TEST(EmbeddedFilesTest, FileConstantsAreTheMapEntries) {
  EXPECT_EQ(config::data::kFiles.at("default_torvy.yaml").data(),
            config::data::kDefaultTorvyYaml.data());
  EXPECT_EQ(actions::data::kFiles.at("default_notification.yaml").data(),
            actions::data::kDefaultNotificationYaml.data());
  EXPECT_EQ(lint::data::kFiles.at("BUILD").data(), lint::data::kBuild.data());
}

// The keys vary the case, add a directory, drop the extension or are empty. The last one exists,
// but in the lint set, so the sets must stay separate.
TEST(EmbeddedFilesTest, LookupIsExact) {
  for (const char* key : {"Default_torvy.yaml", "data/default_torvy.yaml",
                          "default_torvy", "", "default_lint.yaml"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(config::data::kFiles.at(key), std::out_of_range);
  }
  EXPECT_FALSE(context::data::kFiles.contains("BUILD"));
  EXPECT_FALSE(base::grpc_data::kFiles.contains("BUILD"));
}

TEST(EmbeddedFilesTest, WorkingAreaIgnoreList) {
  EXPECT_EQ(context::data::kGitignore,
            "*out\n*logs\n*actions\n*notifications\n*tools\nplugins\n"
            "user_torvy.yaml\nuser.yaml\ntmp\n");
  // The lines with their newlines add up to 5 + 6 + 9 + 15 + 7 + 8 + 16 + 10 + 4 = 80.
  EXPECT_EQ(context::data::kGitignore.size(), 80u);
}

TEST(EmbeddedFilesTest, CertificateBundleHoldsTheFourAmazonRoots) {
  const std::string_view pem = base::grpc_data::kAwsRootsPem;
  for (int i = 1; i <= 4; ++i) {
    SCOPED_TRACE(i);
    const std::string comment =
        "# CN=Amazon Root CA " + std::to_string(i) + ",O=Amazon,C=US\n";
    const size_t at = pem.find(comment);
    // Must stop here when the comment is absent: npos plus the comment's length wraps round to a
    // small offset, and substr would read unrelated text.
    ASSERT_NE(at, std::string_view::npos);
    // 27 is the length of the marker, which has to follow the comment line directly. The
    // certificate's contents are not examined.
    EXPECT_EQ(pem.substr(at + comment.size(), 27),
              "-----BEGIN CERTIFICATE-----");
  }
}

}  // namespace
}  // namespace torvy::cli
