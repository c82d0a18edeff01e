// The editor's login: the proxy's login state, the device-authorisation
// logins that run in the background until the user has confirmed them in a
// browser, and the subscribers that hear of every change of the state.
// Nothing here writes to the editor's output; the "login_handler" thread
// subscribes and turns each change into "$torvy/loginUpdate".
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <thread>
#include <unordered_set>
#include <vector>

namespace torvy::cli::login {
class DeviceAuthorization;
}  // namespace torvy::cli::login

namespace torvy::cli::lsp {

class ServerContext;

// The status values of the editor's login state.
inline constexpr int32_t kLoginStateUnknown = 0;
inline constexpr int32_t kLoginStateLoggedIn = 1;
inline constexpr int32_t kLoginStateLoggedOut = 2;
inline constexpr int32_t kLoginStateError = 3;

struct LoginUserInfo {
  // The full name.
  std::string username;
  std::string email;

  bool operator==(const LoginUserInfo&) const = default;
};

struct LoginState {
  int32_t status = kLoginStateUnknown;
  // Only with kLoginStateLoggedIn.
  std::optional<LoginUserInfo> info;
  // Only with kLoginStateError.
  std::optional<std::string> error_message;

  bool operator==(const LoginState&) const = default;
};

// The params of "$torvy/loginUpdate".
nlohmann::json LoginUpdateParams(const LoginState& state);

class LoginHandler {
 public:
  using Subscriber = std::function<void(const LoginState&)>;

  inline static constexpr int kWorkers = 4;

  // The application context is reached through `context`; it must have one.
  explicit LoginHandler(std::shared_ptr<ServerContext> context);
  // Wakes the logins that wait for their next poll and ends them quietly:
  // they publish nothing.
  ~LoginHandler();
  LoginHandler(const LoginHandler&) = delete;
  LoginHandler& operator=(const LoginHandler&) = delete;

  // AddSubscriber()
  //
  // Adds `subscriber`, which the caller keeps alive until it calls the
  // returned function to remove it again. The new subscriber is not called
  // now; read state() for the current state. Subscribers run on the thread
  // that changes the state and must neither subscribe nor unsubscribe.
  [[nodiscard]] std::function<void()> AddSubscriber(Subscriber* subscriber);

  // Calls every subscriber with a copy of the current state.
  void PublishState();

  // Asks the backend who is signed in and publishes the answer.
  void RefreshState();

  // Login()
  //
  // Starts a device authorisation and returns the address the user must
  // open; the polling goes on in the background and publishes its outcome.
  // Nothing, with the error state published, when it cannot start.
  std::optional<std::string> Login();

  // Forgets the stored login and publishes the signed-out state.
  void Logout();

  LoginState state() const;

 private:
  void SetState(LoginState state);
  void RunLogin(login::DeviceAuthorization& authorization);
  void Post(std::function<void()> job);
  void WorkerLoop();

  std::shared_ptr<ServerContext> context_;
  std::atomic<bool> stop_{false};
  std::mutex subscribers_mutex_;
  std::mutex login_wait_mutex_;
  mutable std::mutex state_mutex_;
  std::condition_variable login_wait_;
  LoginState state_;
  std::unordered_set<Subscriber*> subscribers_;

  // The pool the logins run on.
  std::mutex jobs_mutex_;
  std::condition_variable jobs_ready_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
};

}  // namespace torvy::cli::lsp
