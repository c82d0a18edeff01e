/*
 * Checks the pid text through real files in a temporary directory: padding written over older
 * content, then parsing of numbers, blanks, empty text and overflow.
 */
#include "torvy/cli/process/pid.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"

namespace torvy::cli::process {
namespace {

TEST(PidTest, WrittenOverALongerIdReadsAsTheNewOne) {
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("pid");
  const auto path = dir.path() / "server.pid";
  std::ofstream(path) << "123456789012345";
  {
    // Opened without O_TRUNC, so the old digits stay wherever the new text does not reach.
    base::File file = base::File::Open(path, O_WRONLY, "wb");
    WritePid(file);
  }
  base::File file = base::File::Open(path, O_RDONLY, "rb");
  const std::string text = file.ReadAll();
  const std::string own = std::to_string(::getpid());
  // Only the written part is compared: a four-digit id and its blanks cover 14 of the 15 old
  // digits.
  EXPECT_EQ(text.substr(0, own.size() + 10), own + std::string(10, ' '));
  // ReadPid reads from the current position, which ReadAll left at the end.
  file.Seek(0, SEEK_SET);
  EXPECT_EQ(ReadPid(file), ::getpid());
}

TEST(PidTest, ReadsTheLeadingNumber) {
  struct Case {
    std::string text;
    std::optional<int> pid;
  } cases[] = {
      {"4242          9", 4242},    {"  77\n", 77},
      {"", std::nullopt},           {"abc", std::nullopt},
      {"          ", std::nullopt},
  };
  base::AutoDeleteDir dir = base::AutoDeleteDir::Create("pid");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::ofstream(dir.path() / "f", std::ios::trunc) << c.text;
    base::File file = base::File::Open(dir.path() / "f", O_RDONLY, "rb");
    EXPECT_EQ(ReadPid(file), c.pid);
  }
  // Above 2147483647, the largest int, so the exception from std::stoi passes through ReadPid.
  std::ofstream(dir.path() / "f", std::ios::trunc) << "99999999999";
  base::File file = base::File::Open(dir.path() / "f", O_RDONLY, "rb");
  EXPECT_THROW(ReadPid(file), std::out_of_range);
}

}  // namespace
}  // namespace torvy::cli::process
