// `check list` and `check query`: a session that queues files as a check
// would and then asks the daemon what would run on them, without linting.
#include <fmt/color.h>
#include <fmt/format.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <iterator>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "absl/strings/str_join.h"
#include "torvy/base/console/console.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/context/app_context.h"
#include "torvy/cli/lint/client/client.h"
#include "torvy/cli/lint/client/client_stub.h"
#include "torvy/cli/lint/definition/client_options.h"
#include "torvy/cli/lint/proto/v1/lint_config.pb.h"
#include "torvy/cli/lint/proto/v1/service.pb.h"
#include "torvy/cli/lint/run/check_subcommands.h"
#include "torvy/cli/lint/run/repo_paths.h"
#include "torvy/cli/process/connection.h"
#include "torvy/cli/process/options.h"
#include "torvy/cli/telemetry/telemetry.h"

namespace torvy::cli::lint {
namespace {

namespace pb = proto::v1;

constexpr fmt::text_style kListingGrey =
    fmt::fg(fmt::terminal_color::bright_black);

// Milliseconds are truncated to whole ones before the conversion, so 1.9 ms is reported as 1. The
// steady clock keeps the result free of changes to the system time.
double ListingMillisSince(std::chrono::steady_clock::time_point start) {
  return static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - start)
          .count());
}

// " (3 python, 1 yaml file)": the noun follows the last count only, and the
// type "ALL" stands for any file, so it is not named.
std::string ListingDetail(const std::map<std::string, uint64_t>& types) {
  std::vector<std::string> parts;
  for (auto it = types.begin(); it != types.end(); ++it) {
    const auto& [type, count] = *it;
    std::string suffix;
    // The map's order decides which entry carries the noun. With ALL at 1 and python at 3, ALL
    // sorts first and the result is " (1, 3 python files)"; ALL alone at 1 gives " (1 file)".
    if (std::next(it) == types.end()) suffix = count == 1 ? " file" : " files";
    parts.push_back(type == "ALL"
                        ? fmt::format("{}{}", count, suffix)
                        : fmt::format("{} {}{}", count, type, suffix));
  }
  return fmt::format(" ({})", absl::StrJoin(parts, ", "));
}

// The steps `list` and `query` share up to the queued session.
std::unique_ptr<Client> ListingSession(context::AppContext& context,
                                       const ClientOptions& options,
                                       const process::DaemonConnection& daemon,
                                       const char* command) {
  auto client = std::make_unique<Client>(daemon.channel, options,
                                         Client::SilentConsumers());
  // Queueing needs the repository's paths, so the command stops here with its own name in the
  // message rather than failing later.
  if (!context.paths) {
    throw std::runtime_error(
        fmt::format("No paths set when trying to run {}", command));
  }
  // Called for the loading it does; the result is not needed here.
  static_cast<void>(context.GetTorvyContext());
  // The queue response is dropped because the callers go on to ask about the session itself,
  // through CheckList() or a query carrying its id.
  static_cast<void>(QueueFromOptions(*client, options));
  return client;
}

}  // namespace

// Maps linter names to whether they are enabled, leaving out definitions with a deprecation text.
// If a name is defined twice, try_emplace keeps the first entry: enabled first and disabled later
// stays enabled.
LinterTable BuildLinterTable(const pb::LintConfig& lint) {
  LinterTable table;
  for (const pb::LinterDefinition& definition : lint.definitions()) {
    if (!definition.deprecated().empty()) continue;
    table.try_emplace(definition.name(), definition.enabled());
  }
  return table;
}

