/*
 * Checks the executable path and both forms of build identity. The overload that takes a release
 * type and a path lets the tests cover each kind of build with a small file of known time,
 * whatever kind the test program itself is.
 */
#include "torvy/base/process/self.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"

namespace torvy::base {
namespace {

namespace fs = std::filesystem;

TEST(SelfTest, ExecutablePathIsThisTestProgram) {
  const fs::path self = GetSelfExecutablePath();
  EXPECT_TRUE(self.is_absolute());
  // Tied to the name of the test binary, so renaming that build target means changing this text
  // too.
  EXPECT_EQ(self.filename(), "torvy_base_process_test");
  EXPECT_TRUE(fs::is_regular_file(self));
}

TEST(SelfTest, DevelopmentIdentityIsTheExecutablesModificationTime) {
  AutoDeleteDir dir = AutoDeleteDir::Create("self-");
  const fs::path file = dir.path() / "torvy";
  std::ofstream(file) << "x";
  // The odd 123 ns shows that the identity keeps full nanoseconds and is not cut to whole seconds.
  const auto when = std::chrono::sys_seconds(std::chrono::seconds(1700000000)) +
                    std::chrono::nanoseconds(123);
  fs::last_write_time(file, std::chrono::file_clock::from_sys(when));

  EXPECT_EQ(GetVersionIdentity(ReleaseType::kTest, file),
            "1700000000000000123");
  EXPECT_EQ(GetVersionIdentity(ReleaseType::kDev, file), "1700000000000000123");

  // A rebuild is a new identity.
  fs::last_write_time(
      file, std::chrono::file_clock::from_sys(when + std::chrono::seconds(1)));
  EXPECT_EQ(GetVersionIdentity(ReleaseType::kDev, file), "1700000001000000123");
}

TEST(SelfTest, ReleasedIdentityIsTheVersion) {
  const std::string version = CliVersion().ToString();
  // The path does not exist, so a match also proves that released builds do not look at the file.
  EXPECT_EQ(GetVersionIdentity(ReleaseType::kProd, "/nonexistent"), version);
  EXPECT_EQ(GetVersionIdentity(ReleaseType::kStaging, "/nonexistent"), version);
}

TEST(SelfTest, IdentityOfTheRunningBuildFollowsItsReleaseType) {
  const ReleaseType release = GetReleaseType();
  EXPECT_EQ(GetVersionIdentity(),
            GetVersionIdentity(release, GetSelfExecutablePath()));
}

TEST(SelfTest, MissingExecutableFailsForDevelopmentBuilds) {
  // The error from last_write_time() passes through to the caller instead of becoming an empty or
  // default identity.
  EXPECT_THROW(GetVersionIdentity(ReleaseType::kDev, "/nonexistent/torvy"),
               fs::filesystem_error);
}

}  // namespace
}  // namespace torvy::base
