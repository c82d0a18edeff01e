#include "torvy/cli/error_reporting/reporter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>

#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/net/test_http_server.h"
#include "torvy/cli/error_reporting/dsn.h"

namespace torvy::cli::error_reporting {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

TEST(DsnTest, ParsesTheFormsTheServiceHandsOut) {
  struct {
    std::string text;
    std::optional<std::string> envelope;
  } cases[] = {
      {"https://abc@o1.ingest.example.io/1234567",
       "https://o1.ingest.example.io/api/1234567/envelope/"},
      {"https://abc:secret@host.example:8443/prefix/path/42",
       "https://host.example:8443/prefix/path/api/42/envelope/"},
      {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/"},
      {"http://abc@localhost/7", "http://localhost/api/7/envelope/"},
      // Events must not cross the network in the clear.
      {"http://abc@errors.example.io/7", std::nullopt},
      {"https://errors.example.io/7", std::nullopt},
      {"https://abc@errors.example.io", std::nullopt},
      {"ftp://abc@errors.example.io/7", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::optional<Dsn> dsn = ParseDsn(c.text);
    ASSERT_EQ(dsn.has_value(), c.envelope.has_value());
    if (dsn) {
      EXPECT_EQ(dsn->EnvelopeUrl(), *c.envelope);
    }
  }
  std::optional<Dsn> with_secret = ParseDsn("https://abc:secret@host/42");
  ASSERT_TRUE(with_secret);
  EXPECT_EQ(with_secret->ToString(), "https://abc@host/42");
  EXPECT_EQ(with_secret->AuthHeader("1.2.3"),
            "Sentry sentry_version=7, sentry_client=torvy-cli/1.2.3, "
            "sentry_key=abc");
}

struct Item {
  nlohmann::json header;
  std::string payload;
};

// The envelope's header and items, failing the test on a malformed body.
std::pair<nlohmann::json, std::vector<Item>> ParseEnvelope(
    std::string_view body) {
  std::vector<Item> items;
  size_t end = body.find('\n');
  nlohmann::json header = nlohmann::json::parse(body.substr(0, end));
  body.remove_prefix(end + 1);
  while (!body.empty()) {
    end = body.find('\n');
    Item item{nlohmann::json::parse(body.substr(0, end)), ""};
    body.remove_prefix(end + 1);
    const size_t length = item.header["length"].get<size_t>();
    item.payload = std::string(body.substr(0, length));
    EXPECT_EQ(body.substr(length, 1), "\n");
    body.remove_prefix(length + 1);
    items.push_back(std::move(item));
  }
  return {header, items};
}

class ReporterTest : public ::testing::Test {
 protected:
  ReporterOptions Options() {
    return {.dsn = *ParseDsn(fmt::format("http://{}@127.0.0.1:{}/1234567", kKey,
                                         server_.port())),
            .release = "cli@1.2.3",
            .environment = "prod"};
  }

  // Captures `event` and waits for its delivery; returns whether accepted.
  bool Deliver(Reporter& reporter, nlohmann::json event) {
    std::promise<bool> delivered;
    EXPECT_TRUE(reporter.Capture(std::move(event), [&](bool accepted) {
      delivered.set_value(accepted);
    }));
    return delivered.get_future().get();
  }

  base::AutoDeleteDir dir_ = base::AutoDeleteDir::Create("reporter");
  net::testing::TestHttpServer server_;
};

TEST_F(ReporterTest, PostsTheEventWithItsScopeAndAttachments) {
  server_.Serve("/api/1234567/envelope/", {.status = 200});
  std::ofstream(dir_.path() / "cli.log")
      << "[main.cc:1] started\n[x.cc:2] Ran command: 'x --token abc'\n";
  std::ofstream(dir_.path() / "torvy.yaml")
      << "version: 0.1\napi:\n  password: hunter2\n";
  ReporterOptions options = Options();
  options.attachments = {
      {.path = dir_.path() / "cli.log",
       .filename = "cli.log",
       .keep_tail = true},
      {.path = dir_.path() / "torvy.yaml", .filename = "torvy.yaml"},
      {.path = dir_.path() / "missing.log", .filename = "missing.log"},
  };
  Reporter reporter(std::move(options));
  reporter.SetUser({{"id", "anon-1"}, {"username", "Ann"}, {"email", "a@b"}});
  reporter.SetTag("command", "check");
  reporter.SetTag("linter", "scope's");
  nlohmann::json event = {{"event_id", std::string(32, 'a')},
                          {"message", "Exception in CLI: --token s3cr3t"},
                          {"tags", {{"linter", "event's"}}}};
  ASSERT_TRUE(Deliver(reporter, event));

  const auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.headers.at("content-type"),
            "application/x-sentry-envelope");
  EXPECT_THAT(request.headers.at("x-sentry-auth"),
              HasSubstr(fmt::format("sentry_key={}", kKey)));
  EXPECT_THAT(request.body, Not(HasSubstr("s3cr3t")));
  EXPECT_THAT(request.body, Not(HasSubstr("hunter2")));

  auto [header, items] = ParseEnvelope(request.body);
  EXPECT_EQ(header["event_id"], std::string(32, 'a'));
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].header["type"], "event");
  const nlohmann::json sent = nlohmann::json::parse(items[0].payload);
  EXPECT_EQ(sent["release"], "cli@1.2.3");
  EXPECT_EQ(sent["environment"], "prod");
  EXPECT_EQ(sent["level"], "error");
  EXPECT_EQ(sent["user"],
            (nlohmann::json{
                {"id", "anon-1"}, {"username", "Ann"}, {"email", "a@b"}}));
  EXPECT_EQ(sent["tags"],
            (nlohmann::json{{"command", "check"}, {"linter", "event's"}}));
  EXPECT_EQ(items[1].header["filename"], "cli.log");
  EXPECT_THAT(items[1].payload, HasSubstr("Ran command: 'x --token ****"));
  EXPECT_THAT(items[1].payload, Not(HasSubstr("abc")));
  EXPECT_EQ(items[2].header["filename"], "torvy.yaml");
  EXPECT_THAT(items[2].payload, HasSubstr("version: 0.1"));
}