// Prints one row per table entry and sorts the names into two groups on the way, which the caller
// reports as telemetry. The table decides which linters appear; a name found only in the counts is
// not printed.
LinterListNames PrintLinterList(std::FILE* out, int color,
                                const LinterTable& table,
                                const FileCounts& counts) {
  LinterListNames names;
  base::PrintStyled(color, out, fmt::emphasis::bold, "All linters:\n");
  for (const auto& [name, enabled] : table) {
    const auto found = counts.find(name);
    // A linter without counts gets no detail at all, not an empty pair of brackets.
    const std::string detail =
        found == counts.end() ? "" : ListingDetail(found->second);
    // Being enabled wins over having files: such a linter gets the check mark even when no file
    // matches it, and it is never listed as applicable.
    if (enabled) {
      base::PrintStyled(color, out, base::kSuccessStyle, "✔");
      fmt::print(out, " {}", name);
      base::PrintStyled(color, out, kListingGrey, "{}", detail);
      fmt::print(out, "\n");
      names.enabled.push_back(name);
    } else if (found != counts.end()) {
      // Not enabled, but the counts hold files it could take, so it is marked as a candidate for
      // enabling.
      base::PrintStyled(color, out, kListingGrey, "◯ {}{}\n", name, detail);
      names.applicable.push_back(name);
    } else {
      // Two spaces stand in for the marker and its gap, which keeps the names in one column. These
      // linters go into neither group.
      base::PrintStyled(color, out, kListingGrey, "  {}\n", name);
    }
  }
  base::PrintStyled(color, out, kListingGrey, "\nRun ");
  base::PrintStyled(color, out, fmt::fg(fmt::terminal_color::bright_cyan),
                    "torvy check enable <linter>");
  base::PrintStyled(color, out, kListingGrey, " to enable new linters\n");
  return names;
}

// Builds a JSON array with one object per file, in the order of the response, as a single line
// without a line feed.
std::string QueryResultsJson(const pb::QueryResponse& response) {
  nlohmann::json files = nlohmann::json::array();
  for (const pb::FileQueryResult& file : response.files()) {
    // null rather than [] for a file that no linter takes.
    nlohmann::json linters;
    for (const pb::FileQueryResult::LinterResult& linter : file.linters()) {
      // The first push_back turns the null value into an array.
      linters.push_back(linter.linter());
    }
    // Both inner lists are pairs starting with a string, so the library builds an object from
    // them, not an array of arrays.
    files.push_back({{"file", file.file()}, {"linters", std::move(linters)}});
  }
  // A file name need not be UTF-8; such bytes must not end the command.
  return files.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Prints the linters of the configuration with the counts of files they apply to. JSON output is
// refused before the daemon is contacted, and the paths in the options are rewritten in place.
int ListLinters(context::AppContext& context, ClientOptions& options,
                const process::Options& daemon_options) {
  if (context.options.output == context::OutputType::kJson) {
    base::PrintError(context.out.stream(), context.color,
                     "--output=json is not valid for this subcommand");
    return 1;
  }
  // Without paths the counts should cover the whole repository; left unset, the queue would hold
  // just the changed files.
  if (options.paths.empty()) options.all = true;
  ResolveRepoPaths(context, options.paths);
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  // The clock starts after the connection is made, so the reported duration leaves out the time
  // spent reaching the daemon.
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Client> client =
      ListingSession(context, options, daemon, "check list");
  const FileCounts counts = client->CheckList();
  const LinterTable table =
      BuildLinterTable(context.GetTorvyConfigPb()->lint());
  LinterListNames names =
      PrintLinterList(context.out.stream(), context.color, table, counts);
  // The table has been printed by now, so the name lists can be moved into the event.
  telemetry::TrackEvent(context, "check list",
                        {{"duration_ms", ListingMillisSince(start)},
                         {"enabled_linters", std::move(names.enabled)},
                         {"applicable_linters", std::move(names.applicable)}});
  return 0;
}

// Prints which linters would take each queued file. The answer is JSON whatever output type is
// set, and without paths or the all option the changed files are queued, unlike in ListLinters().
int QueryLinters(context::AppContext& context, ClientOptions& options,
                 const process::Options& daemon_options) {
  const process::DaemonConnection daemon =
      process::ConnectToDaemon(context, daemon_options);
  ResolveRepoPaths(context, options.paths);
  const auto start = std::chrono::steady_clock::now();
  std::unique_ptr<Client> client =
      ListingSession(context, options, daemon, "query");

  pb::QueryRequest request;
  // The session id ties the query to the files queued just before, so the client must stay alive
  // until the call returns.
  request.set_session_id(client->session_id());
  pb::QueryResponse response;
  const std::unique_ptr<grpc::ClientContext> call = client->MakeContext();
  // A failed call throws here, before output is written, so a reader of the JSON does not get a
  // partial document.
  base::ExpectOkOrThrow(GetStub(*client).Query(call.get(), request, &response),
                        /*cancelled_on_purpose=*/false);

  context.out.Write(QueryResultsJson(response) + "\n");
  context.out.Flush();
  telemetry::TrackEvent(
      context, "check query",
      {{"duration_ms", ListingMillisSince(start)},
       {"query_results", static_cast<double>(response.files_size())}});
  return 0;
}

}  // namespace torvy::cli::lint
