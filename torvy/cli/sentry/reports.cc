/*
 * Builds error events as JSON and hands them to a replaceable transport. The public TryReport
 * functions find out the kind of build and pass it to their namesakes in internal, which stop for
 * test builds, build the event, add an exception entry and call CaptureSentryEvent(). That step
 * attaches the global breadcrumbs and sends. The transport is the shared state here, guarded by a
 * mutex and held by shared pointer. Failures derived from std::exception end as a logged warning
 * and an empty result.
 */
#include "torvy/cli/sentry/reports.h"

#include <cxxabi.h>
#include <fmt/chrono.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <utility>

#include "torvy/base/backtrace.h"
#include "torvy/base/random_string.h"
#include "torvy/cli/sentry/breadcrumbs.h"

namespace torvy::cli::sentry {
namespace {

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Guards the pointer below, not the call through it: a sender copies the pointer under the lock
// and sends after releasing it.
std::mutex transport_mutex;
std::shared_ptr<const EventTransport> transport;

// The returned copy shares ownership, so the function stays alive for its sender even if
// SetEventTransport() replaces it meanwhile.
std::shared_ptr<const EventTransport> CurrentTransport() {
  std::lock_guard lock(transport_mutex);
  return transport;
}

// typeid on a reference to a polymorphic class gives the dynamic type, so a std::out_of_range
// caught as std::exception is still named std::out_of_range. If demangling fails, the raw name is
// used.
std::string DemangledTypeName(const std::exception& exception) {
  const char* raw = typeid(exception).name();
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence the std::free deleter.
  std::unique_ptr<char, decltype(&std::free)> demangled(
      abi::__cxa_demangle(raw, nullptr, nullptr, &status), &std::free);
  return status == 0 && demangled ? std::string(demangled.get())
                                  : std::string(raw);
}

nlohmann::json LastThrowFrames() {
  // A copy: the record is overwritten by the thread's next throw.
  const base::Backtrace trace = base::LastThrowBacktrace();
  nlohmann::json frames = nlohmann::json::array();
  // Walks the stored frames backwards: a depth of 3 emits indexes 2, 1, 0. Counting i down to 1
  // and reading i - 1 keeps the unsigned index from wrapping, and a depth of zero gives an empty
  // array.
  for (uint64_t i = trace.depth; i > 0; --i) {
    frames.push_back({{"instruction_addr",
                       fmt::format("0x{:x}", reinterpret_cast<uintptr_t>(
                                                 trace.frames[i - 1]))}});
  }
  return frames;
}

// A build with a malformed version reports nothing rather than throwing.
std::optional<base::ReleaseType> TryGetReleaseType() {
  try {
    return base::GetReleaseType();
  } catch (const std::exception& e) {
    spdlog::warn("Not reporting to Sentry: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

std::string_view SentryTagName(SentryTag tag) {
  // Without a default label, a compiler's switch warning can point out a new enumerator that has
  // no name here.
  switch (tag) {
    case SentryTag::kLinter:
      return "linter";
    case SentryTag::kRuntime:
      return "runtime";
    case SentryTag::kSessionType:
      return "session_type";
    case SentryTag::kTrigger:
      return "trigger";
    case SentryTag::kUpstream:
      return "upstream";
    case SentryTag::kRpc:
      return "rpc";
    case SentryTag::kCallsite:
      return "callsite";
  }
  return {};
}

std::string_view SentryContextName(SentryContext context) {
  return context == SentryContext::kReport ? "report" : "";
}

void SetEventTransport(EventTransport new_transport) {
  std::shared_ptr<const EventTransport> held;
  // An empty function is stored as a null pointer, which CaptureSentryEvent() takes as reporting
  // being off. The allocation is done before the lock is taken.
  if (new_transport) {
    held = std::make_shared<const EventTransport>(std::move(new_transport));
  }
  std::lock_guard lock(transport_mutex);
  transport = std::move(held);
}

nlohmann::json BuildSentryEvent(std::string_view message,
                                const SentryTags& tags,
                                const SentryContexts& contexts) {
  nlohmann::json event = nlohmann::json::object();
  // CaptureSentryEvent() refuses an id that is not 32 characters long, so the two lengths must
  // change together.
  event["event_id"] = base::RandomString(kHexDigits, 32);
  event["timestamp"] =
      fmt::format("{:%Y-%m-%dT%H:%M:%SZ}",
                  std::chrono::time_point_cast<std::chrono::seconds>(
                      std::chrono::system_clock::now()));
  event["platform"] = "native";
  event["message"] = std::string(message);
  // Created even when there are no tags, so the event then holds {} and not null. The contexts
  // below follow the same rule.
  nlohmann::json tag_object = nlohmann::json::object();
  for (const auto& [tag, value] : tags) {
    tag_object[std::string(SentryTagName(tag))] = value;
  }
  event["tags"] = std::move(tag_object);
  nlohmann::json context_object = nlohmann::json::object();
  for (const auto& [context, values] : contexts) {
    nlohmann::json inner = nlohmann::json::object();
    for (const auto& [key, value] : values) {
      inner[key] = value;
    }
    context_object[std::string(SentryContextName(context))] = std::move(inner);
  }
  event["contexts"] = std::move(context_object);
  return event;
}

std::optional<std::string> CaptureSentryEvent(nlohmann::json event) {
  std::shared_ptr<const EventTransport> send = CurrentTransport();
  if (!send) {
    return std::nullopt;
  }
  // The snapshot is complete before the transport runs, so a transport that itself adds
  // breadcrumbs does not wait on a lock held here.
  event["breadcrumbs"] = nlohmann::json{
      {"values", BreadcrumbsToJson(GlobalBreadcrumbs().Snapshot())}};
  std::string id = event.value("event_id", "");
  // The tests run from left to right, so an event with an unusable id never reaches the transport.
  // A transport that returns false also leaves the caller without an id.
  if (id.size() != 32 || id == std::string(32, '0') || !(*send)(event)) {
    return std::nullopt;
  }
  return id;
}

namespace internal {

std::optional<std::string> TryReportMessage(base::ReleaseType release,
                                            std::string_view message,
                                            std::string_view summary,
                                            const SentryTags& tags,
                                            const SentryContexts& contexts) {
  if (release == base::ReleaseType::kTest) {
    return std::nullopt;
  }
  // Covers the transport call as well as the building, so a std::exception thrown while sending
  // also ends as a warning.
  try {
    nlohmann::json event = BuildSentryEvent(message, tags, contexts);
    // Indexing a missing key creates it, so "exception" becomes an object here without being set
    // up first.
    event["exception"]["values"] = nlohmann::json::array(
        {{{"type", "notice"}, {"value", std::string(summary)}}});
    return CaptureSentryEvent(std::move(event));
  } catch (const std::exception& e) {
    spdlog::warn(
        "Failed to report to Sentry because:\n{}\n\nThe message we failed to "
        "report was:\n{}\n",
        e.what(), message);
    return std::nullopt;
  }
}

std::optional<std::string> TryReportException(base::ReleaseType release,
                                              const std::exception& exception,
                                              std::string_view message,
                                              const SentryTags& tags,
                                              const SentryContexts& contexts) {
  if (release == base::ReleaseType::kTest) {
    return std::nullopt;
  }
  try {
    nlohmann::json entry = {{"type", DemangledTypeName(exception)},
                            {"value", exception.what()}};
    // Read before the event is built, because another throw on this thread, even one that is
    // caught, would replace the recorded stack.
    entry["stacktrace"] = {{"frames", LastThrowFrames()}};
    entry["thread_id"] = std::to_string(gettid());
    nlohmann::json event = BuildSentryEvent(message, tags, contexts);
    // The explicit array() keeps the single entry inside a list of one.
    event["exception"]["values"] = nlohmann::json::array({std::move(entry)});
    return CaptureSentryEvent(std::move(event));
  } catch (const std::exception& e) {
    spdlog::warn(
        "Failed to report an exception to Sentry because:\n{}\n\nThe "
        "exception we failed to report was:\n{}\n",
        e.what(), exception.what());
    return std::nullopt;
  }
}

}  // namespace internal

std::optional<std::string> TryReportMessage(std::string_view message,
                                            std::string_view summary,
                                            const SentryTags& tags,
                                            const SentryContexts& contexts) {
  std::optional<base::ReleaseType> release = TryGetReleaseType();
  if (!release) {
    return std::nullopt;
  }
  return internal::TryReportMessage(*release, message, summary, tags, contexts);
}

std::optional<std::string> TryReportException(const std::exception& exception,
                                              std::string_view message,
                                              const SentryTags& tags,
                                              const SentryContexts& contexts) {
  // A throw inside this call would replace the recorded stack, but it also yields no release, so
  // the function returns before the frames are read.
  std::optional<base::ReleaseType> release = TryGetReleaseType();
  if (!release) {
    return std::nullopt;
  }
  return internal::TryReportException(*release, exception, message, tags,
                                      contexts);
}

}  // namespace torvy::cli::sentry
