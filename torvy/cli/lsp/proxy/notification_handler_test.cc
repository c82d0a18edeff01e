/*
 * Drives HandleSingleNotification with hand-built JSON over a temporary workspace and checks three
 * outcomes: the tracked document, the messages queued for the editor and the URIs queued for
 * linting. The fixture calls the handler directly on the test's thread, so its effects are
 * complete, or its exception thrown, when a helper such as Open or Change returns. Tests plant
 * diagnostics straight into the tracked document in place of a linter. Both queues keep their
 * contents until drained, so a check sees everything sent since the previous drain.
 */
#include "torvy/cli/lsp/proxy/notification_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/cli/lsp/language_server_state.h"
#include "torvy/cli/lsp/lsp_test_util.h"
#include "torvy/cli/lsp/proxy/proxy_test_util.h"
#include "torvy/cli/lsp/uri.h"

namespace torvy::cli::lsp {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::HasSubstr;
using testing::LogCapture;

// Holds one workspace, one state and one handler context per test. The root is made canonical so
// that URIs built from it and the workspace check agree even when the temporary directory is
// reached through a symbolic link.
class NotificationTest : public ::testing::Test {
 protected:
  NotificationTest()
      : dir_(base::AutoDeleteDir::Create("lsp-notify-")),
        root_(fs::canonical(dir_.path())),
        state_(std::make_shared<LanguageServerState>(root_, nullptr)),
        handlers_{.server = fixture_.context,
                  .state = state_,
                  .pool = pool_,
                  .refresh_login_state = {}} {}

  // The temporary stream is closed at the end of the statement, so the file is complete before a
  // following change reads it. Binary mode keeps the newlines byte for byte, which the comparison
  // with the document depends on.
  void Write(const std::string& path, const std::string& text) {
    std::ofstream((root_ / path).path(), std::ios::binary) << text;
  }
  std::string Uri(const std::string& path) {
    return PathToUri(root_, base::RelativePath(path));
  }

  // Exceptions from the handler pass through to the caller, which the failure tests rely on.
  void Notify(const std::string& method, json params) {
    HandleSingleNotification(handlers_, {.method = method, .params = params});
  }
  void Open(const std::string& uri, const std::string& text, int version = 1) {
    Notify("textDocument/didOpen", {{"textDocument",
                                     {{"uri", uri},
                                      {"languageId", "cpp"},
                                      {"version", version},
                                      {"text", text}}}});
  }
  void Change(const std::string& uri, int version, json changes) {
    Notify("textDocument/didChange",
           {{"textDocument", {{"uri", uri}, {"version", version}}},
            {"contentChanges", changes}});
  }
  void Save(const std::string& uri) {
    Notify("textDocument/didSave", {{"textDocument", {{"uri", uri}}}});
  }
  void Close(const std::string& uri) {
    Notify("textDocument/didClose", {{"textDocument", {{"uri", uri}}}});
  }

  // The publishDiagnostics params sent so far, emptying the channel.
  std::vector<json> Published() {
    // A zero timeout makes Receive return nothing once the queue is empty, which ends the loop
    // instead of waiting for a message.
    std::vector<json> sent;
    while (auto message =
               fixture_.context->outbound_diagnostic_messages.Receive(
                   std::chrono::seconds(0))) {
      EXPECT_EQ((**message)["method"], "textDocument/publishDiagnostics");
      sent.push_back((**message)["params"]);
    }
    return sent;
  }
  std::vector<std::string> ChangedUris() {
    std::vector<std::string> sent;
    while (auto uri = fixture_.context->changed_uris.Receive(
               std::chrono::seconds(0))) {
      sent.push_back(*uri);
    }
    return sent;
  }
  // Throws when the URI is not tracked. The reference is writable, so tests can set up statuses
  // and diagnostics through it.
  FileState& Document(const std::string& uri) {
    return state_->documents.at(uri);
  }

