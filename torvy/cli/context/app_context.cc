#include "torvy/cli/context/app_context.h"

#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include "torvy/base/files/filesystem.h"
#include "torvy/cli/config/proto/v1/torvy.pb.h"
#include "torvy/cli/config/proto/v1/user.pb.h"
#include "torvy/cli/context/torvy_context.h"
#include "torvy/cli/plugins/plugin_ref.h"
#include "torvy/cli/source_control/git_source_control.h"
#include "torvy/cli/source_control/no_source_control.h"
#include "torvy/cli/source_control/source_control.h"

namespace torvy::cli::context {
namespace {

namespace fs = std::filesystem;

// The backend API service of this installation.
constexpr char kDefaultApiAddress[] = "api.torvy.io:8443";

std::optional<PromptStore> MakePromptStore(const config::Paths* paths) {
  if (paths == nullptr) return std::nullopt;
  PromptStore store{.dir = base::AbsolutePath(paths->prompts_dir)};
  base::CreatePrivateDirectories(paths->prompts_dir);
  return store;
}

// The standard streams belong to the process, which goes on using them
// after the context is gone: the wrappers go to a holder that never closes
// them.
void KeepStandardStreams(base::File& in, base::File& out) {
  static auto* const kept = new std::vector<base::File>();
  static std::mutex kept_mutex;
  std::lock_guard lock(kept_mutex);
  std::ignore = std::fflush(out.stream());
  kept->push_back(std::move(in));
  kept->push_back(std::move(out));
}

}  // namespace

AppContext::AppContext(std::unique_ptr<config::Paths> paths, RunMode mode,
                       RepoKind repo_kind)
    : paths(std::move(paths)),
      mode(mode),
      repo_kind(repo_kind),
      in(stdin, ""),
      out(stdout, "") {
  spdlog::debug("AppContext created: paths?={}", this->paths != nullptr);
  if (this->paths == nullptr) return;
  options.log_file = this->paths->logs_dir.string();
  // A mode outside the table keeps the directory.
  if (!RunModeName(mode).empty()) {
    options.log_file = (this->paths->logs_dir / LogFileName(mode)).string();
  }
  try {
    prompt_store = MakePromptStore(this->paths.get());
  } catch (...) {
    KeepStandardStreams(in, out);
    throw;
  }
}

AppContext::~AppContext() { KeepStandardStreams(in, out); }

std::string AppContext::GetApiAddress() {
  if (const char* address = std::getenv("TORVY_API_ADDRESS")) return address;
  std::shared_ptr<const TorvyConfig> config = TryGetTorvyConfigPb();
  if (config != nullptr && !config->api().address().empty()) {
    return config->api().address();
  }
  return kDefaultApiAddress;
}

std::optional<std::string> AppContext::GetDefaultPluginsRef() {
  std::shared_ptr<const TorvyConfig> config = TryGetTorvyConfigPb();
  if (config == nullptr) return std::nullopt;
  return DefaultPluginsRefOf(*config);
}

std::optional<std::string> DefaultPluginsRefOf(
    const config::proto::v1::TorvyConfig& config) {
  for (const auto& source : config.plugins().sources()) {
    if (source.uri() == plugins::kDefaultPluginsRepoUrl &&
        !source.ref().empty()) {
      return source.ref();
    }
  }
  return std::nullopt;
}

bool AppContext::MaySendUserTokens() {
  if (std::getenv("TORVY_API_ADDRESS") != nullptr) return true;
  std::shared_ptr<const TorvyConfig> config = TryGetTorvyConfigPb();
  if (config == nullptr || config->api().address().empty()) return true;
  const std::string& address = config->api().address();
  // The repository's committed configuration (and its plugins) is outside
  // input: only an address the user wrote into their own files gets tokens.
  if (paths != nullptr) {
    // A user file that git tracks came with the repository (a hostile one
    // can commit it with `git add -f`), so it is not the user's choice.
    auto is_tracked = [&](const fs::path& file) {
      if (!IsTrackedByGit(file)) return false;
      spdlog::info(
          "Ignoring the API address of {}: git tracks that file, so it came "
          "with the repository",
          file.lexically_relative(paths->repo_root).generic_string());
      return true;
    };
    for (const std::string& own :
         ApiAddressesOfUserFiles(paths->settings_dir, is_tracked)) {
      if (own == address) return true;
    }
  }
  spdlog::info(
      "Not sending the user's login tokens to {}: that API address comes "
      "from the repository's configuration, not from the user",
      address);
  return false;
}

std::FILE* AppContext::NoticeStream() const {
  return options.output == OutputType::kJson ? stderr : out.stream();
}

bool AppContext::IsTrackedByGit(const fs::path& file) {
  if (paths == nullptr) return false;
  std::shared_ptr<source_control::SourceControl> source_control =
      TryGetSourceControl();
  if (source_control == nullptr) return false;
  std::shared_ptr<source_control::Tree> tracked;
  try {
    tracked = source_control->GetIndex(std::nullopt)->GetTree();
  } catch (const std::exception& e) {
    spdlog::debug("Could not read the git index: {}", e.what());
    return false;
  }
  std::error_code error;
  const fs::path relative = fs::relative(file, paths->repo_root, error);
  if (error) return false;
  try {
    tracked->GetFileContents(relative.generic_string());
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

std::shared_ptr<source_control::SourceControl>
AppContext::TryGetSourceControl() {
  {
    std::lock_guard lock(source_control_mutex);
    if (!source_control_made && paths != nullptr) {
      switch (repo_kind) {
        case RepoKind::kGit:
          source_control = std::make_shared<source_control::GitSourceControl>(
              paths->repo_root.string());
          break;
        case RepoKind::kTorvy:
          source_control = std::make_shared<source_control::NoSourceControl>(
              base::AbsolutePath(paths->repo_root));
          break;
        case RepoKind::kNone:
          break;
      }
    }
    source_control_made = true;
  }
  if (source_control == nullptr) return nullptr;

  source_control::RepoConfig repo_config;
  if (paths != nullptr) {
    if (std::shared_ptr<const TorvyConfig> config = TryGetTorvyConfigPb()) {
      const auto& repo = config->repo();
      repo_config.torvy_primary_remote = repo.torvy_primary_remote();
      repo_config.host = repo.repo().host();
      repo_config.owner = repo.repo().owner();
      repo_config.name = repo.repo().name();
      repo_config.torvy_branch = repo.torvy_branch();
      if (repo.has_use_branch_upstream()) {
        repo_config.use_branch_upstream = repo.use_branch_upstream();
      }
    }
  }
  source_control->SetRepoConfig(std::move(repo_config));
  return source_control;
}

std::shared_ptr<source_control::SourceControl> AppContext::GetSourceControl() {
  TryGetSourceControl();
  if (source_control == nullptr) {
    throw std::runtime_error("AppContext has no source control");
  }
  return source_control;
}

void AppContext::SetClockForTesting(Clock clock) { clock_ = std::move(clock); }

int64_t AppContext::NowMicros() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             clock_().time_since_epoch())
      .count();
}

std::unique_ptr<AppContext> PrepareAppContext(
    const TorvyspaceRequest& request) {
  Torvyspace space = PrepareTorvyspace(request);
  auto context = std::make_unique<AppContext>(std::move(space.paths),
                                              space.mode, space.kind);
  context->workspace_error = std::move(space.error);
  return context;
}

}  // namespace torvy::cli::context
