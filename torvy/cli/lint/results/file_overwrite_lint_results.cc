/*
 * Presents a whole-file rewrite by a tool as a lint result with a single fix. The Factory holds
 * the old and new contents, or no change when they are equal, and shares itself with the results
 * it makes. A result reads names, path and contents from it but keeps its own empty_ flag, which
 * ApplyFix sets, so applying a fix leaves the Factory and other results as they were.
 */
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"

#include <fmt/color.h>
#include <fmt/format.h>

#include "torvy/base/exceptions.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diff_preview.h"
#include "torvy/cli/lint/results/file_rewrite.h"

namespace torvy::cli::lint {

FileOverwriteLintResults::Factory::Factory(ResultsBase base,
                                           std::string old_content,
                                           std::string new_content,
                                           base::RelativePath path)
    : LintResultsFactory(std::move(base)), path_(std::move(path)) {
  // The comparison has to come before the moves. Equal contents leave change_ unset, which is what
  // Serialize, RenderFixes and the initial empty_ go by.
  if (old_content != new_content) {
    change_.emplace(std::move(old_content), std::move(new_content));
  }
}

proto::v1::CheckToolResult FileOverwriteLintResults::Factory::Serialize()
    const {
  proto::v1::CheckToolResult result;
  proto::v1::FormattingResult* out = result.mutable_formatting_result();
  out->set_linter_name(base().linter_name);
  out->set_file(path_.string());
  // Only the new text is written; the old content doesn't travel in the message.
  if (change_) out->set_replacement_text(change_->second);
  return result;
}

std::unique_ptr<LintResults> FileOverwriteLintResults::Factory::MakeResults(
    const base::AbsolutePath& root,
    std::filesystem::file_time_type since) const {
  // shared_from_this needs a Factory already owned by a shared_ptr and throws std::bad_weak_ptr
  // otherwise.
  return std::make_unique<FileOverwriteLintResults>(root, since,
                                                    shared_from_this());
}

// empty_ is read through the member, since the parameter has been moved from by then; factory_
// must therefore be declared before empty_.
FileOverwriteLintResults::FileOverwriteLintResults(
    base::AbsolutePath root, std::filesystem::file_time_type since,
    std::shared_ptr<const Factory> factory)
    : LintResults(std::move(root), since),
      factory_(std::move(factory)),
      empty_(!factory_->change().has_value()) {}

std::string FileOverwriteLintResults::LinterName() const {
  return factory_->base().linter_name;
}

bool FileOverwriteLintResults::IsFormatter() const {
  return factory_->base().is_formatter;
}

std::vector<base::RelativePath> FileOverwriteLintResults::AffectedFiles() {
  return {factory_->path()};
}

// Returns one preview even without a change, then with empty text. As it reads the Factory and not
// empty_, the diff can still be rendered after ApplyFix.
std::vector<FixPreview> FileOverwriteLintResults::RenderFixes() {
  FixPreview preview;
  preview.files.push_back(factory_->path());
  if (const auto& change = factory_->change()) {
    RenderDiffPreview(preview.text, change->first.data(), change->first.size(),
                      change->second.data(), change->second.size(), root_,
                      factory_->path());
  }
  return {std::move(preview)};
}

std::string FileOverwriteLintResults::IssueText() const {
  return FormattingIssueText(factory_->path().string(),
                             factory_->base().fix_prompt,
                             factory_->base().linter_name);
}

void FileOverwriteLintResults::ApplyFix(size_t index) {
  // A false empty_ also guarantees that change() holds a value, which the dereferences below rely
  // on.
  PRECONDITION(!empty_);
  PRECONDITION(index == 0);
  const FileRewrite rewrite{root_ / factory_->path(),
                            factory_->change()->second, since_,
                            factory_->change()->first};
  RewriteFiles(fix_root_, {&rewrite, 1});
  // Reached only if RewriteFiles returns, so after an exception the fix still counts as open. A
  // second call after success fails the first precondition.
  empty_ = true;
}

std::string FormattingIssueText(const std::string& path,
                                const std::string& fix_prompt,
                                const std::string& linter_name) {
  const auto gray = fmt::fg(fmt::terminal_color::bright_black);
  std::string text;
  text += fmt::format(fmt::emphasis::bold | fmt::emphasis::underline, "{}\n",
                      base::HarmlessText(path, false));
  // The issue concerns the file as a whole, so the position is a fixed one.
  text += fmt::format(gray | fmt::emphasis::bold, " 1:1");
  text += fmt::format(fmt::fg(fmt::terminal_color::red), "  {}", "high");
  // The fallback text is used only for an empty prompt; a given prompt goes through HarmlessText
  // like the path and linter name.
  text += fmt::format("  {}", fix_prompt.empty()
                                  ? std::string("Incorrect formatting")
                                  : base::HarmlessText(fix_prompt, false));
  text += fmt::format(gray | fmt::emphasis::bold, "  {}\n",
                      base::HarmlessText(linter_name, false));
  return text;
}

}  // namespace torvy::cli::lint