  // The order of these members matters: they are initialized from top to bottom, the root comes
  // from the directory, the state from the root, and the handler context refers to everything
  // above it.
  testing::ContextFixture fixture_;
  base::AutoDeleteDir dir_;
  base::AbsolutePath root_;
  std::shared_ptr<LanguageServerState> state_;
  BackgroundPool pool_{kRequestWorkerPoolSize};
  HandlerContext handlers_;
};

// Start and end are equal, so nothing is removed. Lines and characters count from zero.
json Insert(int line, int character, const std::string& text) {
  return {{"range",
           {{"start", {{"line", line}, {"character", character}}},
            {"end", {{"line", line}, {"character", character}}}}},
          {"text", text}};
}

// The end is exclusive: Replace(0, 3, 0, 4, "") turns "abcd\n" into "abc\n".
json Replace(int l1, int c1, int l2, int c2, const std::string& text) {
  return {{"range",
           {{"start", {{"line", l1}, {"character", c1}}},
            {"end", {{"line", l2}, {"character", c2}}}}},
          {"text", text}};
}

// The autoformat flag is what a change looks at when it drops formatting findings; the message
// only lets a test tell the two kinds apart.
Diagnostic Finding(Range range, bool formatting = false) {
  Diagnostic diagnostic;
  diagnostic.range = range;
  diagnostic.message = formatting ? "Incorrect formatting" : "finding";
  diagnostic.data.provideAutoformatFix = formatting;
  return diagnostic;
}

TEST_F(NotificationTest, OpenOutsideTheWorkspaceIsIgnoredQuietly) {
  LogCapture log;
  Open("file:///elsewhere/a.cc", "x");
  EXPECT_TRUE(state_->documents.empty());
  EXPECT_EQ(ChangedUris(),
            (std::vector<std::string>{"file:///elsewhere/a.cc"}));
  // Compares the whole log, so an added error about the workspace, as the other document methods
  // write, would fail here.
  EXPECT_EQ(log.text(),
            "debug received textDocument/didOpen for "
            "text_document.uri=file:///elsewhere/a.cc\n");
  EXPECT_TRUE(Published().empty());
}

TEST_F(NotificationTest, ChangeSaveAndCloseOutsideTheWorkspaceAreLogged) {
  const std::string outside = "file:///elsewhere/a.cc";
  for (const char* method : {"textDocument/didChange", "textDocument/didSave",
                             "textDocument/didClose"}) {
    SCOPED_TRACE(method);
    LogCapture log;
    // One payload serves the three methods. Only didChange requires the version and the change
    // list; without them it would fail on its parameters before reaching the workspace check.
    Notify(method, {{"textDocument", {{"uri", outside}, {"version", 2}}},
                    {"contentChanges", json::array()}});
    EXPECT_THAT(log.text(), HasSubstr("error File file:///elsewhere/a.cc may "
                                      "have been opened outside workspace " +
                                      root_.string() + "\n"));
    EXPECT_EQ(ChangedUris(), (std::vector<std::string>{outside}));
  }
}

TEST_F(NotificationTest, OpeningTwiceKeepsDiagnosticsAndPendingChanges) {
  Write("a.cc", "int a;\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "int a;\n");
  EXPECT_EQ(Document(uri).path, "a.cc");
  // A new document is published only once it has diagnostics.
  EXPECT_TRUE(Published().empty());
  Change(uri, 2, json::array({Insert(0, 0, "x")}));
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{0, 1}, {0, 4}})};
  // Both values differ from what an open sets, so the checks below show that the second open
  // resets them.
  Document(uri).open_state = OpenState::kSubmitted;
  Document(uri).submission_status = Submitted{3};
  Open(uri, "reopened", 7);
  const FileState& document = Document(uri);
  EXPECT_EQ(document.text, "reopened");
  EXPECT_EQ(document.version, 7);
  EXPECT_EQ(document.open_state, OpenState::kOpen);
  EXPECT_EQ(document.submission_status, SubmissionStatus(NotSubmitted{}));
  // The pending change survives although the reopened text no longer contains it.
  ASSERT_TRUE(document.pending_changes);
  EXPECT_EQ(document.pending_changes->changes.size(), 1u);
  EXPECT_EQ(FlattenDiagnostics(document.diagnostics).size(), 1u);
  EXPECT_EQ(ChangedUris(), (std::vector<std::string>{uri, uri, uri}));
}

