// What the request worker hands to every request and notification handler
// of one editor connection: the shared server context and language-server
// state, and a small pool that runs slow daemon queries off the worker.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace boost::asio {
class thread_pool;
}  // namespace boost::asio

namespace torvy::cli::lsp {

class LanguageServerState;
class LoginHandler;
class ServerContext;

// A fixed set of threads for jobs posted by the request worker. A job that
// throws is logged and dropped: one failed query must not end the process.
// The destructor waits for the jobs already posted.
class BackgroundPool {
 public:
  explicit BackgroundPool(size_t threads);
  ~BackgroundPool();
  BackgroundPool(const BackgroundPool&) = delete;
  BackgroundPool& operator=(const BackgroundPool&) = delete;

  // Runs `job` on a pool thread; `name` goes into the log of a failure.
  void Post(std::string name, std::function<void()> job);

 private:
  std::unique_ptr<boost::asio::thread_pool> pool_;
};

// The number of threads of the request worker's pool.
inline constexpr size_t kRequestWorkerPoolSize = 2;

struct HandlerContext {
  std::shared_ptr<ServerContext> server;
  std::shared_ptr<LanguageServerState> state;
  BackgroundPool& pool;
  // Asks the login handler to announce the current login state again;
  // unset where no login handler runs.
  std::function<void()> refresh_login_state;
  // Serves "$torvy/login" and "$torvy/logout"; null where no login handler
  // runs, and those methods are then unknown.
  LoginHandler* login = nullptr;
};

}  // namespace torvy::cli::lsp
