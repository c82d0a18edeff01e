/*
 * Tests request handling without a daemon, through the same wrapper that gives the editor its
 * error responses. The fixture installs a clients factory that counts its calls and then throws,
 * with flags that choose the kind of failure. Tests use the counter to show that a request stayed
 * away from the daemon, and the state and context to show what a request did or did not change.
 */
#include "torvy/cli/lsp/proxy/request_handler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/proxy/handler_context.h"
#include "torvy/cli/lsp/proxy/proxy_test_util.h"

namespace torvy::cli::lsp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// A state over a temporary workspace and a context whose daemon clients
// cannot be had: every daemon call fails with `daemon_error_`.
class RequestTest : public ::testing::Test {
 protected:
  // The context in the handlers is the fixture's own, so the factory and restarter set here serve
  // the requests made by Ask().
  RequestTest()
      : dir_(base::AutoDeleteDir::Create("lsp-request-")),
        state_(std::make_shared<LanguageServerState>(
            base::AbsolutePath(fs::canonical(dir_.path())), nullptr)),
        handlers_{.server = fixture_.context,
                  .state = state_,
                  .pool = pool_,
                  .refresh_login_state = {}} {
    // RestartDaemon() is called by the factory below; this stands in for starting a real daemon.
    fixture_.context->set_daemon_restarter([] { return nullptr; });
    fixture_.context->set_clients_factory(
        [this]() -> std::shared_ptr<DaemonClients> {
          // Counted before anything throws, so a failed attempt to reach the daemon shows up too.
          ++daemon_calls_;
          // The monitor replaced the hung daemon while this call waited on it.
          if (restarted_) fixture_.context->RestartDaemon();
          if (user_error_)
            throw base::UserException("Daemon refused: fix your config");
          throw std::runtime_error("no daemon");
        });
  }

  // Goes through HandleRequestSafely(), so failures come back as a response and not as exceptions.
  // The id is fixed at 7 for the tests to compare.
  Response Ask(const std::string& method, json params = nullptr) {
    return HandleRequestSafely(handlers_,
                               {.id = 7, .method = method, .params = params});
  }

  base::AutoDeleteDir dir_;
  testing::ContextFixture fixture_;
  std::shared_ptr<LanguageServerState> state_;
  // Must be declared before `handlers_`, as must the fixture and the state: members are
  // initialized in the order of declaration, and `handlers_` is built from all three.
  BackgroundPool pool_{1};
  HandlerContext handlers_;
  int daemon_calls_ = 0;
  bool user_error_ = false;
  bool restarted_ = false;
};

TEST_F(RequestTest, ClearFailuresLocksAndEmptiesTheRecords) {
  // A record is put in first, so that the empty map below is the work of the request.
  state_->failures["shellcheck"].failures = {{"file:///d", "failed"}};
  const Response response = Ask("$torvy/clearFailures");
  EXPECT_EQ(response.id, 7);
  EXPECT_EQ(response.result, json(nullptr));
  EXPECT_FALSE(response.error);
  EXPECT_TRUE(state_->failure_lock);
  EXPECT_TRUE(state_->failures.empty());
  EXPECT_EQ(daemon_calls_, 0);
}

TEST_F(RequestTest, FailuresBecomeThisRequestsErrorWithItsCode) {
  // SetPaused() would set this to false, so its staying true shows that the failed calls did not
  // get as far as the state.
  state_->open_files_only = true;
  struct Case {
    std::string name;
    bool user_error;
    bool restarted;
    std::string method;
    json params;
    int32_t code;
    std::string message;
  } cases[] = {
      {"internal", false, false, "$torvy/pauseLinter", nullptr, kInternalError,
       "no daemon"},
      {"for the user", true, false, "$torvy/continueLinter", nullptr,
       kUserError, "Daemon refused: fix your config"},
      {"deleting without a daemon", false, false,
       "$torvy/deleteTorvyNotification", json::object(), kInternalError,
       "no daemon"},
      {"daemon restarted meanwhile", false, true, "$torvy/pauseLinter", nullptr,
       kRequestFailed, "The Torvy daemon did not answer; it was restarted"},
      {"user error of a daemon restarted meanwhile", true, true,
       "$torvy/continueLinter", nullptr, kRequestFailed,
       "The Torvy daemon did not answer; it was restarted"},
      {"missing uri",
       false,
       false,
       "textDocument/formatting",
       {{"textDocument", json::object()}},
       kInvalidParams,
       "argument missing required field [uri]"},
      {"uri of the wrong type",
       false,
       false,
       "textDocument/formatting",
       {{"textDocument", {{"uri", 7}}}},
       kInvalidParams,
       "failed to get required field [uri] from argument - "
       "[json.exception.type_error.302] type must be string, but is number: "
       "{\"uri\":7}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factory reads these flags when the request calls it, so they are set before Ask().
    user_error_ = c.user_error;
    restarted_ = c.restarted;
    const Response response = Ask(c.method, c.params);
    EXPECT_FALSE(response.result);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, c.code);
    EXPECT_EQ(response.error->message, c.message);
  }
  // The daemon was asked before anything changed.
  EXPECT_EQ(state_->linting_paused, 0);
  EXPECT_TRUE(state_->open_files_only);
  EXPECT_FALSE(fixture_.context->resubmission_requested);
}

// Formatting and code actions for a document that is not open both succeed with an empty array,
// and the call counter stays at 0.
TEST_F(RequestTest, UntrackedDocumentsNeedNoDaemon) {
  testing::LogCapture log;
  const Response formatting =
      Ask("textDocument/formatting",
          {{"textDocument", {{"uri", "file:///nowhere.c"}}}});
  EXPECT_EQ(formatting.result, json::array());
  EXPECT_NE(log.text().find("Requested file not opened: file:///nowhere.c"),
            std::string::npos);
  const Response actions =
      Ask("textDocument/codeAction",
          {{"textDocument", {{"uri", "file:///nowhere.c"}}},
           {"range",
            {{"start", {{"line", 0}, {"character", 0}}},
             {"end", {{"line", 0}, {"character", 0}}}}},
           {"context", {{"diagnostics", json::array()}}}});
  EXPECT_EQ(actions.result, json::array());
  EXPECT_EQ(daemon_calls_, 0);
}

TEST_F(RequestTest, MethodsMatchExactly) {
  // The names differ from known ones by case, a trailing space or a suffix. "$torvy/login" is
  // spelled correctly, but these handlers have no login handler, so it is unsupported as well.
  for (const std::string method :
       {"Shutdown", "shutdown ", "$torvy/clearFailuresNow", "$torvy/login"}) {
    SCOPED_TRACE(method);
    const Response response = Ask(method);
    ASSERT_TRUE(response.error);
    EXPECT_EQ(response.error->code, kMethodNotFound);
    EXPECT_EQ(response.error->message,
              "LSP method [" + method + "] not supported by server");
  }
  // "$torvy/clearFailuresNow" must not have run the method whose name it begins with.
  EXPECT_FALSE(state_->failure_lock);
  // The exact spelling works, which shows that the rejections above came from the names.
  EXPECT_EQ(Ask("shutdown").result, json(nullptr));
}

}  // namespace
}  // namespace torvy::cli::lsp
