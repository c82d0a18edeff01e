// The prompt walk over a finished session's findings: GetCurrentDiagnostic,
// Apply, Discard, and RestoreFiles, which undoes applied fixes from the
// session's backups.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/relative_path.h"
#include "torvy/cli/lint/context/session_context.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/result_discard.h"
#include "torvy/cli/lint/runner/runner.h"
#include "torvy/cli/lint/service/service_impl.h"

namespace torvy::cli::lint::internal {
namespace {

namespace fs = std::filesystem;

constexpr char kNoCurrentResult[] = "No current result";

// Whether the finding at the review position deserves a prompt: whole-file
// and diff results always; a diagnostic when the last hold-the-line
// computation classified it new, or existing while the session shows those.
bool IsOffered(const Runner& runner, const LintResults& results) {
  const auto* diagnostics =
      dynamic_cast<const DiagnosticsLintResults*>(&results);
  if (diagnostics == nullptr) return true;
  if (runner.htl_result() == nullptr) return false;
  const Diagnostic* diagnostic = diagnostics->CurrentDiagnostic();
  if (runner.htl_result()->existing_diagnostics.contains(diagnostic)) {
    return runner.session_context()->options_.show_existing;
  }
  return runner.htl_result()->new_diagnostics.contains(diagnostic);
}

// The prompt of the current finding. Fixes that cannot be applied are still
// shown where their files can be read.
void FillPrompt(LintResults& results, bool applicable,
                pb::DiagnosticPrompt& prompt) {
  std::vector<FixPreview> fixes;
  if (applicable) {
    fixes = results.RenderFixes();
  } else {
    try {
      fixes = results.RenderFixes();
    } catch (const DiscardError&) {
      fixes.clear();
    }
    prompt.set_not_applicable(true);
  }
  for (FixPreview& fix : fixes) {
    pb::AutofixText* text = prompt.add_autofixes();
    for (const base::RelativePath& path : fix.files) {
      text->add_paths(path.string());
    }
    text->set_diff(std::move(fix.text));
  }
  prompt.set_diagnostic(results.IssueText());
  prompt.set_linter(results.LinterName());
  prompt.set_path(results.Path());
  prompt.set_formatter(results.IsFormatter());
}

}  // namespace

base::RelativePath RequestPath(const std::string& text) {
  try {
    return base::RelativePath(text);
  } catch (const std::runtime_error& error) {
    throw base::UserException(error.what());
  }
}

grpc::Status LintServiceImpl::GetCurrentDiagnostic(
    grpc::ServerContext* context,
    const pb::GetCurrentDiagnosticRequest* request,
    pb::GetCurrentDiagnosticResponse* response) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        Runner& runner = handle.runner();
        if (request->discard_all()) {
          runner.SkipAllFindings();
          return grpc::Status::OK;
        }
        // The runner never leaves an exhausted cursor current, so each skip
        // either lands on a finding or ends the walk.
        while (runner.current_findings() != nullptr) {
          LintResults& results = *runner.current_findings();
          if (IsOffered(runner, results) &&
              !(request->skip_without_autofix() && results.HasNoFix())) {
            try {
              FillPrompt(results, runner.CurrentFixesApplicable(),
                         *response->mutable_prompt());
            } catch (const DiscardError& error) {
              // A file gone or changed since the lint: the finding is
              // discarded as an applied fix would be, never an error.
              response->clear_prompt();
              runner.DiscardCurrentFinding(error, results.LinterName());
              continue;
            }
            if (!request->skip_without_autofix() ||
                response->prompt().autofixes_size() > 0) {
              break;
            }
            response->clear_prompt();
          }
          if (!runner.SkipCurrentFinding()) break;
        }
        return grpc::Status::OK;
      });
}

grpc::Status LintServiceImpl::Apply(grpc::ServerContext* context,
                                    const pb::ApplyRequest* request,
                                    pb::ApplyResponse*) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        if (!handle.runner().ApplyCurrentFinding(request->index())) {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              kNoCurrentResult);
        }
        return grpc::Status::OK;
      });
}

grpc::Status LintServiceImpl::Discard(grpc::ServerContext* context,
                                      const pb::DiscardRequest* request,
                                      pb::DiscardResponse*) {
  return HandleSessionRpc(
      context, request->session_id(), [&](Logger&, RunnerHandle& handle) {
        if (!handle.runner().SkipCurrentFinding()) {
          return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION,
                              kNoCurrentResult);
        }
        return grpc::Status::OK;
      });
}

grpc::Status LintServiceImpl::RestoreFiles(
    grpc::ServerContext* context, const pb::RestoreFilesRequest* request,
    pb::RestoreFilesResponse*) {
  return HandleSessionRpc(context, request->session_id(),
                          [&](Logger&, RunnerHandle& handle) {
                            std::vector<base::RelativePath> files;
                            for (const std::string& file : request->files()) {
                              files.push_back(RequestPath(file));
                            }
                            handle.runner().RestoreFiles(files);
                            return grpc::Status::OK;
                          });
}

}  // namespace torvy::cli::lint::internal