TEST_F(NotificationTest, EditsMoveTheStoredDiagnosticsAndRepublishThem) {
  Write("a.cc", "int a;\nint b;\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "int a;\nint b;\n");
  // The ranges cover the "b" of the second line and, in the second list, the "a" of the first; the
  // empty range is the formatting finding.
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{1, 4}, {1, 5}}),
                                               Finding({{0, 0}, {0, 0}}, true)};
  Document(uri).diagnostics["other"]["a.cc"] = {Finding({{0, 4}, {0, 5}})};
  // A line typed at the top and a character before the first finding.
  Change(uri, 2, json::array({Insert(0, 0, "// c\n"), Insert(1, 0, "x")}));
  const FileState& document = Document(uri);
  EXPECT_EQ(document.text, "// c\nxint a;\nint b;\n");
  EXPECT_EQ(document.version, 2);
  ASSERT_TRUE(document.pending_changes);
  EXPECT_EQ(document.pending_changes->changes.size(), 2u);
  const std::vector<json> published = Published();
  // The findings of both linters travel in a single message, because publishing is per document
  // and replaces what the editor showed before.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["uri"], uri);
  std::vector<json> ranges;
  for (const json& d : published[0]["diagnostics"])
    ranges.push_back(d["range"]);
  // The formatting finding is gone; the others moved.
  EXPECT_THAT(ranges,
              ::testing::UnorderedElementsAre(json(Range{{2, 4}, {2, 5}}),
                                              json(Range{{1, 5}, {1, 6}})));
  EXPECT_TRUE(document.published);
}

TEST_F(NotificationTest, OnlyTheFirstChangeAfterASaveIsComparedWithTheFile) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  Change(uri, 2, json::array({Insert(0, 3, "d")}));
  // Takes the "d" out again, so the text equals the file. The document still counts as changed,
  // because a change was already pending and the file is not read.
  Change(uri, 3, json::array({Replace(0, 3, 0, 4, "")}));
  EXPECT_EQ(Document(uri).text, "abc\n");
  ASSERT_TRUE(Document(uri).pending_changes);
  EXPECT_EQ(Document(uri).pending_changes->changes.size(), 2u);
  Save(uri);
  EXPECT_FALSE(Document(uri).pending_changes);
  // The editor's copy was behind the file: a change that catches up with
  // it leaves nothing pending.
  Write("a.cc", "abcd\n");
  // Planted so that the empty cache below shows the document was reset to its saved state, not
  // merely left without changes.
  Document(uri).format_cache["abc\n"] = std::nullopt;
  Change(uri, 4, json::array({Insert(0, 3, "d")}));
  EXPECT_FALSE(Document(uri).pending_changes);
  EXPECT_TRUE(Document(uri).format_cache.empty());
  // The version is the editor's count and stays at the new value through the reset.
  EXPECT_EQ(Document(uri).version, 4);
}

TEST_F(NotificationTest, AnEmptyChangeListDropsFormattingFindingsOnly) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  Document(uri).diagnostics["fmt"]["a.cc"] = {Finding({{0, 0}, {0, 0}}, true)};
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{0, 1}, {0, 2}})};
  Change(uri, 5, json::array());
  const FileState& document = Document(uri);
  EXPECT_EQ(document.text, "abc\n");
  EXPECT_EQ(document.version, 5);
  // With no edits the text still equals the file, so the pending state made for this change is
  // removed within the same call.
  EXPECT_FALSE(document.pending_changes);
  // Only the list is emptied; the linter and target keys stay, or these lookups would throw.
  EXPECT_TRUE(document.diagnostics.at("fmt").at("a.cc").empty());
  const std::vector<json> published = Published();
  ASSERT_EQ(published.size(), 1u);
  ASSERT_EQ(published[0]["diagnostics"].size(), 1u);
  EXPECT_EQ(published[0]["diagnostics"][0]["message"], "finding");
}

