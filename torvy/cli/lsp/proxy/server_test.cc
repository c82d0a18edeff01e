#include "torvy/cli/lsp/proxy/server.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <istream>
#include <stdexcept>
#include <string>
#include <thread>

#include "torvy/base/version/version.h"
#include "torvy/cli/lsp/json_rpc.h"

namespace torvy::cli::lsp {
namespace {

using json = nlohmann::json;

TEST(InitializeResultTest, TheTorvyIdIsWrittenOnlyWhenSet) {
  InitializeResult result;
  result.mixpanel_id = "m";
  result.segment_id = "s";
  result.remote_url = "https://example.com/acme/app.git";
  result.server_version = "1.2.3";
  const json without = ToJson(result);
  EXPECT_FALSE(without["capabilities"]["experimental"].contains("torvyId"));
  EXPECT_EQ(
      without["capabilities"]["experimental"]["telemetryMetadata"]["remoteUrl"],
      "https://example.com/acme/app.git");
  EXPECT_EQ(without["serverInfo"],
            (json{{"name", "torvy-lsp-proxy"}, {"version", "1.2.3"}}));
  // "save" is a plain boolean, not an options object.
  EXPECT_EQ(without["capabilities"]["textDocumentSync"]["save"], true);
  result.torvy_id = "user-1";
  EXPECT_EQ(ToJson(result)["capabilities"]["experimental"]["torvyId"],
            "user-1");
}

TEST(ExtensionVersionTest, OnlyVsCodeAndUntypedClientsMustBeRecentEnough) {
  struct Case {
    const char* version;
    std::optional<std::string> client_type;
    bool refused;
  } cases[] = {
      {"3.1.9", std::nullopt, true},       {"3.1.9", "neovim", false},
      {"0.0.1", "vscode-insiders", false}, {"3.2.0-rc.1", "vscode", true},
      {"3.2.0-rc", "vscode", true},        {"3.2.0-beta.5", "vscode", true},
      {"3.2.0-rc.2", "vscode", false},     {"3.2.0-rc.10", "vscode", false},
      {"3.2.0", std::nullopt, false},      {"3.10.0", "vscode", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    const base::Version version = base::Version::Parse(c.version);
    if (c.refused) {
      try {
        CheckExtensionVersion(version, c.client_type);
        ADD_FAILURE() << "accepted";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("Incompatible VSCode extension version. "
                              "Expected: >=3.2.0-rc.2, Received: ") +
                      c.version);
      }
    } else {
      EXPECT_NO_THROW(CheckExtensionVersion(version, c.client_type));
    }
  }
}

TEST(EditorInputTest, PassesMessagesThroughAndGivesUpOnceStopped) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const std::string frame = "Content-Length: 2\r\n\r\n{}";
  ASSERT_EQ(::write(fds[1], frame.data(), frame.size()),
            static_cast<ssize_t>(frame.size()));
  EditorInput buffer(fds[0]);
  std::istream input(&buffer);
  json message;
  Read(message, input);
  EXPECT_EQ(message, json::object());

  // The editor stays silent with its end open: only the stop ends the read.
  std::atomic<bool> stop{false};
  buffer.StopWhen([&] { return stop.load(); });
  std::thread reader(
      [&] { EXPECT_THROW(Read(message, input), JsonRpcEndOfStream); });
  stop = true;
  reader.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace torvy::cli::lsp
