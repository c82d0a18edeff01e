// The error-tracking client: it applies the reporter's scope (user, tags,
// release, environment) to each captured event, queues it, and posts it from
// one background thread as an envelope to the project's ingestion address,
// with the scope's attachments. Nothing here ever blocks the caller on the
// network, and closing waits a bounded time for what is still queued.
//
// Example:
//
//   Reporter reporter({.dsn = *ParseDsn(dsn), .release = "cli@1.2.3"});
//   reporter.SetTag("command", "check");
//   reporter.Capture(event);
//   reporter.Close();  // also done by the destructor
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "torvy/cli/error_reporting/dsn.h"

namespace torvy::cli::error_reporting {

// A file that goes with every event, read when the event is sent.
struct Attachment {
  std::filesystem::path path;
  // The name the service shows.
  std::string filename;
  // Log files are most useful at their end; other files at their start.
  bool keep_tail = false;
};

// Attachments larger than this are cut to this size.
inline constexpr size_t kMaxAttachmentBytes = 256 * 1024;

struct ReporterOptions {
  Dsn dsn;
  std::string release;
  std::string environment;
  std::vector<Attachment> attachments = {};
  // Bounds one whole request, connection included.
  std::chrono::milliseconds request_timeout{2000};
  // How long Close() lets queued events go out before dropping them.
  std::chrono::milliseconds drain_timeout{2000};
  // Events beyond this wait nowhere: they are dropped.
  size_t max_queued = 64;
};

// Called on the sender thread with whether the service accepted the event.
using DeliveryCallback = std::function<void(bool accepted)>;

class Reporter {
 public:
  explicit Reporter(ReporterOptions options);
  // Close()s.
  ~Reporter();
  Reporter(const Reporter&) = delete;
  Reporter& operator=(const Reporter&) = delete;

  // Capture()
  //
  // Applies the scope to `event` and queues it; false when the reporter is
  // closed or the queue is full. `done` runs once the send is over.
  bool Capture(nlohmann::json event, DeliveryCallback done = {});

  // Replaces the scope's user object.
  void SetUser(nlohmann::json user);
  // Sets one tag of the scope; an event's own tag of that name wins.
  void SetTag(std::string key, std::string value);

  // Close()
  //
  // Stops taking events, lets the queued ones go out for at most the drain
  // time plus one request's time, and joins the sender. Idempotent.
  void Close();

  const ReporterOptions& options() const { return options_; }

 private:
  struct Item {
    nlohmann::json event;
    DeliveryCallback done;
  };

  void SendLoop();
  bool Send(const nlohmann::json& event);

  const ReporterOptions options_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Item> queue_;
  nlohmann::json user_ = nlohmann::json::object();
  std::map<std::string, std::string> tags_;
  bool closing_ = false;
  std::chrono::steady_clock::time_point drain_deadline_;
  std::thread sender_;
};

// BuildEnvelope()
//
// The envelope body of one event and its attachments, as
// "application/x-sentry-envelope": a header line, then per item a header
// line and its payload, each followed by a newline.
std::string BuildEnvelope(
    const nlohmann::json& event, const Dsn& dsn,
    const std::vector<std::pair<std::string, std::string>>& attachments);

// MaskEvent()
//
// `event` with every string in it, keys aside, passed through the log
// masking of secrets and of the environment's secret values and
// token-shaped words (MaskReportText).
nlohmann::json MaskEvent(nlohmann::json event);

// ReadAttachment()
//
// The masked contents of `attachment`, cut to kMaxAttachmentBytes; nothing
// unless it is a regular file reached without a symbolic link at its end.
std::optional<std::string> ReadAttachment(const Attachment& attachment);

}  // namespace torvy::cli::error_reporting