TEST_F(NotificationTest, AChangeWithoutRangeReplacesTheText) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{0, 1}, {0, 2}})};
  Change(uri, 2, json::array({{{"text", "whole\n"}}}));
  EXPECT_EQ(Document(uri).text, "whole\n");
  ASSERT_TRUE(Document(uri).pending_changes);
  EXPECT_FALSE(Document(uri).pending_changes->changes[0].range);
  // Without a range there is no way to map an old position into the new text, so the finding is
  // dropped rather than moved.
  EXPECT_TRUE(FlattenDiagnostics(Document(uri).diagnostics).empty());
}

TEST_F(NotificationTest, AFailedChangeLeavesTheDocumentAsItWas) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  // Leaves a change pending, so the failing changes below do not read the file and can only fail
  // on their own contents.
  Change(uri, 2, json::array({Insert(0, 0, "x")}));
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{0, 2}, {0, 3}})};
  // Drains both queues, so the emptiness checks in the loop speak of the failed change alone.
  Published();
  ChangedUris();
  struct Case {
    std::string name;
    json changes;
    std::string message;
  } cases[] = {
      {"a line out of range after a good change",
       json::array({Insert(0, 0, "y"), Insert(9, 0, "z")}),
       "Position line 9 is out of range."},
      {"invalid UTF-8 in a change text", json::array({Insert(0, 0, "\x80")}),
       "Invalid UTF-8, 0x80"},
  };
  // In the first case the insert of "y" would succeed by itself. The text staying "xabc\n" rather
  // than "yxabc\n" shows that a list of changes is applied whole or not at all.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log;
    try {
      Change(uri, 9, c.changes);
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
    const FileState& document = Document(uri);
    EXPECT_EQ(document.text, "xabc\n");
    EXPECT_EQ(document.version, 2);
    EXPECT_EQ(document.pending_changes->changes.size(), 1u);
    EXPECT_EQ(document.diagnostics.at("lint").at("a.cc")[0].range,
              (Range{{0, 2}, {0, 3}}));
    EXPECT_TRUE(Published().empty());
    EXPECT_TRUE(ChangedUris().empty());
  }
}

// The file exists on disk, which makes no difference: only an open starts tracking. A change and a
// save throw, while a close passes and still sends its URI on.
TEST_F(NotificationTest, DocumentsThatWereNeverOpened) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  try {
    Change(uri, 2, json::array({Insert(0, 0, "x")}));
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()),
              "failed to apply change: not opened: " + uri +
                  ". Workspace: " + root_.string());
  }
  try {
    Save(uri);
    FAIL() << "no exception";
  } catch (const std::logic_error& e) {
    EXPECT_EQ(std::string(e.what()), "failed to apply save: not opened: " +
                                         uri + ". Workspace " + root_.string());
  }
  EXPECT_TRUE(ChangedUris().empty());
  Close(uri);
  EXPECT_TRUE(state_->documents.empty());
  EXPECT_EQ(ChangedUris(), (std::vector<std::string>{uri}));
}

// Nothing is pending after the open, so the change has to read the file for its comparison, and
// that read fails before the document is touched.
TEST_F(NotificationTest, TheFirstChangeOfADeletedFileFails) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  fs::remove((root_ / "a.cc").path());
  EXPECT_THROW(Change(uri, 2, json::array({Insert(0, 0, "x")})),
               base::ErrnoException);
  EXPECT_EQ(Document(uri).text, "abc\n");
}

TEST_F(NotificationTest, ClosingClearsTheEditorsDiagnosticsAndForgets) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{0, 1}, {0, 2}})};
  Close(uri);
  // An empty list is what makes the editor remove the findings it shows; sending nothing would
  // leave them on screen.
  EXPECT_EQ(
      Published(),
      (std::vector<json>{{{"uri", uri}, {"diagnostics", json::array()}}}));
  EXPECT_FALSE(state_->documents.contains(uri));
  // The entry is gone, so the lookup fails before any file is read, even though the file still
  // exists.
  EXPECT_THROW(Change(uri, 2, json::array({Insert(0, 0, "x")})),
               std::logic_error);
}

