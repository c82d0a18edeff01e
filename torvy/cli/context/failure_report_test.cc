/*
 * Writes real reports into scratch and temporary directories and checks their name, content and
 * location. The tests of naming and creation call the directory-level functions, while the last
 * two go through WriteReport() with and without repository paths.
 */
#include "torvy/cli/context/failure_report.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;
using testing::ScratchDir;

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

bool IsReportName(const fs::path& path) {
  return std::regex_match(path.filename().string(),
                          std::regex("[A-HJ-NP-Z0-9]{5}\\.yaml"));
}

TEST(FailureReportTest, HoldsVersionTitleAndTheCallersEntries) {
  ScratchDir dir;
  // Declared outside the block so that the path survives the report, whose destruction at the
  // closing brace comes before the file is read back.
  fs::path path;
  {
    ReportFile report = WriteReportToDirectory(dir.path(), "Check [ruff]");
    path = report.path;
    report.emitter << YAML::BeginMap << YAML::Key << "error" << YAML::Value
                   << "exit code 3" << YAML::EndMap;
  }
  EXPECT_EQ(path.parent_path(), dir.path());
  EXPECT_TRUE(IsReportName(path)) << path;

  YAML::Node doc = YAML::LoadFile(path.string());
  ASSERT_TRUE(doc.IsMap());
  std::vector<std::string> keys;
  for (const auto& entry : doc) keys.push_back(entry.first.as<std::string>());
  EXPECT_THAT(keys,
              ::testing::ElementsAre("torvy_cli_version", "title", "report"));
  EXPECT_EQ(doc["torvy_cli_version"].as<std::string>(),
            base::CliVersion().ToString());
  EXPECT_EQ(doc["title"].as<std::string>(), "Check [ruff]");
  // The caller emitted a bare map, and it appears as the one element of a sequence, so the writer
  // had already opened that sequence under "report".
  ASSERT_TRUE(doc["report"].IsSequence());
  ASSERT_EQ(doc["report"].size(), 1u);
  EXPECT_EQ(doc["report"][0]["error"].as<std::string>(), "exit code 3");
}

// Regression: a drawn name that was taken used to truncate the older report.
TEST(FailureReportTest, NeverOverwritesAnExistingReport) {
  ScratchDir dir;
  std::ofstream(dir.path() / "AAAAA.yaml") << "older report\n";
  int draws = 0;
  fs::path path;
  {
    // The first draw gives the taken name "AAAAA" and the second the free "BBBBB", so the report
    // must land in the latter.
    ReportFile report = internal::WriteReportToDirectoryNamed(
        dir.path(), "t", [&] { return ++draws == 1 ? "AAAAA" : "BBBBB"; });
    path = report.path;
  }
  EXPECT_EQ(path, dir.path() / "BBBBB.yaml");
  EXPECT_EQ(ReadAll(dir.path() / "AAAAA.yaml"), "older report\n");

  // A source that repeats a taken name must end in an exception, neither looping forever nor
  // touching the existing file.
  EXPECT_THROW(internal::WriteReportToDirectoryNamed(dir.path(), "t",
                                                     [] { return "AAAAA"; }),
               base::ErrnoException);
  EXPECT_EQ(ReadAll(dir.path() / "AAAAA.yaml"), "older report\n");
}

// Regression: a report that could not be created used to be lost silently
// while the user was pointed at its path.
TEST(FailureReportTest, UncreatableReportRaises) {
  ScratchDir dir;
  // The target directory has to exist beforehand; it is not created on demand.
  EXPECT_THROW(WriteReportToDirectory(dir.path() / "missing", "t"),
               base::ErrnoException);
}

TEST(FailureReportTest, WithPathsLandsInTheRepositoryOutDirectory) {
  ScratchDir dir;
  fs::create_directories(dir.path() / "repo" / ".torvy");
  auto paths = TryPreparePaths(dir.path() / "repo", dir.path() / "cache");
  ASSERT_NE(paths, nullptr);
  fs::path path = WriteReport(paths.get(), "t").path;
  EXPECT_TRUE(IsReportName(path)) << path;
  // The report's parent is the link inside the repository, while the file itself must also be
  // visible under "out" in the repository's cache directory.
  EXPECT_EQ(path.parent_path(), ResolveLinkedDir(*paths, LinkedDir::kOut));
  EXPECT_TRUE(fs::is_symlink(path.parent_path()));
  EXPECT_TRUE(fs::exists(paths->repo_cache_dir / "out" / path.filename()));
}

TEST(FailureReportTest, WithoutPathsEachReportGetsAFreshTemporaryDirectory) {
  fs::path first = WriteReport(nullptr, "t").path;
  fs::path second = WriteReport(nullptr, "t").path;
  for (const fs::path& path : {first, second}) {
    EXPECT_TRUE(IsReportName(path)) << path;
    // Two steps up from the file: first its own fresh directory, then the temporary root.
    EXPECT_EQ(path.parent_path().parent_path(), base::GetTempRoot());
    EXPECT_TRUE(fs::exists(path));
  }
  EXPECT_NE(first.parent_path(), second.parent_path());
  // WriteReport() keeps these directories, so the test removes them itself. The overload with an
  // error code does not throw if that fails.
  std::error_code error;
  fs::remove_all(first.parent_path(), error);
  fs::remove_all(second.parent_path(), error);
}

}  // namespace
}  // namespace torvy::cli::context
