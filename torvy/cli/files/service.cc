#include "torvy/cli/files/service.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace torvy::cli::files {
namespace {

// How often a waiting stream looks at its call's cancellation.
constexpr auto kWakeUp = std::chrono::seconds(1);

void AddOnce(std::vector<std::string>& paths, const std::string& path) {
  if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
    paths.push_back(path);
  }
}

void Drop(std::vector<std::string>& paths, const std::string& path) {
  paths.erase(std::remove(paths.begin(), paths.end(), path), paths.end());
}

}  // namespace

Service::~Service() {
  std::unique_lock<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
  // The streams point into their own calls' frames.
  changed_.wait(lock, [this] { return streams_.empty(); });
}

void Service::Stop() {
  std::lock_guard<std::mutex> lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void Service::OnChanged(const std::vector<std::string>& modified,
                        const std::vector<std::string>& deleted,
                        bool config_changed) {
  if (modified.empty() && deleted.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  for (Pending* pending : streams_) {
    // The latest state of a path wins: a file deleted after a change is
    // reported deleted, one written again after a deletion modified.
    for (const std::string& path : modified) {
      Drop(pending->deleted, path);
      AddOnce(pending->modified, path);
    }
    for (const std::string& path : deleted) {
      Drop(pending->modified, path);
      AddOnce(pending->deleted, path);
    }
    pending->config_updated = pending->config_updated || config_changed;
  }
  changed_.notify_all();
}

grpc::Status Service::WatchFiles(
    grpc::ServerContext* context, const proto::v1::WatchFilesRequest*,
    grpc::ServerWriter<proto::v1::WatchFilesResponse>* writer) {
  Pending pending;
  std::unique_lock<std::mutex> lock(mutex_);
  streams_.push_back(&pending);
  const auto leave = [&] {
    streams_.erase(std::find(streams_.begin(), streams_.end(), &pending));
    changed_.notify_all();
  };
  while (true) {
    changed_.wait_for(lock, kWakeUp, [&] {
      return stopping_ || !pending.modified.empty() || !pending.deleted.empty();
    });
    if (stopping_ || context->IsCancelled()) break;
    if (pending.modified.empty() && pending.deleted.empty()) continue;
    proto::v1::WatchFilesResponse response;
    for (std::string& path : pending.modified) {
      response.add_modified(std::move(path));
    }
    for (std::string& path : pending.deleted) {
      response.add_deleted(std::move(path));
    }
    response.set_config_updated(pending.config_updated);
    pending = Pending();
    // A slow client must not hold up the monitor or the other streams.
    lock.unlock();
    const bool written = writer->Write(response);
    lock.lock();
    if (!written) break;
  }
  leave();
  return grpc::Status::OK;
}

}  // namespace torvy::cli::files
