/*
 * Puts the lint gRPC service behind the LintSlot interface, so that a caller holding only the slot
 * can reach the service and ask how many sessions are active.
 */
#include "torvy/cli/daemon/lint_slot.h"

#include "torvy/cli/lint/service/service.h"
#include "torvy/cli/lint/upload/upload_target.h"

namespace torvy::cli::daemon {
namespace {

class LintServiceSlot final : public LintSlot {
 public:
  explicit LintServiceSlot(const LintSlotArgs& args)
      : service_(args.context, args.has_monitor, args.keep_alive,
                 args.watchers) {
    // Sessions asked to upload find their repository at the backend.
    lint::InstallCheckRunUpload();
  }

  // The slot keeps ownership, so the reference is valid only while the slot lives.
  grpc::Service& service() override { return *service_.grpc_service(); }
  size_t ActiveSessions(
      std::chrono::steady_clock::duration idle_timeout) override {
    return service_.ActiveSessionCount(idle_timeout);
  }

 private:
  lint::Service service_;
};

}  // namespace

std::unique_ptr<LintSlot> MakeLintSlot(const LintSlotArgs& args) {
  return std::make_unique<LintServiceSlot>(args);
}

}  // namespace torvy::cli::daemon
