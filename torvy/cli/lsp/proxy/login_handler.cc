/*
 * Keeps the login state and tells subscribers about it: changes go through SetState, which stores
 * the state and then publishes a copy. Login() starts the device authorisation on the caller's
 * thread and queues the polling, which a worker thread carries through to a final state.
 * RefreshState() and Logout() do their work on the caller's thread. The destructor raises stop_,
 * which wakes both idle workers and logins waiting for their next poll, and then joins the
 * workers.
 */
#include "torvy/cli/lsp/proxy/login_handler.h"

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/login/device_auth.h"
#include "torvy/cli/login/login.h"
#include "torvy/cli/lsp/log.h"
#include "torvy/cli/lsp/proxy/server_context.h"

namespace torvy::cli::lsp {
namespace {

using Clock = std::chrono::steady_clock;
using login::LoginStatus;

LoginState ErrorState(std::string message) {
  return {.status = kLoginStateError,
          .info = std::nullopt,
          .error_message = std::move(message)};
}

}  // namespace

// Unset parts are left out rather than sent as null, so a signed-out state is just {"status": 2}.
nlohmann::json LoginUpdateParams(const LoginState& state) {
  nlohmann::json params = {{"status", state.status}};
  if (state.info) {
    params["info"] = {{"email", state.info->email},
                      {"username", state.info->username}};
  }
  if (state.error_message) params["errorMessage"] = *state.error_message;
  return params;
}

LoginHandler::LoginHandler(std::shared_ptr<ServerContext> context)
    : context_(std::move(context)) {
  // Checked here once, because the other methods dereference app_context() without a test. It also
  // comes before the first thread starts: an exception thrown with joinable threads in workers_
  // would terminate the process.
  if (context_ == nullptr || context_->app_context() == nullptr) {
    throw std::invalid_argument(
        "the login handler needs an application context");
  }
  workers_.reserve(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    workers_.emplace_back([this] { WorkerLoop(); });
  }
}

LoginHandler::~LoginHandler() {
  {
    // Under the wait lock, so that a login between its flag test and its
    // wait cannot miss the wake-up.
    std::lock_guard lock(login_wait_mutex_);
    stop_ = true;
  }
  login_wait_.notify_all();
  {
    // Queued logins that have not begun are dropped. Taking this lock after stop_ is set also
    // means that a worker between its test and its wait cannot miss the notification below.
    std::lock_guard lock(jobs_mutex_);
    jobs_.clear();
  }
  jobs_ready_.notify_all();
  for (std::thread& worker : workers_) worker.join();
}

std::function<void()> LoginHandler::AddSubscriber(Subscriber* subscriber) {
  std::lock_guard lock(subscribers_mutex_);
  subscribers_.insert(subscriber);
  // The returned function refers to this handler, so it must be called before the handler is
  // destroyed.
  return [this, subscriber] {
    std::lock_guard lock(subscribers_mutex_);
    subscribers_.erase(subscriber);
  };
}

void LoginHandler::PublishState() {
  const LoginState copy = state();
  // Held while the subscribers run, so once an unsubscribe call has returned, its subscriber is
  // not running and will not be called again. The state lock is already free, so a subscriber may
  // call state().
  std::lock_guard lock(subscribers_mutex_);
  for (Subscriber* subscriber : subscribers_) (*subscriber)(copy);
}

LoginState LoginHandler::state() const {
  std::lock_guard lock(state_mutex_);
  return state_;
}

void LoginHandler::SetState(LoginState state) {
  {
    std::lock_guard lock(state_mutex_);
    state_ = std::move(state);
  }
  // Outside the block above because PublishState() locks state_mutex_ again through state(), and
  // the mutex is not recursive.
  PublishState();
}

void LoginHandler::RefreshState() {
  const login::LoginResult who = login::GetWhoAmi(*context_->app_context());
  switch (who.status) {
    case LoginStatus::kLoggedIn:
      // A signed-in answer without user details still counts as signed in, with an empty name and
      // email.
      SetState(
          {.status = kLoginStateLoggedIn,
           .info = LoginUserInfo{.username = who.user ? who.user->name : "",
                                 .email = who.user ? who.user->email : ""},
           .error_message = std::nullopt});
      break;
    case LoginStatus::kNotLoggedIn:
      SetState({.status = kLoginStateLoggedOut,
                .info = std::nullopt,
                .error_message = std::nullopt});
      break;
    case LoginStatus::kFailed:
      SetState(ErrorState(
          who.error.value_or("Login failed, please try again later")));
      break;
    case LoginStatus::kUnset:
    case LoginStatus::kSkipped:
      SetState(ErrorState("Login state unknown, please try again later"));
      break;
    default:
      SetState({});
      break;
  }
}

std::optional<std::string> LoginHandler::Login() {
  context::AppContext& app = *context_->app_context();
  // Tested before anything is started, so a refusal costs no request and the user is not sent to
  // confirm a login in vain.
  if (!login::TokensMayBeStored(app)) {
    SetState(ErrorState(login::UntrustedAddressText(app.GetApiAddress())));
    return std::nullopt;
  }
  std::optional<login::DeviceAuthorization> started =
      login::DeviceAuthorization::Start(app);
  if (!started) {
    SetState(ErrorState(
        "Failed to initiate device authentication, try again later"));
    return std::nullopt;
  }
  // Read before the next statement moves the authorisation out of `started`.
  std::string address = started->verification_uri();
  // std::function needs a copyable callable, hence the shared_ptr. The job's copy keeps the
  // authorisation alive after this method returns.
  auto authorization =
      std::make_shared<login::DeviceAuthorization>(std::move(*started));
  Post([this, authorization] { RunLogin(*authorization); });
  return address;
}

// Occupies one worker from the first wait to the final state. With kWorkers at 4, a fifth login
// stays queued until one of the others ends.
void LoginHandler::RunLogin(login::DeviceAuthorization& authorization) {
  const login::PollResult polled =
      authorization.Poll([this](Clock::time_point until) {
        std::unique_lock lock(login_wait_mutex_);
        // Sleeps until the next poll is due or the handler stops; the predicate absorbs spurious
        // wake-ups. Returning false tells Poll() to give up, and the kStopped case then publishes
        // nothing.
        login_wait_.wait_until(lock, until, [this] { return stop_.load(); });
        return !stop_.load();
      });
  switch (polled.outcome) {
    case login::PollOutcome::kStopped:
      return;
    case login::PollOutcome::kExpired:
      SetState(ErrorState(login::kLoginTimedOut));
      return;
    case login::PollOutcome::kUnreachable:
      SetState(ErrorState(
          "Failed to connect to authorization service, contact us for help "
          "at " +
          clients::CommunityUrl()));
      return;
    case login::PollOutcome::kDenied:
      SetState(ErrorState(
          "Access Denied. Please try again later or contact us for help at " +
          clients::CommunityUrl()));
      return;
    case login::PollOutcome::kConfirmed:
      break;
  }
  const login::StoredLogin stored = login::StoreConfirmedLogin(
      *context_->app_context(), polled.access_token, polled.refresh_token);
  if (stored.result.status != LoginStatus::kLoggedIn) {
    // The tokens are stored, but nobody could be named: the editor is told
    // it failed rather than left waiting.
    LSP_LOG(err, "Login completed but the user lookup failed: {}",
            stored.result.error.value_or(""));
    SetState(ErrorState("Login failed, please try again later"));
    return;
  }
  SetState({.status = kLoginStateLoggedIn,
            .info = LoginUserInfo{.username = stored.result.user->name,
                                  .email = stored.result.user->email},
            .error_message = std::nullopt});
}

void LoginHandler::Logout() {
  context::AppContext& app = *context_->app_context();
  std::ignore = app.GetUserConfig();
  // Clears the user alone; the other fields of the user config stay. The state is published after
  // the save, so an exception from saving leaves the old state standing.
  app.UpdateUserConfig(
      [](config::proto::v1::UserConfig& config) { config.clear_torvy_user(); });
  app.SaveUserConfig();
  SetState({.status = kLoginStateLoggedOut,
            .info = std::nullopt,
            .error_message = std::nullopt});
}

void LoginHandler::Post(std::function<void()> job) {
  {
    std::lock_guard lock(jobs_mutex_);
    jobs_.push_back(std::move(job));
  }
  jobs_ready_.notify_one();
}

void LoginHandler::WorkerLoop() {
  while (true) {
    std::function<void()> job;
    {
      std::unique_lock lock(jobs_mutex_);
      jobs_ready_.wait(lock, [this] { return stop_ || !jobs_.empty(); });
      // Stopping wins over jobs still in the queue.
      if (stop_) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    // The job runs without jobs_mutex_, so a login that polls for minutes does not block Post() or
    // the other workers.
    try {
      job();
    } catch (const std::exception& e) {
      // A login that broke must not end the editor's connection.
      LSP_LOG(err, "Login failed: {}", e.what());
      SetState(ErrorState("Login failed, please try again later"));
    }
  }
}

}  // namespace torvy::cli::lsp