TEST_F(NotificationTest, AClosedChangedFileStaysTracked) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  // Being listed here is what keeps the entry after the close; in the previous test the same steps
  // without it end with the document forgotten.
  state_->changed_files = {"a.cc"};
  Open(uri, "abc\n");
  Document(uri).open_state = OpenState::kResultsReceived;
  Document(uri).submission_status = ResultsReceived{5, 0};
  Close(uri);
  EXPECT_TRUE(Published().empty());
  EXPECT_EQ(Document(uri).open_state, OpenState::kClosed);
  EXPECT_EQ(Document(uri).submission_status, SubmissionStatus(NotSubmitted{}));
}

// The URIs used here lie outside the workspace. The errors still appear because parameters are
// read in full before the workspace is checked.
TEST_F(NotificationTest, BadParameters) {
  struct Case {
    std::string method;
    json params;
    std::string message;
  } cases[] = {
      {"textDocument/didOpen",
       {{"textDocument", {{"uri", "file:///a"}}}},
       "argument missing required field [languageId]"},
      {"textDocument/didOpen", json::object(),
       "argument missing required field [textDocument]"},
      {"textDocument/didChange",
       {{"textDocument", {{"uri", "file:///a"}, {"version", 1}}}},
       "argument missing required field [contentChanges]"},
      {"textDocument/didChange",
       {{"textDocument", {{"uri", "file:///a"}, {"version", 1}}},
        {"contentChanges", json::array({{{"range", nullptr}}})}},
       "argument missing required field [text]"},
      {"textDocument/didSave",
       {{"textDocument", {{"uri", "file:///a"}}}, {"text", 5}},
       "failed to get optional field [text] from argument - "},
      {"textDocument/didClose",
       {{"textDocument", {{"uri", 5}}}},
       "failed to get required field [uri] from argument - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.params.dump());
    LogCapture log;
    try {
      Notify(c.method, c.params);
      FAIL() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message));
    }
    // Holds even where the URI was read before the failure, as with the missing languageId,
    // because the exception skips the send at the end of the handler.
    EXPECT_TRUE(ChangedUris().empty());
  }
}

TEST_F(NotificationTest, OtherNotifications) {
  Write("a.cc", "abc\n");
  const std::string uri = Uri("a.cc");
  Open(uri, "abc\n");
  ChangedUris();
  Document(uri).diagnostics["lint"]["a.cc"] = {Finding({{0, 1}, {0, 2}})};
  // Marks the planted finding as not yet sent, so it is due at the next notification of whatever
  // kind.
  Document(uri).published = false;
  LogCapture log;
  Notify("$/setTrace", {{"value", "off"}});
  EXPECT_EQ(log.text(), "warning Unhandled notification method: $/setTrace\n");
  // Due diagnostics still go out; no URI does.
  EXPECT_EQ(Published().size(), 1u);
  EXPECT_TRUE(ChangedUris().empty());

  EXPECT_FALSE(fixture_.context->handlers_ready());
  // Null parameters suffice, since the handlers of the extension's own notifications do not look
  // at them.
  Notify("$torvy/handlersReady", nullptr);
  EXPECT_TRUE(fixture_.context->handlers_ready());

  int refreshed = 0;
  // Set only now, on the context that Notify passes by reference, so the next notification sees
  // it.
  handlers_.refresh_login_state = [&] { ++refreshed; };
  Notify("$torvy/loginStateRefresh", nullptr);
  EXPECT_EQ(refreshed, 1);
}

TEST(BackgroundPoolTest, AFailingJobIsLoggedAndTheOthersRun) {
  LogCapture log;
  std::atomic<int> ran = 0;
  {
    // Leaving the inner block destroys the pool, and the checks after it rely on both queued jobs
    // having finished by then. The second job still counts up, so an exception from the first does
    // not stop the jobs behind it.
    BackgroundPool pool(1);
    pool.Post("First query", [] { throw std::runtime_error("daemon gone"); });
    pool.Post("Second query", [&] { ++ran; });
  }
  EXPECT_EQ(ran, 1);
  EXPECT_EQ(log.text(), "error First query failed: daemon gone\n");
}

}  // namespace
}  // namespace torvy::cli::lsp
