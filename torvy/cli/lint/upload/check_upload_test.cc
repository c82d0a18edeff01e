/*
 * Checks the conversion to messages, the helpers around it and the exact error texts. The fixture
 * gives each test its own directory as the repository root and a fixed web address. Write() puts
 * source files there, Issue() makes an issue with preset fields, and Convert() or One() runs
 * ConvertToProto() on the result. Files have to be written before the conversion, which reads them
 * from disk for the snippets. The tests of failed calls and of addresses use neither files nor the
 * fixture.
 */
#include "torvy/cli/lint/upload/check_upload.h"

#include <gmock/gmock.h>
#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/services/proto/check/v1/check.pb.h"

namespace torvy::cli::lint {
namespace {

namespace cut_check = services::check::proto::v1;
namespace fs = std::filesystem;

// "l1\n" .. "l20\n".
std::string CutTwentyLines() {
  std::string text;
  for (int i = 1; i <= 20; ++i) text += "l" + std::to_string(i) + "\n";
  return text;
}

class CheckUploadTest : public ::testing::Test {
 protected:
  // Links in the converted issues begin with this address, so IssueFields can compare a whole one.
  CheckUploadTest() { env_.Set("TORVY_GITHUB_URL", "https://code.example"); }

  // `name` may hold directories, which are made first. The temporary stream closes at the end of
  // its statement, so the bytes are written out before a conversion reads them; binary mode keeps
  // them as given.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((root_ / name).parent_path());
    std::ofstream(root_ / name, std::ios::binary) << text;
  }

  // The level keeps the struct's default; tests that look at the severity set it themselves.
  static LandingState::FileIssue Issue(
      const std::string& file, uint64_t line,
      IssueClass issue_class = IssueClass::kNew) {
    LandingState::FileIssue issue;
    issue.file = base::RelativePath(file);
    issue.line = line;
    issue.column = 4;
    issue.linter = "words";
    issue.code = "BAD";
    issue.message = "bad word";
    issue.target_type = "python";
    issue.issue_class = issue_class;
    return issue;
  }

  // Starts from a new message each time, as ConvertToProto() appends to what it is given.
  cut_check::CheckIssuesUpload Convert(const LandingState& state) {
    cut_check::CheckIssuesUpload out;
    ConvertToProto(state, base::AbsolutePath(root_), "acme", "tools", "c0ffee",
                   1, &out);
    return out;
  }

  cut_check::CheckIssue One(const std::string& file, uint64_t line) {
    LandingState state;
    state.issues.push_back(Issue(file, line));
    cut_check::CheckIssuesUpload out = Convert(state);
    EXPECT_EQ(out.issues_size(), 1);
    return out.issues(0);
  }

