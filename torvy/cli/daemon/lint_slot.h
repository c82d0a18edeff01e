// The lint service's place in the daemon. The daemon builds the lint
// service through a factory its command hands it, so the daemon does not
// depend on the lint engine, and tests can stand in a service of their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

namespace grpc {
class Service;
}  // namespace grpc

namespace torvy::base {
class FileWatcher;
}  // namespace torvy::base

namespace torvy::cli::context {
class AppContext;
}  // namespace torvy::cli::context

namespace torvy::cli::daemon {

// What the daemon needs of its lint service.
class LintSlot {
 public:
  virtual ~LintSlot() = default;
  // The service to register.
  virtual grpc::Service& service() = 0;
  // The open sessions that still count as activity: called within
  // `idle_timeout`; the idle shutdown waits while there are any.
  virtual size_t ActiveSessions(
      std::chrono::steady_clock::duration idle_timeout) = 0;
};

// What the daemon gives its lint service.
struct LintSlotArgs {
  context::AppContext& context;
  // Whether the daemon runs its file monitor.
  bool has_monitor;
  // Marks activity, so that the daemon does not stop for idleness.
  std::function<void()> keep_alive;
  // Receive the repository's file changes, in this order.
  std::vector<std::shared_ptr<base::FileWatcher>> watchers;
};

// Builds the lint service; empty when the program has none.
using LintSlotFactory =
    std::function<std::unique_ptr<LintSlot>(const LintSlotArgs& args)>;

// MakeLintSlot()
//
// The program's lint service (torvy.cli.lint.proto.v1.LintService).
std::unique_ptr<LintSlot> MakeLintSlot(const LintSlotArgs& args);

}  // namespace torvy::cli::daemon
