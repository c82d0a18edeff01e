/*
 * Carries a formatter's unified diff from parsing to a preview and to patched files. Diff::Parse()
 * stores the text as it stands in a shared Factory, and a DiffLintResults is a one-step cursor
 * over it whose empty_ flag says whether the fix is done or skipped. ApplyFix() checks the target
 * and the names in the diff, lets git patch copies in a scratch directory, and hands the changed
 * contents to RewriteFiles(), so the real files are touched in the last step only.
 */
#include "torvy/cli/lint/linters/diff_lint_results.h"

#include <absl/strings/numbers.h>
#include <fcntl.h>
#include <fmt/color.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/auto_delete_dir.h"
#include "torvy/base/files/file.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/base/process/execute.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/file_overwrite_lint_results.h"
#include "torvy/cli/lint/results/file_rewrite.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;

const RE2& OldFileLine() {
  static const RE2 re(R"(--- ([^\t]+).*\n)");
  return re;
}

// The name ends at the first tab, where some tools put a time: "+++ a.txt\t2024-01-01" gives
// a.txt.
const RE2& NewFileLine() {
  static const RE2 re(R"(\+\+\+ ([^\t]+).*\n)");
  return re;
}

// Both counts are required. A short header such as "@@ -1 +1 @@" doesn't match, and
// RenderUnifiedDiff() then passes over it and goes on counting from the hunk before.
const RE2& HunkLine() {
  static const RE2 re(R"(@@ -([0-9]+),([0-9]+) \+([0-9]+),([0-9]+) @@(.*)\n)");
  return re;
}

// The lines of `text`, each with its line feed; a last line without one
// too.
std::vector<std::string_view> Lines(std::string_view text) {
  // The views point into `text`, whose storage must outlive them. "a\nb" gives "a\n" and "b"; an
  // empty text gives none.
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    const size_t stop = end == std::string_view::npos ? text.size() : end + 1;
    lines.push_back(text.substr(start, stop - start));
    start = stop;
  }
  return lines;
}

size_t Digits(uint64_t value) {
  size_t digits = 1;
  while (value >= 10) {
    value /= 10;
    ++digits;
  }
  return digits;
}

// The file names of the diff's "---" and "+++" lines, without /dev/null.
// Names that, resolved under `root`, could lead outside `fix_root` throw
// DiscardError kPatchFailed for `target`, before anything runs.
std::vector<base::RelativePath> NamedFiles(std::string_view diff,
                                           const base::AbsolutePath& root,
                                           const base::AbsolutePath& fix_root,
                                           const base::AbsolutePath& target) {
  static const RE2 header(R"((?:---|\+\+\+) ([^\t\n]+).*\n?)");
  // A pure rename has no "---" or "+++" line, so its names would go unchecked without this
  // pattern.
  static const RE2 git_header(R"((?:rename|copy) (?:from|to) ([^\n]+)\n?)");
  const fs::path canonical_root = fs::weakly_canonical(fix_root.path());
  std::vector<base::RelativePath> names;
  for (std::string_view line : Lines(diff)) {
    std::string name;
    if (!RE2::FullMatch(line, header, &name) &&
        !RE2::FullMatch(line, git_header, &name)) {
      continue;
    }
    if (name == "/dev/null") continue;
    const fs::path path(name);
    // Absolute names and names with a ".." part are refused by spelling alone, so "a/../b.txt"
    // fails although it stays inside.
    bool safe = !path.empty() && !path.has_root_path();
    for (const fs::path& part : path) safe = safe && part != "..";
    if (safe) {
      // Links anywhere along the name must stay inside the fix root.
      std::error_code error;
      const fs::path resolved = fs::weakly_canonical(root.path() / path, error);
      // weakly_canonical() also accepts names whose last parts don't exist. With a link from out
      // to /other, out/x resolves to /other/x, whose path relative to the fix root starts with
      // ".." and so counts as outside.
      const fs::path inside = resolved.lexically_relative(canonical_root);
      safe = !error && !inside.empty() && *inside.begin() != "..";
    }
    if (!safe) throw DiscardError(target.string(), DiscardReason::kPatchFailed);
    names.emplace_back(path);
  }
  return names;
}

// Every regular file below `dir`, relative to it.
std::set<base::RelativePath> FilesBelow(const fs::path& dir) {
  std::set<base::RelativePath> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    // Directories are left out, so the parents made by WriteFile() don't count in ApplyFix()'s
    // comparison.
    if (!entry.is_directory()) {
      files.insert(base::RelativePath(entry.path().lexically_relative(dir)));
    }
  }
  return files;
}

