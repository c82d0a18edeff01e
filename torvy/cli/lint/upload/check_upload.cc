/*
 * Builds the check service's messages from a finished landing state and lint context, and rewrites
 * addresses and error texts for the upload. ConvertToProto() walks the state's three lists; for an
 * issue it takes the file's text and line index from a cache that lives for that one call, and
 * CuSnippet() cuts out the lines around the issue unless LooksBinary() rejects them.
 * RethrowWithoutQuery() rests on TextWithoutQuery(), which rests on LoggableAddress(). Nothing
 * here keeps state between calls.
 */
#include "torvy/cli/lint/upload/check_upload.h"

#include <fmt/format.h>
#include <grpcpp/support/status.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_set.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/grpc/expect_ok.h"
#include "torvy/base/version/build_version.h"
#include "torvy/base/version/release.h"
#include "torvy/cli/clients/rpc_error.h"
#include "torvy/cli/config/user_config.h"
#include "torvy/cli/github/code_host.h"
#include "torvy/cli/lint/context/lint_context.h"
#include "torvy/cli/lint/context/linter.h"
#include "torvy/cli/lint/definition/linter_definition.h"
#include "torvy/cli/lint/landing/landing_state.h"
#include "torvy/cli/lint/results/diagnostic.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/services/proto/check/v1/check.pb.h"

namespace torvy::cli::lint {
namespace {

namespace cu_check = services::check::proto::v1;

// The check service numbers its classes apart from the landing state.
cu_check::IssueClass CuIssueClass(IssueClass issue_class) {
  // Fixed issues don't get this far, as ConvertToProto() skips them; unspecified, unformatted and
  // failure classes take the default.
  switch (issue_class) {
    case IssueClass::kNew:
      return cu_check::ISSUE_CLASS_NEW;
    case IssueClass::kExisting:
      return cu_check::ISSUE_CLASS_EXISTING;
    default:
      return cu_check::ISSUE_CLASS_UNSPECIFIED;
  }
}

// LooksBinary() has already counted space and form feed as printable when it asks, so there only
// the other four matter. Unlike std::isspace(), the set doesn't change with the locale.
bool CuIsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' ||
         c == '\r';
}

}  // namespace

bool LooksBinary(std::string_view text) {
  // The ""sv literals keep their zero bytes. As a plain C string the UTF-32 mark would end at its
  // first zero, and an empty prefix matches every text.
  auto starts = [&](std::string_view prefix) {
    return text.starts_with(prefix);
  };
  using namespace std::string_view_literals;
  // UTF-32 marks begin like UTF-16 ones (FF FE) or with two zero bytes.
  if (starts("\xFE\xFF"sv) || starts("\xFF\xFE"sv) ||
      starts("\x00\x00\xFE\xFF"sv)) {
    return true;
  }
  if (starts("\xEF\xBB\xBF"sv)) text.remove_prefix(3);
  uint64_t printable = 0;
  uint64_t control = 0;
  for (const char ch : text) {
    // Unsigned, so bytes from 0x80 up, as in UTF-8 sequences, count as printable; a signed char
    // would be negative and fail c >= 0x20. Tab and newline count on neither side.
    const auto c = static_cast<unsigned char>(ch);
    if (c == 0) return true;
    if ((c >= 0x20 && c != 0x7F) || c == '\b' || c == 0x1B || c == '\f') {
      ++printable;
    } else if (!CuIsSpace(c)) {
      ++control;
    }
  }
  // Integer division: 100 printable bytes allow no control byte, 256 allow two. Empty text
  // compares 0 > 0 and isn't binary.
  return control > printable / 128;
}

namespace {

// `index` is that of `text`, made once per file.
void CuSnippet(std::string_view text, const LineIndex& index, uint64_t line,
               cu_check::CheckIssue& issue) {
  issue.clear_content();
  issue.set_content_start_index(0);
  // Leaving here also keeps text.size() - 1 below from wrapping round.
  if (text.empty()) return;
  const uint64_t count = index.lines().size();
  const uint64_t first = line < 3 ? 0 : line - 3;
  if (first >= count) return;
  uint64_t begin = 0;
  uint64_t end = 0;
  try {
    begin = index.PositionToOffset(first, 0);
    // Up to the character before the line two past the issue's, or to the
    // last line less its final character.
    end = count >= line + 3 ? index.PositionToOffset(line + 2, 0) - 1
                            : text.size() - 1;
  } catch (const std::out_of_range&) {
    return;
  }
  // If `begin` is the very end of the text, size() - 1 lies before it and end - begin would wrap;
  // returning keeps the start index at 0.
  if (end < begin) return;
  const std::string_view snippet = text.substr(begin, end - begin);
  if (LooksBinary(snippet)) return;
  issue.set_content(std::string(snippet));
  issue.set_content_start_index(first);
}

}  // namespace

void SetIssueSnippet(std::string_view text, uint64_t line,
                     cu_check::CheckIssue& issue) {
  CuSnippet(text, LineIndex(text, 1), line, issue);
}

