/*
 * Runs posted jobs on an Asio thread pool, each wrapped so that its exception ends in the log.
 */
#include "torvy/cli/lsp/proxy/handler_context.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <exception>
#include <utility>

#include "torvy/cli/lsp/log.h"

namespace torvy::cli::lsp {

BackgroundPool::BackgroundPool(size_t threads)
    : pool_(std::make_unique<boost::asio::thread_pool>(threads)) {}

// Joining first lets queued jobs finish; the thread_pool destructor alone would stop the pool and
// drop those not yet started.
BackgroundPool::~BackgroundPool() { pool_->join(); }

void BackgroundPool::Post(std::string name, std::function<void()> job) {
  boost::asio::post(*pool_, [name = std::move(name), job = std::move(job)] {
    try {
      job();
    } catch (const std::exception& e) {
      LSP_LOG(err, "{} failed: {}", name, e.what());
    } catch (...) {
      LSP_LOG(err, "{} failed with an unknown exception", name);
    }
  });
}

}  // namespace torvy::cli::lsp
