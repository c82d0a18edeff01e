// FormatBuffer through a real gRPC channel: an unsaved buffer formatted by
// clang-format and by small script formatters, with the file on disk left
// alone and nothing left in the temporary root.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lint/service/service_testing.h"

namespace torvy::cli::lint::testing {
namespace {

using ::testing::HasSubstr;

constexpr char kFormattedSource[] = "int main() { return 0; }\n";

// clang-format, and two formatters of shell files that each append a line
// of their own on every run, so their fixes always conflict.
std::string FormatConfig() {
  return R"yaml(version: 0.1
lint:
  definitions:
    - name: grow-a
      files: [shell]
      commands:
        - {name: format, output: rewrite, formatter: true, run: "grow a ${target}",
           success_codes: [0], read_output_from: stdout, in_place: false, batch: false}
    - name: grow-b
      files: [shell]
      commands:
        - {name: format, output: rewrite, formatter: true, run: "grow b ${target}",
           success_codes: [0], read_output_from: stdout, in_place: false, batch: false}
  enabled: [clang-format, grow-a, grow-b]
)yaml";
}

std::string FormatTestRead(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// The names directly in the process's temporary root.
std::set<std::string> TempRootEntries() {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(base::GetTempRoot(), error)) {
    names.insert(entry.path().filename().string());
  }
  return names;
}

class ServiceFormatTest : public LintServiceTest {
 protected:
  ServiceFormatTest() {
    Script("grow", "cat \"$2\"\necho \"grown $1\"");
    Write("main.cc", kFormattedSource);
    Write("run.sh", "#!/bin/sh\n");
    Write("notes.txt", "some  notes\n");
    Commit("first");
    StartService(FormatConfig());
  }

  grpc::Status Format(const std::string& path, const std::string& buffer,
                      std::string* formatted,
                      pb::SessionType type = pb::SESSION_TYPE_LSP) {
    pb::FormatBufferRequest request;
    request.set_path(path);
    request.set_buffer(buffer);
    request.set_session_type(type);
    pb::FormatBufferResponse response;
    grpc::Status status =
        Call(&pb::LintService::Stub::FormatBuffer, request, &response);
    EXPECT_FALSE(response.has_status());
    if (formatted != nullptr) *formatted = response.buffer();
    return status;
  }
};

TEST_F(ServiceFormatTest, FormatsTheBufferAndLeavesTheFileOnDisk) {
  const std::set<std::string> before = TempRootEntries();
  const std::string status_before = Git({"status", "--porcelain"});
  struct Case {
    std::string path;
    std::string buffer;
    std::string expected;
  } cases[] = {
      {"main.cc", "int  main( ){return 1;}\n", "int main() { return 1; }\n"},
      // Already formatted, and a file no formatter applies to.
      {"main.cc", kFormattedSource, kFormattedSource},
      {"notes.txt", "other   notes\n", "other   notes\n"},
      // A file, in a directory, that the repository does not have yet.
      {"new/unsaved.cc", "int  f( );\n", "int f();\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.buffer);
    std::string formatted;
    const grpc::Status status = Format(c.path, c.buffer, &formatted);
    ASSERT_TRUE(status.ok()) << status.error_message();
    EXPECT_EQ(formatted, c.expected);
  }
  EXPECT_EQ(FormatTestRead(repo_ / "main.cc"), kFormattedSource);
  EXPECT_EQ(FormatTestRead(repo_ / "notes.txt"), "some  notes\n");
  EXPECT_FALSE(fs::exists(repo_ / "new"));
  EXPECT_EQ(Git({"status", "--porcelain"}), status_before);
  EXPECT_EQ(TempRootEntries(), before);
}

// Two formatters that keep rewriting the file conflict on every pass; the
// fifth pass is the last.
TEST_F(ServiceFormatTest, ConflictingFixesStopAfterFivePasses) {
  std::string formatted;
  const grpc::Status status =
      Format("run.sh", "#!/bin/sh\necho hi\n", &formatted);
  ASSERT_TRUE(status.ok()) << status.error_message();
  ASSERT_THAT(formatted, ::testing::StartsWith("#!/bin/sh\necho hi\n"));
  std::istringstream lines(formatted.substr(18));
  std::string line;
  int grown = 0;
  while (std::getline(lines, line)) {
    EXPECT_THAT(line, ::testing::MatchesRegex("grown [ab]"));
    ++grown;
  }
  EXPECT_EQ(grown, 5);
  EXPECT_EQ(FormatTestRead(repo_ / "run.sh"), "#!/bin/sh\n");
}

TEST_F(ServiceFormatTest, BadRequestsFailAndLeaveNothingBehind) {
  const std::set<std::string> before = TempRootEntries();
  const std::string status_before = Git({"status", "--porcelain"});
  struct Case {
    std::string path;
    int type;
    std::string error;
  } cases[] = {
      {"main.cc", 7, "'7' is not a valid session type"},
      {"../main.cc", pb::SESSION_TYPE_LSP, ".."},
      {"/etc/main.cc", pb::SESSION_TYPE_LSP, "/etc/main.cc"},
      // The buffer's directory would have to be made inside a file.
      {"run.sh/inner.cc", pb::SESSION_TYPE_LSP, "run.sh"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const grpc::Status status = Format(c.path, "int  x;\n", nullptr,
                                       static_cast<pb::SessionType>(c.type));
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
    EXPECT_THAT(status.error_message(), HasSubstr(c.error));
  }
  EXPECT_EQ(TempRootEntries(), before);
  EXPECT_EQ(Git({"status", "--porcelain"}), status_before);
}

// Concurrent calls each format their own buffer.
TEST_F(ServiceFormatTest, ConcurrentCallsKeepTheirBuffersApart) {
  constexpr int kCalls = 4;
  std::vector<std::string> results(kCalls);
  std::vector<grpc::Status> statuses(kCalls);
  std::vector<std::thread> threads;
  for (int i = 0; i < kCalls; ++i) {
    threads.emplace_back([&, i] {
      statuses[i] =
          Format("main.cc", "int  main( ){return " + std::to_string(i) + ";}\n",
                 &results[i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kCalls; ++i) {
    EXPECT_TRUE(statuses[i].ok()) << statuses[i].error_message();
    EXPECT_EQ(results[i], "int main() { return " + std::to_string(i) + "; }\n");
  }
  EXPECT_EQ(FormatTestRead(repo_ / "main.cc"), kFormattedSource);
}

}  // namespace
}  // namespace torvy::cli::lint::testing
