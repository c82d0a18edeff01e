// Path arguments made relative to the repository root, and the queue choice
// of the options, against a real repository and a recording lint service.
#include "torvy/cli/lint/run/repo_paths.h"

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "torvy/base/cli/options_validator.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/context/context_test_util.h"
#include "torvy/cli/context/working_area.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/service.grpc.pb.h"
#include "torvy/cli/source_control/git_test_util.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

// Restores the working directory at the end of a scope.
class RepoPathsCwd {
 public:
  // The initializer saves the old directory before the body changes it, so the destructor has the
  // right place to return to.
  explicit RepoPathsCwd(const fs::path& to) : saved_(fs::current_path()) {
    fs::current_path(to);
  }
  ~RepoPathsCwd() { fs::current_path(saved_); }

 private:
  fs::path saved_;
};

// Each test gets a fresh temporary tree: a git repository with a.sh, sub/b.sh, an empty sub/x and
// a configuration file. Beside the repository lie outside.sh, which exists but is not in it, and
// link, a symlink to its root.
class RepoPathsTest : public ::testing::Test {
 protected:
  RepoPathsTest() {
    env_.Set("TORVY_CACHE", (dir_.path() / "cache").string());
    env_.Set("HOME", (dir_.path() / "home").string());
    // This also creates repo_ itself as a parent, which has to exist before git runs on it.
    fs::create_directories(repo_ / "sub" / "x");
    fs::create_directories(dir_.path() / "home");
    source_control::testing::Git(repo_, {"init", "-q", "-b", "main"});
    source_control::testing::WriteFile(repo_ / "a.sh", "echo a\n");
    source_control::testing::WriteFile(repo_ / "sub" / "b.sh", "echo b\n");
    source_control::testing::WriteFile(dir_.path() / "outside.sh", "echo\n");
    source_control::testing::WriteFile(repo_ / ".torvy" / "torvy.yaml",
                                       "version: 0.1\n");
    // A path through this link does not begin with the text of repo_, yet it names a file of the
    // repository.
    fs::create_directory_symlink(repo_, dir_.path() / "link");
  }

  // Tests call this themselves rather than getting a ready context, so they can change the
  // repository first, as the test that removes torvy.yaml does.
  std::unique_ptr<context::AppContext> MakeContext() {
    return std::make_unique<context::AppContext>(
        context::TryPreparePaths(repo_, dir_.path() / "cache"),
        context::RunMode::kClient, context::RepoKind::kGit);
  }

  // Must stay declared before repo_, whose initializer reads its path.
  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("repo-paths-test");
  context::testing::EnvOverride env_;
  const fs::path repo_ = dir_.path() / "repo";
};

TEST_F(RepoPathsTest, ArgumentsBecomeRelativeToTheRoot) {
  // ABS: and LINK: mark arguments that need the temporary directory's path, known only at run
  // time. For a relative case, "./x/../b.sh" typed in sub steps into sub/x and back out, giving
  // "sub/b.sh".
  struct Case {
    std::string cwd;  // relative to the repository
    std::string typed;
    std::string expected;
  } cases[] = {
      {"sub", "../a.sh", "a.sh"},
      {"sub", "./x/../b.sh", "sub/b.sh"},
      {"sub/x", "..", "sub"},
      {".", "sub/./b.sh", "sub/b.sh"},
      {".", "ABS:sub/b.sh", "sub/b.sh"},
      {".", "LINK:a.sh", "a.sh"},
  };
  // One context serves every case while the working directory changes, so a relative argument has
  // to be resolved against the directory current at the call, not one remembered from here.
  auto context = MakeContext();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    RepoPathsCwd cwd(repo_ / c.cwd);
    std::string typed = c.typed;
    // rfind() with position 0 matches only at the start of the string. "ABS:sub/b.sh" loses its
    // four-character mark and becomes the absolute path of sub/b.sh under repo_.
    if (typed.rfind("ABS:", 0) == 0) typed = (repo_ / typed.substr(4)).string();
    if (typed.rfind("LINK:", 0) == 0) {
      typed = (dir_.path() / "link" / typed.substr(5)).string();
    }
    std::vector<fs::path> paths = {typed};
    ResolveRepoPaths(*context, paths);
    // Ends the test here on a wrong size, since the next line would otherwise index an empty
    // vector.
    ASSERT_EQ(paths.size(), 1u);
    EXPECT_EQ(paths[0], fs::path(c.expected));
  }
}

TEST_F(RepoPathsTest, BadArgumentsNameThePathAsTyped) {
  struct Case {
    std::string typed;
    std::string message;
  } cases[] = {
      {"../outside.sh", "'../outside.sh' is not in the repository"},
      {"missing.sh", "'missing.sh' does not exist"},
      {"sub/../../outside.sh",
       "'sub/../../outside.sh' is not in the repository"},
  };
  auto context = MakeContext();
  RepoPathsCwd cwd(repo_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    // The valid a.sh comes first to show that it adds no message: the error must list the bad
    // argument alone. "sub/../../outside.sh" climbs out of the repository to a file that exists,
    // so it gets the message about the repository, not the one about a missing file.
    std::vector<fs::path> paths = {"a.sh", c.typed};
    try {
      ResolveRepoPaths(*context, paths);
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const base::OptionsValidator::ValidationError& e) {
      EXPECT_EQ(e.messages(), std::vector<std::string>{c.message});
    }
  }
}

