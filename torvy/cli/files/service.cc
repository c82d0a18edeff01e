#include "torvy/cli/files/service.h"

#include <algorithm>
#include <chrono>

namespace torvy::cli::files {
namespace {

void Erase(std::vector<std::string>& paths, const std::string& path) {
  paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

void AddOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    paths.push_back(path);
  }
}

}  // namespace

void Service::Pending::Merge(const std::vector<std::string>& modified_paths,
                             const std::vector<std::string>& deleted_paths,
                             bool config_flag) {
  // The later report of a path wins: re-created files are modified,
  // modified-then-removed ones are deleted.
  for (const std::string& path : modified_paths) {
    Erase(deleted, path);
    AddOnce(modified, path);
  }
  for (const std::string& path : deleted_paths) {
    Erase(modified, path);
    AddOnce(deleted, path);
  }
  config_updated = config_updated || config_flag;
}

Service::~Service() { BeginStopping(); }

void Service::BeginStopping() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
}

void Service::OnChanged(const std::vector<std::string>& modified,
                        const std::vector<std::string>& deleted,
                        bool config_updated) {
  {
    std::lock_guard lock(mutex_);
    if (streams_.empty()) {
      unclaimed_.Merge(modified, deleted, config_updated);
    }
    for (Pending* pending : streams_) {
      pending->Merge(modified, deleted, config_updated);
    }
  }
  changed_.notify_all();
}

grpc::Status Service::WatchFiles(
    grpc::ServerContext* context, const proto::v1::WatchFilesRequest*,
    grpc::ServerWriter<proto::v1::WatchFilesResponse>* writer) {
  Pending pending;
  std::unique_lock lock(mutex_);
  if (streams_.empty()) std::swap(pending, unclaimed_);
  auto self = streams_.insert(streams_.end(), &pending);
  while (true) {
    // Wakes at least every second to notice a cancelled call.
    changed_.wait_for(lock, std::chrono::seconds(1),
                      [&] { return stopping_ || !pending.empty(); });
    if (stopping_ || context->IsCancelled()) break;
    if (pending.empty()) continue;
    proto::v1::WatchFilesResponse response;
    for (std::string& path : pending.modified) {
      response.add_modified(std::move(path));
    }
    for (std::string& path : pending.deleted) {
      response.add_deleted(std::move(path));
    }
    response.set_config_updated(pending.config_updated);
    pending = Pending();
    // Written without the lock: a slow client must not hold up reports.
    lock.unlock();
    const bool written = writer->Write(response);
    lock.lock();
    if (!written) break;
  }
  streams_.erase(self);
  return grpc::Status::OK;
}

}  // namespace torvy::cli::files
