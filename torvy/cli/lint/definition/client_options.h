// The options record of one `check` or `fmt` run (its command line is
// run/check_fmt_options.h). The record is created by the command's set-up
// and held through a shared pointer by every callback of the command; the
// lint client copies it whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace CLI {
class Option;
}  // namespace CLI

namespace torvy::cli::lint {

// The most jobs one session runs at once, whatever it asks for: each job is
// a thread of the daemon, and linter processes are bound by the processors
// anyway, so a larger count only costs threads (thousands of them took the
// host to its process limit).
inline constexpr uint32_t kMaxJobs = 128;

enum class AutofixMode : int32_t {
  kPromptUser = 0,
  kSkipAll = 1,
  kApplyAll = 2,
};

enum class DiffMode : int32_t {
  kNone = 0,
  kCompact = 1,
  kFull = 2,
};

enum class CheckScope : int32_t {
  kAll = 0,
  kSecurity = 1,
};

// What started the run; anything but kManual is a git hook.
enum class Trigger : int32_t {
  kManual = 0,
  kGitCommit = 1,
  kGitPush = 2,
};

// The lint service's session kinds a client can ask for, in that order.
enum class ClientSessionType : int32_t {
  kCli = 0,
  kCi = 1,
  kLsp = 2,
};

// How a run behaves; derived from the options, never stored.
enum class RunMode : int32_t {
  kUser = 0,
  kCI = 1,
  kAnalyze = 2,
};

struct ClientOptions {
  // Sent to the daemon as "lint-user-agent".
  std::string user_agent = "unknown";
  // At least one option of the command was given on the command line.
  bool explicit_options = false;
  bool all = false;
  AutofixMode autofix_mode = AutofixMode::kPromptUser;
  bool show_existing = false;
  DiffMode diff_mode = DiffMode::kCompact;
  // Also asks the printer for the ACTIONS section.
  bool verbose = false;
  bool analyze = false;
  bool index = false;
  std::optional<std::filesystem::path> index_file;
  // Uploading or in CI mode.
  bool ci = false;
  bool cache = true;
  std::optional<std::string> upstream;
  // Also the printer's hook mode: 0 outside git hooks.
  Trigger trigger = Trigger::kManual;
  ClientSessionType session_type = ClientSessionType::kCli;
  std::filesystem::path root;
  bool print_failures = false;
  std::vector<std::string> ignore;
  CheckScope scope = CheckScope::kAll;
  std::optional<std::string> commit_ref;
  std::optional<std::string> commit_ref_from_pre_push;
  // The local refs of a pre-push input that are checked, each in a run of
  // its own as commit_ref; filled from that input.
  std::vector<std::string> pushed_refs;
  std::vector<std::filesystem::path> paths;
  // Linters and issue codes to keep, or to drop when prefixed with "-".
  std::optional<std::string> filter;
  bool format_only = false;
  std::optional<int64_t> action_timeout_ms;
  // Lint each linter on this many files; 0 when not sampling.
  uint32_t sample = 0;
  bool force = false;
  std::optional<uint32_t> jobs;
  bool ignore_git_state = false;
  std::string github_token;
  std::string github_commit;
  std::string github_label;
  CLI::Option* torvy_annotate_option = nullptr;
  uint64_t torvy_annotate = 0;
  bool github_annotate = false;
  bool github_annotate_new_only = true;
  std::optional<std::filesystem::path> github_annotate_file;
  std::string github_annotate_details_url;
  std::string token;
  bool upload = false;
  std::string series;
  std::optional<std::string> upload_id;
  bool replace = false;
  std::optional<std::string> htl_factories_path;
  std::optional<std::string> dump_factories_path;
  std::optional<std::string> client_id;
  // Leaves the hint for freshly set-up repositories out of the printed
  // landing state; set by the command, never by an option.
  bool hide_new_user_hint = false;
};

}  // namespace torvy::cli::lint