TEST_F(RepoPathsTest, NeedsASetUpRepositoryUnlessThereAreNoPaths) {
  // Removed before the context is made, so the context never sees a configuration. The path a.sh
  // itself stays valid, which leaves the missing setup as the only reason to throw.
  fs::remove(repo_ / ".torvy" / "torvy.yaml");
  auto context = MakeContext();
  RepoPathsCwd cwd(repo_);
  std::vector<fs::path> paths = {"a.sh"};
  try {
    ResolveRepoPaths(*context, paths);
    ADD_FAILURE() << "accepted";
  } catch (const base::UserException& e) {
    EXPECT_STREQ(e.what(),
                 "Torvy is not set up in this context. Cannot get repo paths.");
  }

  // With null paths and no repository kind there is no root to resolve against, so an empty list
  // must be accepted without needing one.
  context::AppContext no_repo(nullptr, context::RunMode::kClient,
                              context::RepoKind::kNone);
  std::vector<fs::path> none;
  EXPECT_NO_THROW(ResolveRepoPaths(no_repo, none));
}

// Takes the place of the progress display's stream consumers that RunSession() passes to a client.
// It reads until the stream ends and only then calls Finish() for the status. A stream without
// messages yields a default Response.
template <typename Response>
std::pair<grpc::Status, Response> QueueTestDrain(
    grpc::ClientContext*, grpc::ClientReaderInterface<Response>& reader) {
  Response response;
  Response last;
  while (reader.Read(&response)) last = response;
  return {reader.Finish(), last};
}

// Answers Start and records each Queue's choice.
class QueueRecorder final : public proto::v1::LintService::Service {
 public:
  // Sends a single response carrying a session id, then ends the stream with OK.
  grpc::Status Start(
      grpc::ServerContext*, const proto::v1::StartRequest*,
      grpc::ServerWriter<proto::v1::StartResponse>* writer) override {
    proto::v1::StartResponse response;
    response.set_session_id(1);
    writer->Write(response);
    return grpc::Status::OK;
  }
  grpc::Status Queue(grpc::ServerContext*,
                     const proto::v1::QueueRequest* request,
                     proto::v1::QueueResponse* response) override {
    // Copied because the request belongs to the gRPC call and is gone once the handler returns.
    // Appending keeps call order, so back() is the latest choice.
    queues.push_back(*request);
    response->set_num_files(1);
    return grpc::Status::OK;
  }
  std::vector<proto::v1::QueueRequest> queues;
};

TEST(QueueFromOptions, AllWinsOverPathsAndNoPathsMeansChanged) {
  // Declared before the server so that it outlives it: RegisterService() keeps only a pointer.
  QueueRecorder service;
  // An abstract socket leaves no file behind, and the process id keeps test processes running side
  // by side from sharing an address.
  const std::string address =
      "unix-abstract:torvy-queue-from-options-" + std::to_string(::getpid());
  grpc::ServerBuilder builder;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials());
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  auto channel =
      grpc::CreateChannel(address, grpc::InsecureChannelCredentials());

  // The first case sets both all and paths to show which wins. The case with two paths must stay
  // last, because the check after the loop reads its request through back().
  struct Case {
    bool all;
    std::vector<fs::path> paths;
    proto::v1::QueueRequest::ChoiceCase choice;
  } cases[] = {
      {true, {"a.sh"}, proto::v1::QueueRequest::kEverything},
      {false, {}, proto::v1::QueueRequest::kChanged},
      {false, {"a.sh", "sub/b.sh"}, proto::v1::QueueRequest::kPathsFilter},
  };
  for (const Case& c : cases) {
    ClientOptions options;
    options.all = c.all;
    options.paths = c.paths;
    Client client(channel, options,
                  {.start = QueueTestDrain<proto::v1::StartResponse>,
                   .lint = QueueTestDrain<proto::v1::LintResponse>});
    QueueFromOptions(client, options);
    // Guards the back() below, which is undefined on an empty vector.
    ASSERT_FALSE(service.queues.empty());
    EXPECT_EQ(service.queues.back().choice_case(), c.choice);
  }
  const auto& paths = service.queues.back().paths_filter().paths();
  EXPECT_EQ(std::vector<std::string>(paths.begin(), paths.end()),
            (std::vector<std::string>{"a.sh", "sub/b.sh"}));
  // A deadline of now cancels calls still open instead of waiting for them.
  server->Shutdown(std::chrono::system_clock::now());
}

}  // namespace
}  // namespace torvy::cli::lint