  context::testing::EnvOverride env_;
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("check-upload-test");
  // Made from dir_, so it has to stay declared after it: members are initialised in the order of
  // declaration.
  const fs::path root_ = dir_.path();
};

TEST_F(CheckUploadTest, SnippetAroundTheLine) {
  Write("twenty.txt", CutTwentyLines());
  struct Case {
    uint64_t line;
    uint64_t start;
    std::string content;
  };
  for (const Case& c : std::vector<Case>{
           {1, 0, "l1\nl2\nl3"},
           {2, 0, "l1\nl2\nl3\nl4"},
           {10, 7, "l8\nl9\nl10\nl11\nl12"},
           {17, 14, "l15\nl16\nl17\nl18\nl19"},
           // Near the end: to the last line, less its final character.
           {18, 15, "l16\nl17\nl18\nl19\nl20"},
           {20, 17, "l18\nl19\nl20"},
           // Beyond the text: no snippet.
           {30, 0, ""},
       }) {
    SCOPED_TRACE(c.line);
    const cut_check::CheckIssue issue = One("twenty.txt", c.line);
    EXPECT_EQ(issue.content_start_index(), c.start);
    EXPECT_EQ(issue.content(), c.content);
  }
}

// Four ways to end up without content: an empty file, a zero byte in the window, a UTF-16 mark and
// no file at all. The record itself must still be there.
TEST_F(CheckUploadTest, FilesWithoutASnippetStillUpload) {
  Write("empty.py", "");
  // The explicit length keeps what follows the zero byte; made from the literal alone, the string
  // would end after "a\nb".
  Write("zero.bin", std::string("a\nb\0c\nd\n", 8));
  Write("utf16.txt", std::string("\xFF\xFEh\0i\0\n\0", 8));
  for (const std::string file :
       {"empty.py", "zero.bin", "utf16.txt", "missing.py"}) {
    SCOPED_TRACE(file);
    const cut_check::CheckIssue issue = One(file, 2);
    EXPECT_EQ(issue.file(), file);
    EXPECT_EQ(issue.content(), "");
    EXPECT_EQ(issue.content_start_index(), 0u);
  }
}

TEST_F(CheckUploadTest, BinaryTest) {
  struct Case {
    std::string text;
    bool binary;
  };
  // The two lengths lie on either side of 128. 100 / 128 is 0, so one control byte is already too
  // many; 256 / 128 is 2, so one passes and three don't.
  const std::string printable_100(100, 'x');
  const std::string printable_256(256, 'x');
  // Escape, backspace and form feed count as printable, so the coloured text passes.
  // "\xFE\xFF\x00h" is read as a C string and ends at its zero, which leaves the two-byte mark,
  // and that is enough.
  for (const Case& c : std::vector<Case>{
           {"plain text\n\twith tabs\r\n", false},
           {"\xEF\xBB\xBFutf-8 with a mark", false},
           {"\x1b[31mred\x1b[0m\b\f", false},
           {std::string("a\0b", 3), true},
           {"\xFE\xFF\x00h", true},
           {"\xFF\xFEh", true},
           {std::string("\x00\x00\xFE\xFF", 4), true},
           // One control byte is too many below 128 printable ones.
           {printable_100 + "\x01", true},
           {printable_256 + "\x01", false},
           {printable_256 + "\x01\x02\x03", true},
       }) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(LooksBinary(c.text), c.binary);
  }
}

TEST_F(CheckUploadTest, IssueFields) {
  Write("pkg/a.py", "one\ntwo\n");
  LandingState state;
  LandingState::FileIssue issue = Issue("pkg/a.py", 2);
  issue.level = Level::kHigh;
  issue.issue_url = "https://docs.example/BAD";
  issue.is_security = true;
  // One default-made option will do, as the conversion only asks whether the list is empty.
  issue.autofix_options.emplace_back();
  state.issues.push_back(issue);
  LandingState::FileIssue no_code = Issue("pkg/a.py", 1, IssueClass::kExisting);
  no_code.code.clear();
  no_code.level = Level::kNote;
  state.issues.push_back(no_code);

  const cut_check::CheckIssuesUpload out = Convert(state);
  // Stops the test here on a wrong count, since both records are read by index below.
  ASSERT_EQ(out.issues_size(), 2);
  const cut_check::CheckIssue& first = out.issues(0);
  EXPECT_EQ(first.file(), "pkg/a.py");
  EXPECT_EQ(first.line(), 2u);
  EXPECT_EQ(first.column(), 4u);
  EXPECT_EQ(first.message(), "bad word");
  EXPECT_EQ(first.code(), "words/BAD");
  EXPECT_EQ(first.severity(), "high");
  EXPECT_EQ(first.linter(), "words");
  EXPECT_EQ(first.language(), "python");
  EXPECT_EQ(first.remote_url(),
            "https://code.example/acme/tools/blob/c0ffee/pkg/a.py#L2");
  EXPECT_EQ(first.issue_url(), "https://docs.example/BAD");
  EXPECT_TRUE(first.has_autofix());
  EXPECT_TRUE(first.is_security());
  EXPECT_EQ(first.issue_class(), cut_check::ISSUE_CLASS_NEW);
  // The text has eight bytes and too few lines for two after the issue, so the window runs from 0
  // to 8 - 1 = 7 and drops the last newline.
  EXPECT_EQ(first.content(), "one\ntwo");

  const cut_check::CheckIssue& second = out.issues(1);
  EXPECT_EQ(second.code(), "words/");
  EXPECT_EQ(second.severity(), "note");
  EXPECT_FALSE(second.has_autofix());
  EXPECT_EQ(second.issue_class(), cut_check::ISSUE_CLASS_EXISTING);
}

