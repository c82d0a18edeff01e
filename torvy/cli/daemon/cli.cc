/*
 * Registers the `daemon` command with its subcommands and carries out status, shutdown and the
 * memory snapshot; launching and starting are passed on to Run() and ConnectToDaemon(). Status and
 * shutdown take a held lock on the server lock file as the sign of a live daemon, and only status
 * goes on to ask whether it answers. The callbacks keep references to the arguments of SetupCli(),
 * so those objects must live until the command line has been parsed and the callbacks have run.
 */
#include "torvy/cli/daemon/cli.h"

#include <fcntl.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/console/console.h"
#include "torvy/base/files/file.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/daemon/run.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/launch.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/process/pid.h"
#include "torvy/cli/process/proto/v1/service.grpc.pb.h"
#include "torvy/cli/process/service.h"

namespace torvy::cli::daemon {
namespace {

namespace fs = std::filesystem;

// sockaddr_un's limit, as the daemon counts it.
constexpr size_t kMaxAddressLength = 104;

// A context has no paths when the run found no repository or its working area was refused; this
// turns that into an exception instead of a null dereference. `what` completes the sentence, as in
// "No paths set when getting status". The result refers into the context and must not outlive its
// paths.
const config::Paths& PathsOrThrow(context::AppContext& context,
                                  const char* what) {
  if (!context.paths) {
    throw std::runtime_error(fmt::format("No paths set when {}", what));
  }
  return *context.paths;
}

// Goes through the states in order: no lock file, lock free, no usable address yet, no answer,
// running. Only the last gives exit code 0, so scripts can test for a daemon that answers.
void PrintDaemonStatus(context::AppContext& context, int& exit_code) {
  const config::Paths& paths = PathsOrThrow(context, "getting status");
  std::FILE* out = context.out.stream();
  struct stat st;
  // Checked before the open below, which would create the file: asking for the status must not
  // leave a lock file where no daemon ever ran.
  if (::stat(paths.server_lock_file.c_str(), &st) != 0) {
    base::PrintError(out, context.color, "Daemon stopped");
    exit_code = 1;
    return;
  }
  base::File lock_file =
      base::File::OpenPrivate(paths.server_lock_file, O_WRONLY | O_CREAT, "wb");
  base::FileLock lock(lock_file);
  // Getting the lock proves that no daemon holds it. It is given back at once, so that a daemon
  // starting now is not kept out.
  if (lock.try_lock()) {
    lock.unlock();
    base::PrintError(out, context.color, "Daemon stopped");
    exit_code = 1;
    return;
  }
  const std::string tcp_address = config::GetTCPAddressForClient(paths);
  std::string address = tcp_address;
  if (address.empty()) address = config::GetUnixAddressForClient(paths);
  // The lock is held but there is no address to connect to, which is reported as a daemon still
  // starting. An address of 103 characters passes, one of 104 does not.
  if (address.empty() || address.size() >= kMaxAddressLength) {
    base::PrintError(out, context.color, "Daemon launching");
    exit_code = 1;
    return;
  }
  const fs::path pid_path = fs::exists(paths.server_pid_file)
                                ? paths.server_pid_file
                                : paths.server_lock_file;
  base::File pid_file = base::File::Open(pid_path, O_RDONLY, "rb");
  const std::optional<int> pid = process::ReadPid(pid_file);
  // Without a readable pid the path of the file is shown in its place, so the message still gives
  // a place to look.
  const std::string shown_pid = pid ? std::to_string(*pid) : pid_path.string();
  // A daemon that holds its lock may still be stopped or hung: it is asked.
  try {
    std::shared_ptr<grpc::Channel> channel =
        process::DaemonChannel(paths, /*wait_for_connection=*/false);
    process::QueryDaemonStatus(*channel);
  } catch (const process::DaemonNotAnswering& e) {
    // This handler must stay ahead of the general one, since the first that matches is taken and
    // the advice to shut down would be lost.
    base::PrintError(out, context.color,
                     "Daemon not answering (pid: {}): {}; `torvy daemon "
                     "shutdown` stops it",
                     shown_pid, e.what());
    exit_code = 1;
    return;
  } catch (const std::exception& e) {
    base::PrintError(out, context.color, "Daemon not answering (pid: {}): {}",
                     shown_pid, e.what());
    exit_code = 1;
    return;
  }
  // "localhost:<port>"
  const std::string port = tcp_address.substr(tcp_address.rfind(':') + 1);
  if (port.empty()) {
    base::PrintSuccess(out, context.color, "Daemon running (pid: {})",
                       shown_pid);
  } else {
    base::PrintSuccess(out, context.color, "Daemon running (pid: {}, port: {})",
                       shown_pid, port);
  }
  exit_code = 0;
}

void StopDaemon(context::AppContext& context, int& exit_code) {
  const config::Paths& paths =
      PathsOrThrow(context, "shutting down the daemon");
  // Stopping a daemon that is not running counts as success too.
  exit_code = 0;
  bool running = false;
  {
    // The inner block closes the lock file before Shutdown() is called, so this process does not
    // hold it open while the daemon ends. A missing file is created here, and its free lock then
    // reads as "not running".
    base::File lock_file = base::File::OpenPrivate(paths.server_lock_file,
                                                   O_WRONLY | O_CREAT, "wb");
    base::FileLock lock(lock_file);
    running = !lock.try_lock();
    if (!running) lock.unlock();
  }
  if (!running) {
    base::PrintSuccess(context.out.stream(), context.color,
                       "Daemon not running");
    return;
  }
  process::Shutdown(paths);
  // A daemon that had to be killed left its tools' helpers running.
  EndLeftOverGroups(paths);
  base::PrintSuccess(context.out.stream(), context.color, "Daemon stopped");
}

void DumpMemorySnapshot(context::AppContext& context, int& exit_code,
                        const std::string& path) {
  const config::Paths& paths =
      PathsOrThrow(context, "dumping a memory snapshot");
  // The daemon has a working directory of its own, so it needs the full path. From /home/u, "snap"
  // becomes "/home/u/snap", while an absolute argument replaces the current directory altogether.
  const fs::path target = fs::current_path() / path;
  // Never starts a daemon: the snapshot of a fresh process would say nothing about the one the
  // user is asking about.
  process::DaemonConnection daemon = process::ConnectToDaemon(
      context,
      process::Options{.monitor = std::nullopt, .allow_daemon_start = false});
  auto stub = process::proto::v1::ProcessService::NewStub(daemon.channel);
  grpc::ClientContext call;
  process::proto::v1::DumpMemorySnapshotRequest request;
  request.set_path(target.string());
  process::proto::v1::DumpMemorySnapshotResponse response;
  // A failed call throws here, before any file is moved.
  base::ExpectOkOrThrow(stub->DumpMemorySnapshot(&call, request, &response),
                        /*cancelled_on_purpose=*/false);
  // The daemon writes only inside its own directory; the user's file is
  // made here, by the user's own command.
  const fs::path written = process::SnapshotDir(paths) / target.filename();
  std::error_code error;
  fs::rename(written, target, error);
  // A rename cannot cross file systems, so the file is copied and the daemon's copy removed.
  // Overwriting keeps the result the same as a rename, which also replaces an existing file.
  if (error == std::errc::cross_device_link) {
    fs::copy_file(written, target, fs::copy_options::overwrite_existing);
    fs::remove(written);
  } else if (error) {
    throw fs::filesystem_error("rename", written, target, error);
  }
  base::PrintSuccess(context.out.stream(), context.color,
                     "Successfully dumped memory snapshot to {}", path);
  exit_code = 0;
}

}  // namespace

void SetupCli(context::AppContext& context, CLI::App& root_app, int& exit_code,
              process::Options& options, const LintSlotFactory& lint_factory) {
  base::CliCommand root(root_app);
  base::CliCommand daemon = root.add_subcommand("daemon", "daemon management");
  base::ApplyCliVisibility(daemon, base::CliVisibility::kExtended);
  daemon->callback([daemon, &context, &exit_code] {
    // The callback of `daemon` also runs when a subcommand was given. Without this test, `torvy
    // daemon shutdown` would print the status as well.
    if (daemon->get_subcommands().empty()) {
      PrintDaemonStatus(context, exit_code);
    }
  });
  daemon
      ->add_subcommand(
          "launch",
          "start the torvy daemon in the foreground if its not already running")
      ->callback([&context, &exit_code, &options, &lint_factory] {
        // The options are captured by reference, so Run() sees their values at the time of the
        // call, not those at registration.
        Run(context, exit_code, options, lint_factory);
      });
  daemon
      ->add_subcommand("shutdown", "shutdown the torvy daemon if it is running")
      ->callback([&context, &exit_code] { StopDaemon(context, exit_code); });
  // The parser writes the argument into this string after SetupCli() has returned. The copy of the
  // pointer in the callback below keeps the string alive until then.
  auto snapshot_path = std::make_shared<std::string>();
  base::CliCommand snapshot = daemon->add_subcommand(
      "dump-memory-snapshot", "Write a memory snapshot to the a file");
  snapshot
      ->add_option("path", *snapshot_path,
                   "Path to write the memory snapshot to")
      ->required();
  base::ApplyCliVisibility(snapshot, base::CliVisibility::kHidden);
  snapshot->callback([&context, &exit_code, snapshot_path] {
    DumpMemorySnapshot(context, exit_code, *snapshot_path);
  });
  // Connecting is what starts the daemon, as far as `options` allow it; the connection itself is
  // dropped at once, and exit_code is not touched here.
  daemon
      ->add_subcommand(
          "start",
          "start the torvy daemon in the background if its not already running")
      ->callback(
          [&context, &options] { process::ConnectToDaemon(context, options); });
  daemon->add_subcommand("status", "report daemon status")
      ->callback(
          [&context, &exit_code] { PrintDaemonStatus(context, exit_code); });
}

}  // namespace torvy::cli::daemon