void WriteFile(const fs::path& path, std::string_view content) {
  fs::create_directories(path.parent_path());
  base::WriteNewContents(path, content);
}

}  // namespace

LintResultsMap Diff::Parse(const ActionResult& result) const {
  PRECONDITION(result.paths.size() == 1);
  const base::RelativePath key =
      result.linter.invocation.relative_dir / result.paths.front();
  ResultsBase base = MakeResultsBase(result.duration);
  LintResultsMap map;
  map[key] = std::make_shared<DiffLintResults::Factory>(
      std::move(base), key, std::string(result.GetOutput()));
  return map;
}

std::unique_ptr<LintResults> DiffLintResults::Factory::MakeResults(
    const base::AbsolutePath& root, fs::file_time_type since) const {
  // shared_from_this() needs a Factory that a shared_ptr already owns, as in Parse(). The cursor
  // shares that ownership, so the diff stays valid when the map is gone.
  return std::make_unique<DiffLintResults>(root, since, shared_from_this());
}

proto::v1::CheckToolResult DiffLintResults::Factory::Serialize() const {
  proto::v1::CheckToolResult result;
  proto::v1::DiffResult* out = result.mutable_diff_result();
  out->set_linter_name(base().linter_name);
  out->set_file(path_.string());
  out->set_diff(diff_);
  return result;
}

std::string DiffLintResults::LinterName() const {
  return factory_->base().linter_name;
}

bool DiffLintResults::IsFormatter() const {
  return factory_->base().is_formatter;
}

std::vector<base::RelativePath> DiffLintResults::AffectedFiles() {
  std::vector<base::RelativePath> files;
  for (std::string_view line : Lines(factory_->diff())) {
    std::string name;
    if (!RE2::FullMatch(line, NewFileLine(), &name)) continue;
    // Worked out on the spelling, without file access. Under /repo, "../up.txt" normalizes to
    // /up.txt, which is "../up.txt" seen from the root, and is dropped; "/abs/x" replaces the root
    // in the join and ends the same way.
    const fs::path relative = (root_.path() / name)
                                  .lexically_normal()
                                  .lexically_relative(root_.path());
    if (relative.empty() || relative.native().starts_with("..")) continue;
    files.emplace_back(relative);
  }
  return files;
}

std::vector<FixPreview> DiffLintResults::RenderFixes() {
  FixPreview preview;
  preview.files.push_back(factory_->path());
  preview.text = RenderUnifiedDiff(factory_->diff(), factory_->path().string());
  return {std::move(preview)};
}

std::string DiffLintResults::IssueText() const {
  return FormattingIssueText(factory_->path().string(),
                             factory_->base().fix_prompt,
                             factory_->base().linter_name);
}