TEST_F(CheckUploadTest, ClassesAndSeverities) {
  Write("a.py", "x\n");
  struct Case {
    IssueClass in;
    std::optional<cut_check::IssueClass> out;  // none: left out
  };
  const std::vector<Case> classes = {
      {IssueClass::kNew, cut_check::ISSUE_CLASS_NEW},
      {IssueClass::kExisting, cut_check::ISSUE_CLASS_EXISTING},
      {IssueClass::kFixed, std::nullopt},
      {IssueClass::kUnspecified, cut_check::ISSUE_CLASS_UNSPECIFIED},
      {IssueClass::kUnformatted, cut_check::ISSUE_CLASS_UNSPECIFIED},
      {IssueClass::kFailure, cut_check::ISSUE_CLASS_UNSPECIFIED},
  };
  for (const Case& c : classes) {
    LandingState state;
    state.issues.push_back(Issue("a.py", 1, c.in));
    const cut_check::CheckIssuesUpload out = Convert(state);
    SCOPED_TRACE(static_cast<int>(c.in));
    // Only kFixed has no expected class: its issue must leave no record at all, not one with an
    // unspecified class.
    if (!c.out) {
      EXPECT_EQ(out.issues_size(), 0);
      continue;
    }
    ASSERT_EQ(out.issues_size(), 1);
    EXPECT_EQ(out.issues(0).issue_class(), *c.out);
  }

  // The cast value 9 is none of the levels listed before it and must give an empty severity
  // instead of an error.
  const std::vector<std::pair<Level, std::string>> levels = {
      {Level::kNote, "note"},     {Level::kLow, "low"},
      {Level::kMedium, "medium"}, {Level::kHigh, "high"},
      {Level::kNone, "none"},     {static_cast<Level>(9), ""}};
  for (const auto& [level, name] : levels) {
    LandingState state;
    state.issues.push_back(Issue("a.py", 1));
    state.issues.back().level = level;
    EXPECT_EQ(Convert(state).issues(0).severity(), name);
  }
}

TEST_F(CheckUploadTest, UnformattedFilesFailuresAndFreshIds) {
  Write("a.py", "x\n");
  // The 12 bytes are "tool", the zero byte, "output" and the newline. Failure output is not put
  // through LooksBinary(), so the zero byte must arrive unchanged.
  Write(".torvy/out/failure-1.txt", std::string("tool\0output\n", 12));
  LandingState state;
  state.issues.push_back(Issue("a.py", 1));
  // The same issue twice: the conversion doesn't merge equal issues, and each gets an id of its
  // own.
  state.issues.push_back(Issue("a.py", 1));
  LandingState::FileIssue unformatted =
      Issue("b.cc", 0, IssueClass::kUnformatted);
  unformatted.linter = "clang-format";
  unformatted.target_type = "c++";
  state.unformatted_files.push_back(unformatted);
  state.task_failures.push_back(
      {"words", "exited 2", ".torvy/out/failure-1.txt"});
  // This path is never written, so reading it fails; the record must come through with its name
  // and an empty output.
  state.task_failures.push_back({"gone", "crashed", ".torvy/out/missing.txt"});

  const cut_check::CheckIssuesUpload out = Convert(state);
  ASSERT_EQ(out.unformatted_files_size(), 1);
  EXPECT_EQ(out.unformatted_files(0).file(), "b.cc");
  EXPECT_EQ(out.unformatted_files(0).linter(), "clang-format");
  EXPECT_EQ(out.unformatted_files(0).language(), "c++");
  // The conversion sets no link for unformatted files.
  EXPECT_EQ(out.unformatted_files(0).remote_url(), "");
  ASSERT_EQ(out.check_run_failures_size(), 2);
  EXPECT_EQ(out.check_run_failures(0).name(), "words");
  EXPECT_EQ(out.check_run_failures(0).message(), "exited 2");
  EXPECT_EQ(out.check_run_failures(0).output(),
            std::string("tool\0output\n", 12));
  EXPECT_EQ(out.check_run_failures(1).name(), "gone");
  EXPECT_EQ(out.check_run_failures(1).output(), "");

  // The form of a version 4 UUID: the third group starts with 4, the fourth with 8, 9, a or b.
  const std::regex uuid_v4(
      "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> ids;
  std::vector<std::string> all = {out.issues(0).id().value(),
                                  out.issues(1).id().value(),
                                  out.unformatted_files(0).id().value(),
                                  out.check_run_failures(0).id().value(),
                                  out.check_run_failures(1).id().value()};
  // A second conversion of the same state gets new ids too.
  all.push_back(Convert(state).issues(0).id().value());
  for (const std::string& id : all) {
    EXPECT_TRUE(std::regex_match(id, uuid_v4)) << id;
    ids.insert(id);
  }
  // A set drops repeats, so the six ids leave six entries only if they all differ.
  EXPECT_EQ(ids.size(), all.size());
}

// The state is empty and the call must throw all the same: the provider is checked whether or not
// there is anything to convert.
TEST_F(CheckUploadTest, OnlyGitHubIsSupported) {
  LandingState state;
  cut_check::CheckIssuesUpload out;
  try {
    ConvertToProto(state, base::AbsolutePath(root_), "acme", "tools", "c0ffee",
                   2, &out);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(),
                 "Unsupported provider specified for CheckIssuesUpload");
  }
}

