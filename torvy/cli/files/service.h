// The daemon's file service: the repository's changes, as the file monitor
// reports them, streamed to editors.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "torvy/base/files/file_watcher.h"
#include "torvy/cli/files/proto/v1/service.grpc.pb.h"

namespace torvy::cli::files {

class Service final : public proto::v1::FileService::Service,
                      public base::FileWatcher {
 public:
  Service() = default;
  // Ends the open streams and waits until they are gone.
  ~Service() override;

  // Streams every change report from the call's start until the client
  // cancels, a write fails or the service stops; always OK.
  grpc::Status WatchFiles(
      grpc::ServerContext* context, const proto::v1::WatchFilesRequest* request,
      grpc::ServerWriter<proto::v1::WatchFilesResponse>* writer) override;

  // Every open stream receives the report: reports that arrive before a
  // stream takes them are merged (paths in order, each once; the
  // configuration flag of any of them). A report without paths sends
  // nothing.
  void OnChanged(const std::vector<std::string>& modified,
                 const std::vector<std::string>& deleted,
                 bool config_changed) override;

  // Ends the open streams within about a second; the daemon is stopping.
  void Stop();

 private:
  // What one open stream has not sent yet.
  struct Pending {
    std::vector<std::string> modified;
    std::vector<std::string> deleted;
    bool config_updated = false;
  };

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  std::vector<Pending*> streams_;
};

}  // namespace torvy::cli::files