TEST_F(ReporterTest, AttachmentsAreCappedAndNeverReadThroughALink) {
  const std::string line = "0123456789abcdefghijklmnopqrstuvwxyz\n";
  std::string log = "first line\n";
  while (log.size() < 2 * kMaxAttachmentBytes) log += line;
  log += "last line\n";
  std::ofstream(dir_.path() / "big.log") << log;
  std::ofstream(dir_.path() / "big.yaml") << log;
  std::ofstream(dir_.path() / "private") << "private key\n";
  std::filesystem::create_symlink(dir_.path() / "private",
                                  dir_.path() / "link.yaml");

  std::optional<std::string> tail =
      ReadAttachment({.path = dir_.path() / "big.log",
                      .filename = "big.log",
                      .keep_tail = true});
  ASSERT_TRUE(tail);
  EXPECT_LE(tail->size(), kMaxAttachmentBytes);
  EXPECT_TRUE(tail->ends_with("last line\n"));
  // Cut at a line's start, never inside one.
  EXPECT_TRUE(tail->starts_with(line));

  std::optional<std::string> head =
      ReadAttachment({.path = dir_.path() / "big.yaml", .filename = "y"});
  ASSERT_TRUE(head);
  EXPECT_EQ(head->size(), kMaxAttachmentBytes);
  EXPECT_TRUE(head->starts_with("first line\n"));

  EXPECT_FALSE(
      ReadAttachment({.path = dir_.path() / "link.yaml", .filename = "l"}));
  EXPECT_FALSE(ReadAttachment({.path = dir_.path(), .filename = "dir"}));
}

TEST_F(ReporterTest, ARefusedEventIsReportedAsNotAccepted) {
  server_.Serve("/api/1234567/envelope/", {.status = 429});
  Reporter reporter(Options());
  EXPECT_FALSE(Deliver(reporter, {{"event_id", std::string(32, 'b')}}));
  EXPECT_EQ(server_.request_count(), 1u);
}

TEST_F(ReporterTest, ClosingDoesNotWaitForAServiceThatNeverAnswers) {
  server_.Serve("/api/1234567/envelope/",
                {.status = 200, .delay = std::chrono::minutes(5)});
  ReporterOptions options = Options();
  options.request_timeout = std::chrono::milliseconds(200);
  options.drain_timeout = std::chrono::milliseconds(100);
  Reporter reporter(std::move(options));
  std::atomic<int> failed = 0;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(reporter.Capture({{"event_id", std::string(32, 'c')}},
                                 [&](bool accepted) {
                                   if (!accepted) ++failed;
                                 }));
  }
  // Returns once the request in flight times out; the rest are dropped.
  reporter.Close();
  EXPECT_EQ(failed.load(), 3);
  EXPECT_FALSE(reporter.Capture({{"event_id", std::string(32, 'd')}}));
}

TEST_F(ReporterTest, AFullQueueDropsNewEvents) {
  server_.Serve("/api/1234567/envelope/",
                {.status = 200, .delay = std::chrono::seconds(5)});
  ReporterOptions options = Options();
  options.max_queued = 2;
  options.request_timeout = std::chrono::milliseconds(100);
  options.drain_timeout = std::chrono::milliseconds(0);
  Reporter reporter(std::move(options));
  int queued = 0;
  for (int i = 0; i < 10; ++i) {
    queued += reporter.Capture({{"event_id", std::string(32, 'e')}}) ? 1 : 0;
  }
  // At most the two waiting and the one the sender has taken.
  EXPECT_GE(queued, 2);
  EXPECT_LE(queued, 3);
}

TEST(MaskEventTest, MasksEveryStringButNotTheKeys) {
  const nlohmann::json event = {
      {"message", "run --token abc"},
      {"password_hint", "plain"},
      {"values", {{{"value", "TORVY_TOKEN=xyz"}}, 7}}};
  const nlohmann::json masked = MaskEvent(event);
  EXPECT_EQ(masked["message"], "run --token ****");
  EXPECT_EQ(masked["password_hint"], "plain");
  EXPECT_EQ(masked["values"][0]["value"], "TORVY_TOKEN=****");
  EXPECT_EQ(masked["values"][1], 7);
}

}  // namespace
}  // namespace torvy::cli::error_reporting
