// `format-stdin` (hidden): formats standard input as the named file would be
// formatted and writes the result out; the repository is not touched.
#include <fmt/format.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "torvy/base/cli/command.h"
#include "torvy/base/cli/visibility.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/config/paths.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lint/run/commands.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"

namespace torvy::cli::lint {
namespace {

void FormatStdin(context::AppContext& context,
                 const std::filesystem::path& file) {
  if (!context.paths) {
    throw std::runtime_error(
        "No paths set when trying to format standard input");
  }
  const base::AbsolutePath root(context.paths->repo_root);
  // Lexical: the file need not exist.
  const std::filesystem::path relative =
      std::filesystem::absolute(file).lexically_normal().lexically_relative(
          root.path());
  if (relative.empty() || *relative.begin() == "..") {
    throw base::SituationException(fmt::format(
        "{} is outside the repository {}: name a file of the repository, "
        "whose configuration formats it",
        file.native(), root.path().native()));
  }
  // No monitoring requirement, and the daemon may be started.
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, process::Options());
  ClientOptions options;
  options.format_only = true;
  Client client(daemon.channel, options, Client::SilentConsumers());

  // Standard input is often a pipe, which cannot tell its size.
  std::string buffer;
  char chunk[65536];
  for (size_t n; (n = context.in.Read(chunk, sizeof chunk)) > 0;) {
    buffer.append(chunk, n);
  }
  const std::string formatted = client.FormatBuffer(relative.string(), buffer);

  base::File* target = &context.out;
  if (context.options.output != context::OutputType::kJson &&
      context.options.output_file_handle) {
    target = context.options.output_file_handle.get();
  }
  target->Write(formatted);
  target->Flush();
}

}  // namespace

void SetupCliFormatStdin(context::AppContext& context, CLI::App& root) {
  auto file = std::make_shared<std::filesystem::path>();
  const base::CliCommand command =
      base::CliCommand(root).add_subcommand("format-stdin", "format stdin");
  command->add_option("file", *file, "path to file");
  base::ApplyCliVisibility(command, base::CliVisibility::kHidden);
  command->callback([&context, file] { FormatStdin(context, *file); });
}

}  // namespace torvy::cli::lint
