// The record of one debugging session, shared by the server's sources
// only.
#pragma once

#include <boost/asio/steady_timer.hpp>
#include <memory>

#include "torvy/base/pty/pty.h"
#include "torvy/base/socketio/client.h"
#include "torvy/cli/ci_debugger/ci_debugger_server.h"
#include "torvy/cli/clients/ci_debugger.h"
#include "torvy/cli/context/app_context.h"

namespace torvy::cli::ci_debugger {

struct CiDebuggerServer::Session {
  explicit Session(context::AppContext& context)
      : relay(std::make_unique<clients::CiDebugger>(socket, context,
                                                    context.color)) {}

  // Quiet first: no network callback and no terminal work runs any more
  // once the connection is closed and the terminal's loop stopped, so the
  // timer can go before the relay client and its terminal.
  ~Session() {
    Quiet();
    timer.reset();
    relay.reset();
  }

  void Quiet() {
    socket.SyncClose();
    if (std::shared_ptr<base::Pty> pty = relay->pty()) pty->Kill();
  }

  base::socketio::Client socket;
  std::unique_ptr<clients::CiDebugger> relay;
  // Used only on the terminal's executor.
  std::unique_ptr<boost::asio::steady_timer> timer;
};

}  // namespace torvy::cli::ci_debugger
