// The landing state of a change: the issues it would land with, classified
// new, existing, fixed, unformatted or failure, with the tools that failed,
// notices, the linter runs and the results that were dropped. The daemon
// builds it; clients rebuild it from its message to print it.
#pragma once

#include <absl/container/btree_set.h>
#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/definition/level.h"
#include "torvy/cli/lint/definition/lint_action.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace google::protobuf {
struct ArenaOptions;
}  // namespace google::protobuf

namespace torvy::cli::lint {

namespace proto::v1 {
class LandingState;
class LandingState_FileIssue;
}  // namespace proto::v1

// In-memory order: existing before fixed; the message has them the other
// way round.
enum class IssueClass : int32_t {
  kUnspecified = 0,
  kNew = 1,
  kExisting = 2,
  kFixed = 3,
  kUnformatted = 4,
  kFailure = 5,
};

struct LandingState {
  struct FileIssue {
    FileIssue() = default;
    // Throws std::runtime_error "Fail!" for an unknown level and "No matching
    // IssueClass enum" for an unknown class, and the path errors.
    explicit FileIssue(const proto::v1::LandingState_FileIssue& message);
    // The issue of a parsed finding; `thresholds` decides below_threshold.
    // Throws std::runtime_error "Unable to lookup threshold level for linter
    // {}" when the linter has no threshold.
    FileIssue(const std::string& linter, const std::string& target_type,
              const Diagnostic& diagnostic, IssueClass issue_class,
              const absl::flat_hash_map<std::string, Level>& thresholds,
              const base::RelativePath& target_path);

    base::RelativePath file;
    uint64_t line = 0;
    uint64_t column = 0;
    std::string linter;
    std::string message;
    // More details; empty when there are none.
    std::filesystem::path detail_path;
    std::string code;
    std::string issue_url;
    Level level = Level::kNote;
    std::string target_type;
    base::RelativePath target_path;
    std::vector<Range> ranges;
    std::vector<Autofix> autofix_options;
    IssueClass issue_class = IssueClass::kUnspecified;
    bool is_security = false;
    // The level is below the linter's threshold level.
    bool below_threshold = false;
  };

  struct TaskFailure {
    std::string name;
    std::string message;
    std::filesystem::path detail_path;
  };

  struct Notice {
    std::string name;
    std::string message;
    bool unsupported = false;

    friend auto operator<=>(const Notice& a, const Notice& b) {
      return std::tie(a.name, a.message, a.unsupported) <=>
             std::tie(b.name, b.message, b.unsupported);
    }
    friend bool operator==(const Notice&, const Notice&) = default;
  };

  struct Discard {
    base::RelativePath file_path;
    std::string linter_name;
    DiscardReason reason = DiscardReason::kUnknown;
  };

  // A file a linter did not look at, and why.
  struct Ignore {
    std::string linter;
    base::RelativePath path;
    bool git_ignored = false;
    bool ignored = false;
    bool skip_empty = false;
    bool skip_too_large = false;
  };

  struct ChangeStats {
    uint64_t modified = 0;
    uint64_t added = 0;
    uint64_t deleted = 0;
  };

  struct CheckStats {
    uint64_t file_count = 0;
    uint64_t autofixed_linter_issue_count = 0;
    uint64_t autofixed_formatter_issue_count = 0;
  };

  LandingState() = default;
  // Issues come out sorted by file, line and column; duplicate notices
  // collapse. Throws what the issue conversion throws, GslException for an
  // unknown discard reason, and the path errors.
  explicit LandingState(const proto::v1::LandingState& message);

  // SortIssues()
  //
  // Orders `issues` by file, line, column, linter, code and message, so
  // findings at one position come out the same way in every run.
  void SortIssues();
  // The order SortIssues() gives.
  static bool IssueBefore(const FileIssue& a, const FileIssue& b);

  // AddFailuresNotice()
  //
  // Adds the notice about failed tools once, when there are any.
  void AddFailuresNotice();

  std::vector<FileIssue> issues;
  std::vector<FileIssue> unformatted_files;
  std::vector<TaskFailure> task_failures;
  absl::btree_set<Notice> notices;
  bool compare_to_upstream = false;
  std::vector<LintAction> lint_actions;
  std::vector<Ignore> ignores;
  std::vector<Discard> discards;
  ChangeStats change_stats;
  CheckStats check_stats;
  // The change adds the repository's .torvy/torvy.yaml.
  bool show_new_user_hint = false;
  bool check_skipped = false;
  bool bad_config = false;
};

// ToProto()
//
// Appends `state` to `out`; the stats sub-messages are always set.
void ToProto(const LandingState& state, proto::v1::LandingState* out);
void ToProto(const LandingState::FileIssue& issue,
             proto::v1::LandingState_FileIssue* out);

// ToJson()
//
// The state's message in the protocol-buffer JSON mapping, compact, with
// lowerCamelCase names and default values left out.
std::string ToJson(const LandingState& state);

// LandingArenaOptions()
//
// For an arena that holds a whole state's message: a large one takes a few
// dozen blocks rather than hundreds.
google::protobuf::ArenaOptions LandingArenaOptions();

// The number of distinct path texts over the actions' paths, the files of
// Torvy's own `.torvy` directory left out: what a user calls the files that
// were checked.
size_t CountCheckedFiles(const std::vector<LintAction>& actions);

}  // namespace torvy::cli::lint