void DiffLintResults::ApplyFix(size_t index) {
  PRECONDITION(!empty_);
  PRECONDITION(index == 0);
  const base::AbsolutePath full = root_ / factory_->path();
  ThrowIfModifiedSince(full.path(), since_);
  ThrowIfNotWritable(full.path());
  const std::string& diff = factory_->diff();
  const std::vector<base::RelativePath> names =
      NamedFiles(diff, root_, fix_root_, full);

  // git writes patched files in place and may leave some patched when a
  // later hunk fails, so it works on copies.
  base::AutoDeleteDir scratch = base::AutoDeleteDir::Create("diff-apply-");
  // git's upward search for a repository stops at a ceiling directory, but a ceiling doesn't
  // exclude the directory git starts in. Hence the copies sit one level below scratch, which is
  // the ceiling.
  const fs::path work = scratch.path() / "work";
  fs::create_directories(work);
  std::vector<base::RelativePath> present;
  std::vector<std::string> old_contents;
  // The set drops names repeated by the "---" and "+++" lines. present and old_contents grow
  // together, so one index means the same file in both. A name without a regular file isn't
  // copied; git then fails on it or creates it, and both are refused below.
  for (const base::RelativePath& name :
       std::set<base::RelativePath>(names.begin(), names.end())) {
    const base::AbsolutePath file = root_ / name;
    if (!fs::is_regular_file(file.path())) continue;
    CheckRewritable(fix_root_, file, since_);
    old_contents.push_back(ReadWholeFile(file));
    present.push_back(name);
    WriteFile(work / name.path(), old_contents.back());
  }

  base::File input = base::File::TempFile();
  input.Write(diff);
  input.Flush();
  // Writing leaves the position at the end of the diff; without the seek, git's input would start
  // there.
  input.Seek(0, SEEK_SET);
  base::ExecuteOptions options;
  options.run_from = work.string();
  options.stdin_file = &input;
  options.capture_stdout = true;
  options.capture_stderr = true;
  base::ProcessEnvironment env;
  for (const char* name : {"HOME", "PATH", "USER"}) {
    if (const char* value = std::getenv(name)) env.Set(name, value);
  }
  // The copies must not be taken for part of a repository around them.
  env.Set("GIT_CEILING_DIRECTORIES", scratch.path().string());
  options.env = std::move(env);
  const base::ExecutionResult run =
      base::Execute({"git", "apply", "-p0"}, std::move(options));
  if (run.exit_status != base::ExitStatus::kExited || run.exit_code != 0) {
    throw DiscardError(full.string(), DiscardReason::kPatchFailed);
  }
  // Formatters change files; a diff that adds or removes one is refused
  // rather than half applied.
  if (FilesBelow(work) !=
      std::set<base::RelativePath>(present.begin(), present.end())) {
    throw DiscardError(full.string(), DiscardReason::kPatchFailed);
  }

  std::vector<std::string> new_contents;
  new_contents.reserve(present.size());
  std::vector<FileRewrite> rewrites;
  for (size_t i = 0; i < present.size(); ++i) {
    new_contents.push_back(
        ReadWholeFile(base::AbsolutePath(work) / present[i]));
  }
  for (size_t i = 0; i < present.size(); ++i) {
    if (new_contents[i] == old_contents[i]) continue;
    rewrites.push_back(FileRewrite{root_ / present[i], new_contents[i], since_,
                                   old_contents[i]});
  }
  RewriteFiles(fix_root_, rewrites);
  // Set only once RewriteFiles() has returned: if anything above throws, the cursor stays on this
  // fix. After success, a second call fails the first precondition.
  empty_ = true;
}

std::string RenderUnifiedDiff(const std::string& diff,
                              const std::string& path) {
  const auto gray = fmt::fg(fmt::terminal_color::bright_black);
  std::string out;
  uint64_t shown = 0;
  uint64_t hunks = 0;
  uint64_t old_line = 1;
  size_t width = 0;
  size_t cut_length = 0;
  size_t cut_width = 0;
  for (std::string_view line : Lines(diff)) {
    std::string name;
    if (RE2::FullMatch(line, OldFileLine())) continue;
    if (RE2::FullMatch(line, NewFileLine(), &name)) {
      if (name == path) continue;
      out += fmt::format(fmt::emphasis::bold | fmt::emphasis::underline, "{}\n",
                         name);
      hunks = 0;
      continue;
    }
    std::string start_text, count_text;
    uint64_t start = 0, count = 0, sum = 0;
    if (RE2::FullMatch(line, HunkLine(), &start_text, &count_text) &&
        absl::SimpleAtoi(start_text, &start) &&
        absl::SimpleAtoi(count_text, &count) &&
        !__builtin_add_overflow(start, count, &sum)) {
      width = sum == 0 ? 1 : Digits(sum);
      old_line = start;
      if (hunks != 0) {
        out += "\n";
        ++hunks;
      } else {
        hunks = 1;
      }
      continue;
    }
    if (line.empty()) continue;
    std::optional<fmt::text_style> style;
    bool numbered = true;
    switch (line.front()) {
      case ' ':
        break;
      case '+':
        style = fmt::fg(fmt::terminal_color::green);
        numbered = false;
        break;
      case '-':
        style = fmt::fg(fmt::terminal_color::red);
        break;
      default:
        continue;
    }
    // Reached before the 51st line is added, so this length keeps the first 50. The width is saved
    // too, as a later hunk may change it.
    if (shown == 50) {
      cut_length = out.size();
      cut_width = width;
    }
    // An added line has no place on the old side, so it gets a blank column and leaves old_line
    // alone.
    if (numbered) {
      out += fmt::format(gray, "  {:>{}} | ", old_line++, width);
    } else {
      out += fmt::format(gray, "  {:>{}} | ", "", width);
    }
    const std::string_view body = line.substr(1);
    out += style ? fmt::format(*style, "{}", body) : std::string(body);
    ++shown;
  }
  // 52 lines are shown whole; 53 are cut back to 50 and the note says 3. cut_length is set by
  // then, because shown has passed 50.
  if (shown >= 53) {
    out.resize(cut_length);
    out += fmt::format(gray, "  {:>{}} | ...{} additional lines hidden...\n",
                       "", cut_width, shown - 50);
  }
  return out;
}

}  // namespace torvy::cli::lint
