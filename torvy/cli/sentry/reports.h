// Error and message events for the error-tracking service. Reporting never
// throws into its caller: a failure is logged as a warning and the caller
// gets no reference id. Events go out through the installed transport; with
// none installed (the reporter is not started, or reporting is off) nothing
// is sent and no id comes back.
//
// Example:
//
//   } catch (const std::exception& e) {
//     auto id = TryReportException(e, fmt::format("Exception in X: {}", ...),
//                                  {{SentryTag::kCallsite, "init"}}, {});
//   }
#pragma once

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <exception>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "torvy/base/version/release.h"

namespace torvy::cli::sentry {

// Keys of event tags.
enum class SentryTag : int {
  kLinter = 0,
  kRuntime = 1,
  kSessionType = 2,
  kTrigger = 3,
  kUpstream = 4,
  kRpc = 5,
  kCallsite = 6,
};

// Keys of event contexts.
enum class SentryContext : int {
  kReport = 0,
};

using SentryTags = absl::flat_hash_map<SentryTag, std::string>;
using SentryContexts =
    absl::flat_hash_map<SentryContext,
                        absl::flat_hash_map<std::string, std::string>>;

// The wire names: "linter", "session_type", ...; empty for other values.
std::string_view SentryTagName(SentryTag tag);
std::string_view SentryContextName(SentryContext context);

// Sends one finished event (with the scope already applied); returns whether
// the service accepted it for sending.
using EventTransport = std::function<bool(const nlohmann::json& event)>;

// SetEventTransport()
//
// Installs the transport that captured events go to; an empty one stops
// reporting. The reporter's set-up installs it once it is started.
void SetEventTransport(EventTransport transport);

// BuildSentryEvent()
//
// A new event: "event_id" (32 lower-case hexadecimal digits), "timestamp",
// "platform", "message", and "tags" and "contexts" (always present).
nlohmann::json BuildSentryEvent(std::string_view message,
                                const SentryTags& tags,
                                const SentryContexts& contexts);

// CaptureSentryEvent()
//
// Applies the scope (the breadcrumbs) and hands the event to the transport.
// Returns its reference id, or nothing when no transport is installed or the
// event was not accepted.
std::optional<std::string> CaptureSentryEvent(nlohmann::json event);

// TryReportMessage()
//
// A message event for a handled but wrong situation: `message` is the
// detail, `summary` the value of its "notice" exception entry.
std::optional<std::string> TryReportMessage(std::string_view message,
                                            std::string_view summary,
                                            const SentryTags& tags,
                                            const SentryContexts& contexts);

// TryReportException()
//
// An exception event, with the stack of the calling thread's last throw;
// call it on the thread that caught `exception`.
std::optional<std::string> TryReportException(const std::exception& exception,
                                              std::string_view message,
                                              const SentryTags& tags,
                                              const SentryContexts& contexts);

namespace internal {
// The operations above for a build of the given kind: test builds send
// nothing.
std::optional<std::string> TryReportMessage(base::ReleaseType release,
                                            std::string_view message,
                                            std::string_view summary,
                                            const SentryTags& tags,
                                            const SentryContexts& contexts);
std::optional<std::string> TryReportException(base::ReleaseType release,
                                              const std::exception& exception,
                                              std::string_view message,
                                              const SentryTags& tags,
                                              const SentryContexts& contexts);
}  // namespace internal

}  // namespace torvy::cli::sentry