TEST(CheckUploadFailureTest, FailedCallsBecomeTheUsersError) {
  EXPECT_NO_THROW(LogUploadFailure(grpc::Status::OK));
  struct Case {
    grpc::Status status;
    std::string text;
  };
  // The whole text is compared: the name of the status code in brackets, then the status message
  // as it was given.
  for (const Case& c : std::vector<Case>{
           {grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"),
            "Upload failed: [UNAVAILABLE] down"},
           {grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "bad token"),
            "Upload failed: [PERMISSION_DENIED] bad token"},
       }) {
    try {
      LogUploadFailure(c.status);
      // Records the failure and lets the remaining cases run, where FAIL() would leave the test.
      ADD_FAILURE() << "no error for " << c.text;
    } catch (const base::UserException& e) {
      EXPECT_EQ(e.what(), c.text);
    }
  }
}

TEST(CheckUploadAddressTest, DevelopmentBuildsReachTheLocalStore) {
  // Finds no variable at all, so the default host "localstack" applies.
  const base::EnvLookup unset = [](std::string_view) {
    return std::optional<std::string>();
  };
  const base::EnvLookup custom = [](std::string_view name) {
    return name == "TORVY_DEV_OBJECT_STORAGE_HOST"
               ? std::optional<std::string>("store.dev")
               : std::nullopt;
  };
  // The host stands in the authority and again in the path, which shows that every occurrence is
  // replaced while the port and the query stay.
  const std::string url = "http://localstack:4566/b/localstack?X-Sig=1";
  EXPECT_EQ(LocalObjectStorageAddress(url, unset, true),
            "http://localhost:4566/b/localhost?X-Sig=1");
  EXPECT_EQ(LocalObjectStorageAddress(url, unset, false), url);
  EXPECT_EQ(LocalObjectStorageAddress("http://store.dev/x", custom, true),
            "http://localhost/x");
  EXPECT_EQ(LoggableAddress("https://s3.example/k?X-Amz-Signature=secret"),
            "https://s3.example/k");
  EXPECT_EQ(LoggableAddress("https://s3.example/k"), "https://s3.example/k");
}

TEST(CheckUploadAddressTest, ErrorsLoseTheAddressQuery) {
  const std::string url = "http://s3.example/k?X-Amz-Signature=secret";
  // Throws the error and catches it again so that RethrowWithoutQuery() runs inside a handler, as
  // its bare throw requires. What comes out is returned as an exception_ptr, which the checks
  // below throw once more to test its type and text.
  auto rethrown = [&](auto error) -> std::exception_ptr {
    try {
      try {
        throw error;
      } catch (...) {
        RethrowWithoutQuery(url);
      }
    } catch (...) {
      return std::current_exception();
    }
    return nullptr;
  };
  try {
    std::rethrow_exception(
        rethrown(std::runtime_error("HTTP 403 '" + url + "'")));
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "HTTP 403 'http://s3.example/k'");
  }
  try {
    std::rethrow_exception(
        rethrown(base::UserException("Could not resolve host for " + url)));
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(), "Could not resolve host for http://s3.example/k");
  }
  // std::logic_error matches neither handler of RethrowWithoutQuery(), so it must arrive with its
  // own type.
  EXPECT_THROW(std::rethrow_exception(rethrown(std::logic_error(url))),
               std::logic_error);
}

}  // namespace
}  // namespace torvy::cli::lint
