#include "torvy/cli/lint/landing/ignore_directives.h"

#include <stdexcept>
#include <string>

#include "torvy/cli/lint/landing/drop_diagnostics.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

namespace torvy::cli::lint {
namespace {

// Whether a directive of `record` under `key` suppresses a finding on
// `line`; marks the directive used when it does.
bool Suppresses(FileNoCheck& record, const NoCheckKey& key, uint64_t line) {
  const NoCheckEntry* entry = record.FindKey(key);
  if (entry == nullptr) return false;
  auto* found = record.FindEntry(*entry);
  if (found == nullptr) {
    throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
  }
  NoCheckUsage& usage = found->second;
  // A directive on its own line covers the first line it is used on only.
  if (entry->scope == NoCheckScope::kPrecedingLine && usage.used &&
      usage.used_line != line) {
    return false;
  }
  usage.used = true;
  if (entry->scope == NoCheckScope::kPrecedingLine) usage.used_line = line;
  return true;
}

bool IsSuppressed(const std::string& linter, const Diagnostic& diagnostic,
                  NoCheck& nocheck) {
  auto file = nocheck.files().find(diagnostic.file_path.path.string());
  if (file == nocheck.files().end()) return false;
  FileNoCheck& record = file->second;
  return Suppresses(record, NoCheckKey{diagnostic.line, linter, ""},
                    diagnostic.line) ||
         Suppresses(
             record,
             NoCheckKey{diagnostic.line, linter, diagnostic.diagnostic_name},
             diagnostic.line);
}

// A formatter's rewrite of a file whose directives ignore that formatter
// for the whole file is dropped: the file counts as formatted.
std::shared_ptr<const LintResultsFactory> SuppressFormatter(
    std::shared_ptr<const LintResultsFactory> factory, NoCheck& nocheck) {
  const auto* overwrite =
      dynamic_cast<const FileOverwriteLintResults::Factory*>(factory.get());
  if (overwrite == nullptr || !overwrite->change()) return factory;
  auto file = nocheck.files().find(overwrite->path().string());
  if (file == nocheck.files().end()) return factory;
  FileNoCheck& record = file->second;
  const std::string& linter = overwrite->base().linter_name;
  const NoCheckEntry* entry = record.FindKey(NoCheckKey{0, linter, ""});
  if (entry == nullptr) return factory;
  auto* found = record.FindEntry(*entry);
  if (found == nullptr) {
    throw std::out_of_range("absl::container_internal::raw_hash_map<>::at");
  }
  found->second.used = true;
  const std::string& text = overwrite->change()->first;
  return std::make_shared<FileOverwriteLintResults::Factory>(
      overwrite->base(), text, text, overwrite->path());
}

}  // namespace

std::shared_ptr<const LintResultsFactory> ApplyIgnoreDirectives(
    std::shared_ptr<const LintResultsFactory> factory, NoCheck& nocheck,
    Tree tree) {
  if (factory == nullptr) return factory;
  const std::string linter = factory->base().linter_name;
  factory =
      DropDiagnostics(std::move(factory), [&](const Diagnostic& diagnostic) {
        return IsSuppressed(linter, diagnostic, nocheck);
      });
  if (tree == Tree::kCurrent) {
    factory = SuppressFormatter(std::move(factory), nocheck);
  }
  return factory;
}

}  // namespace torvy::cli::lint
