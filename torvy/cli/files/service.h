// The file service: streams changes of the repository's files to editors.
// Included only where the services are registered.
#pragma once

#include <condition_variable>
#include <list>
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
  ~Service() override;

  grpc::Status WatchFiles(
      grpc::ServerContext* context, const proto::v1::WatchFilesRequest* request,
      grpc::ServerWriter<proto::v1::WatchFilesResponse>* writer) override;

  // Merges the report into what each open stream has not sent yet (or, with
  // no stream open, into what the next stream sends first).
  void OnChanged(const std::vector<std::string>& modified,
                 const std::vector<std::string>& deleted,
                 bool config_updated) override;

  // Ends open streams so that a server shutdown never waits on them.
  void BeginStopping();

  // The changes one stream has not sent yet.
  struct Pending {
    std::vector<std::string> modified;
    std::vector<std::string> deleted;
    bool config_updated = false;

    void Merge(const std::vector<std::string>& modified_paths,
               const std::vector<std::string>& deleted_paths,
               bool config_flag);
    bool empty() const { return modified.empty() && deleted.empty(); }
  };

 private:
  bool stopping_ = false;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::list<Pending*> streams_;
  Pending unclaimed_;
};

}  // namespace torvy::cli::files