void ConvertToProto(const LandingState& state,
                    const base::AbsolutePath& repo_root,
                    const std::string& owner, const std::string& name,
                    const std::string& commit, int32_t provider,
                    cu_check::CheckIssuesUpload* out) {
  // Checked before anything is added, so `out` is unchanged when this throws.
  if (provider != 1) {
    throw std::runtime_error(
        "Unsupported provider specified for CheckIssuesUpload");
  }
  const std::string web = github::WebAddress();
  FileLineIndexCache files;
  for (const LandingState::FileIssue& issue : state.issues) {
    if (issue.issue_class == IssueClass::kFixed) continue;
    cu_check::CheckIssue* record = out->add_issues();
    record->mutable_id()->set_value(config::RandomUuid());
    const std::string file = issue.file.string();
    record->set_file(file);
    record->set_line(issue.line);
    record->set_column(issue.column);
    record->set_message(issue.message);
    // The slash stays when the code is empty: linter "words" then gives "words/".
    record->set_code(fmt::format("{}/{}", issue.linter, issue.code));
    record->set_severity(std::string(LevelWord(issue.level)));
    record->set_linter(issue.linter);
    record->set_language(issue.target_type);
    record->set_remote_url(fmt::format("{}/{}/{}/blob/{}/{}#L{}", web, owner,
                                       name, commit, file, issue.line));
    record->set_issue_url(issue.issue_url);
    record->set_has_autofix(!issue.autofix_options.empty());
    record->set_is_security(issue.is_security);
    record->set_issue_class(CuIssueClass(issue.issue_class));
    try {
      const FileLineIndex& source = GetFileLineIndex(
          files, (repo_root / issue.file).string(), std::nullopt);
      CuSnippet(source.content, source.line_index, issue.line, *record);
    } catch (const std::exception& e) {
      // The issue still goes up, only without its snippet.
      spdlog::debug("No snippet for {}: {}", file, e.what());
    }
  }
  for (const LandingState::FileIssue& file : state.unformatted_files) {
    cu_check::UnformattedFile* record = out->add_unformatted_files();
    record->mutable_id()->set_value(config::RandomUuid());
    record->set_file(file.file.string());
    record->set_linter(file.linter);
    record->set_language(file.target_type);
  }
  for (const LandingState::TaskFailure& failure : state.task_failures) {
    cu_check::CheckRunFailure* record = out->add_check_run_failures();
    record->mutable_id()->set_value(config::RandomUuid());
    record->set_name(failure.name);
    record->set_message(failure.message);
    const base::AbsolutePath detail = repo_root / failure.detail_path;
    // A failed read leaves the record in the upload, with its name and message but no output.
    try {
      record->set_output(base::ReadRegularFile(detail.path()));
    } catch (const std::exception& e) {
      spdlog::error("Failed to read failure output from {}, {}",
                    detail.string(), e.what());
    }
  }
}

cu_check::Config MakeCheckConfig(
    const LintContext& context,
    const std::function<std::optional<std::string>()>& latest_release) {
  cu_check::Config config;
  config.mutable_client()->set_version(std::string(base::BuildVersionText()));
  // Calling an empty std::function would throw std::bad_function_call; without one the latest
  // version stays unset.
  if (latest_release) {
    config.mutable_client()->set_latest_version(latest_release().value_or(""));
  }
  // The set has no order of its own; by name, the config reads the same
  // every run.
  std::vector<const Linter*> linters;
  for (const Linter* linter : context.EnabledLinterSet()) {
    linters.push_back(linter);
  }
  std::sort(
      linters.begin(), linters.end(),
      [](const Linter* a, const Linter* b) { return a->name() < b->name(); });
  absl::flat_hash_set<std::string> added;
  for (const Linter* linter : linters) {
    // Linters that share a name give one entry, the first of them in sorted order.
    if (!added.insert(linter->name()).second) continue;
    cu_check::LinterConfig* entry = config.add_linters();
    entry->set_name(linter->name());
    entry->set_version(linter->definition().version);
    entry->set_enabled(true);
  }
  return config;
}

void LogUploadFailure(const grpc::Status& status) {
  // PrintRpcError() also decides the outcome: on false this returns quietly, on true it goes on to
  // the exception.
  if (!clients::PrintRpcError(status)) return;
  base::ThrowUserException("Upload failed: [{}] {}",
                           base::GrpcStatusCodeName(status.error_code()),
                           status.error_message());
}

std::string LocalObjectStorageAddress(std::string url,
                                      const base::EnvLookup& env) {
  return LocalObjectStorageAddress(
      std::move(url), env, base::GetReleaseType() == base::ReleaseType::kDev);
}

std::string LocalObjectStorageAddress(std::string url,
                                      const base::EnvLookup& env,
                                      bool development_build) {
  if (!development_build) return url;
  std::string host = env("TORVY_DEV_OBJECT_STORAGE_HOST").value_or("");
  // A variable set to nothing counts as unset: an empty host would match at every position and the
  // loop would not end.
  if (host.empty()) host = "localstack";
  constexpr std::string_view kLocal = "localhost";
  // The search goes on behind the inserted "localhost". With a host of "host", looking again from
  // `at` would find the "host" inside it for ever.
  for (size_t at = url.find(host); at != std::string::npos;
       at = url.find(host, at + kLocal.size())) {
    url.replace(at, host.size(), kLocal);
  }
  return url;
}

std::string LoggableAddress(std::string_view url) {
  return std::string(url.substr(0, url.find('?')));
}

std::string TextWithoutQuery(std::string text, const std::string& url) {
  const std::string shown = LoggableAddress(url);
  if (url.empty() || shown == url) return text;
  for (size_t at = text.find(url); at != std::string::npos;
       at = text.find(url, at + shown.size())) {
    text.replace(at, url.size(), shown);
  }
  return text;
}

void RethrowWithoutQuery(const std::string& url) {
  // Needs an exception being handled, since a bare throw without one ends in std::terminate(). A
  // subclass of std::runtime_error comes out as a plain std::runtime_error; what matches neither
  // handler simply passes through.
  try {
    throw;
  } catch (const base::UserException& e) {
    throw base::UserException(TextWithoutQuery(e.what(), url));
  } catch (const std::runtime_error& e) {
    throw std::runtime_error(TextWithoutQuery(e.what(), url));
  }
}

}  // namespace torvy::cli::lint
