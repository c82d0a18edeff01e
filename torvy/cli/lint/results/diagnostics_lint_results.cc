/*
 * Turns a linter's diagnostics into a checked list and walks a cursor over it that previews and
 * writes autofixes. The factory filters and sorts once, checks offsets against the files, and is
 * then shared read-only with the cursor, which keeps pointers into its list. For the current
 * diagnostic, ComputeOutputs() builds the full new content of each file and caches it for both
 * RenderFixes() and ApplyFix(). After a write, the applied replacements and the shifts derived
 * from them translate the linter's original offsets into positions in the file as it now stands.
 */
#include "torvy/cli/lint/results/diagnostics_lint_results.h"

#include <absl/container/flat_hash_map.h>
#include <fcntl.h>
#include <fmt/color.h>
#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/file.h"
#include "torvy/base/strings/strings.h"
#include "torvy/cli/lint/proto/v1/lint_results.pb.h"
#include "torvy/cli/lint/results/diff_preview.h"
#include "torvy/cli/lint/results/file_rewrite.h"
#include "torvy/cli/lint/results/line_index.h"
#include "torvy/cli/lint/results/result_discard.h"

namespace torvy::cli::lint {

namespace fs = std::filesystem;

namespace {

// The trigger path is not looked at, so a diagnostic whose trigger alone lies outside is kept.
bool TouchesOutside(const Diagnostic& diagnostic) {
  if (diagnostic.file_path.outside_repository) return true;
  for (const Range& range : diagnostic.affected_ranges) {
    if (range.file_path.outside_repository) return true;
  }
  for (const Autofix& autofix : diagnostic.autofix_options) {
    for (const Replacement& r : autofix.replacements) {
      if (r.file_path.outside_repository) return true;
    }
  }
  return false;
}

// The path "." stands for a diagnostic that belongs to no file. The cursor passes over such
// entries, but they still count and are stored.
bool HasFile(const Diagnostic& diagnostic) {
  return diagnostic.file_path.path.string() != ".";
}

// Whether two replacements of one autofix in the same file overlap; the
// fixed content is built in one pass and needs them disjoint.
bool OverlapsItself(const Autofix& autofix) {
  // Holds the end of the last replacement seen per file, which suffices because the factory sorted
  // them by offset. With 2 to 6 followed by offset 3, 3 < 6 is an overlap; with 2 to 4 followed by
  // offset 4, the two only touch and both stand. Two insertions at offset 5 also pass, as the
  // first one ends at 5.
  absl::flat_hash_map<DiagnosticPath, uint64_t> ends;
  for (const Replacement& r : autofix.replacements) {
    const auto [it, inserted] =
        ends.try_emplace(r.file_path, r.offset + r.length);
    if (inserted) continue;
    if (r.offset < it->second) return true;
    it->second = r.offset + r.length;
  }
  return false;
}

// The switch has no default, so a compiler can point out a newly added level. High and none both
// leave it and share red.
fmt::text_style LevelStyle(Level level) {
  switch (level) {
    case Level::kNote:
      return fmt::fg(fmt::terminal_color::bright_black);
    case Level::kLow:
      return fmt::fg(fmt::terminal_color::yellow);
    case Level::kMedium:
      return fmt::fg(fmt::terminal_color::magenta);
    case Level::kHigh:
    case Level::kNone:
      break;
  }
  return fmt::fg(fmt::terminal_color::red);
}

}  // namespace

DiagnosticsLintResults::Factory::Factory(ResultsBase base,
                                         std::string file_group_name,
                                         std::vector<Diagnostic> diagnostics)
    : LintResultsFactory(std::move(base)),
      file_group_name_(std::move(file_group_name)) {
  // Dropping comes before the position check below: an outside file carries the path "." and often
  // a real line number, so it would otherwise throw instead of being left out.
  diagnostics.erase(
      std::remove_if(diagnostics.begin(), diagnostics.end(), TouchesOutside),
      diagnostics.end());
  for (Diagnostic& diagnostic : diagnostics) {
    if (!HasFile(diagnostic) &&
        (diagnostic.line != 0 || diagnostic.column != 0)) {
      throw std::runtime_error(
          "Diagnostics with an empty file path may only be at position 0:0");
    }
    for (Autofix& autofix : diagnostic.autofix_options) {
      // Offset order is what OverlapsItself() and the single pass in ComputeOutputs() rely on.
      // Length breaks ties so that an insertion precedes a replacement at the same offset: (1, 0)
      // then (1, 2) is disjoint, while the reverse would count as an overlap. The sort is stable,
      // so insertions at one offset keep the linter's order.
      std::stable_sort(autofix.replacements.begin(), autofix.replacements.end(),
                       [](const Replacement& a, const Replacement& b) {
                         return std::tie(a.offset, a.length) <
                                std::tie(b.offset, b.length);
                       });
    }
  }
  diagnostics_ = std::move(diagnostics);
}

uint32_t DiagnosticsLintResults::Factory::ResultCount() const {
  return static_cast<uint32_t>(diagnostics_.size());
}

// Stores the filtered and sorted list, which is why a restored factory can take it unchanged. The
// file group name is not written and has to be supplied again on restoring.
proto::v1::CheckToolResult DiagnosticsLintResults::Factory::Serialize() const {
  proto::v1::CheckToolResult result;
  proto::v1::Diagnostics* out = result.mutable_diagnostics_result();
  out->set_linter_name(base().linter_name);
  for (const Diagnostic& diagnostic : diagnostics_) {
    DiagnosticToProto(diagnostic, *out->add_diagnostics());
  }
  return result;
}

void DiagnosticsLintResults::Factory::ThrowIfFixesSplitCharacters(
    const base::AbsolutePath& root) const {
  FileLineIndexCache files;
  for (const Diagnostic& diagnostic : diagnostics_) {
    for (const Autofix& autofix : diagnostic.autofix_options) {
      for (const Replacement& r : autofix.replacements) {
        // A pointer, because the reference is obtained inside the try block and used after it.
        const FileLineIndex* file = nullptr;
        try {
          file = &GetFileLineIndex(files, (root / r.file_path.path).string(),
                                   std::nullopt);
        } catch (const std::exception&) {
          continue;
        }
        // Both ends are tested; for an insertion they are the same offset. An offset past the end
        // is left to CheckFiles(), which reports it as out of bounds.
        for (const uint64_t offset : {r.offset, r.offset + r.length}) {
          if (offset > file->content.size() ||
              IsCharacterBoundary(file->content, offset)) {
            continue;
          }
          throw base::ExternalException(fmt::format(
              "{} gave a fix that splits a character of {} at byte {}",
              base().linter_name, r.file_path.path, offset));
        }
      }
    }
  }
}

// The files are checked before a cursor exists, so a cursor starts with offsets that fit. The
// factory must already be owned by a shared_ptr, otherwise shared_from_this() throws
// std::bad_weak_ptr.
std::unique_ptr<LintResults> DiagnosticsLintResults::Factory::MakeResults(
    const base::AbsolutePath& root, fs::file_time_type since) const {
  CheckFiles(root, since);
  return std::make_unique<DiagnosticsLintResults>(root, since,
                                                  shared_from_this());
}

void DiagnosticsLintResults::Factory::CheckFiles(
    const base::AbsolutePath& root, fs::file_time_type since) const {
  // Fixes of one file ask its stat once; a result's fixes are mostly in
  // one or two files, looked up in a list.
  std::vector<std::pair<const std::string*, uintmax_t>> sizes;
  for (const Diagnostic& diagnostic : diagnostics_) {
    for (const Autofix& autofix : diagnostic.autofix_options) {
      for (const Replacement& r : autofix.replacements) {
        const std::string& path = r.file_path.path.string();
        auto found = std::find_if(
            sizes.begin(), sizes.end(),
            [&path](const auto& entry) { return *entry.first == path; });
        if (found == sizes.end()) {
          sizes.emplace_back(
              &path,
              SizeIfNotModifiedSince((root / r.file_path.path).path(), since));
          // Taken anew, since emplace_back() may have moved the elements and invalidated the
          // iterator.
          found = sizes.end() - 1;
        }
        const uintmax_t size = found->second;
        // An end equal to the size is allowed, so text can be appended: in a file of 10 bytes,
        // offset 10 with length 0 passes, while offset 8 with length 3 ends at 11 and throws.
        if (r.offset > size || r.offset + r.length > size) {
          throw std::runtime_error(fmt::format(
              "Autofix replacement was out of bounds for the file {} "
              "(replacement offset: {}, replacement length: {}, file size: "
              "{})",
              r.file_path.path, r.offset, r.length, size));
        }
      }
    }
  }
}

// Moves to the first diagnostic with a file at once, so a list without one is at its end from the
// start.
DiagnosticsLintResults::DiagnosticsLintResults(
    base::AbsolutePath root, fs::file_time_type since,
    std::shared_ptr<const Factory> factory)
    : LintResults(std::move(root), since), factory_(std::move(factory)) {
  SkipToFile();
}

void DiagnosticsLintResults::SkipToFile() {
  const std::vector<Diagnostic>& diagnostics = factory_->diagnostics();
  for (; index_ < diagnostics.size(); ++index_) {
    current_diagnostic_ = &diagnostics[index_];
    if (HasFile(*current_diagnostic_)) return;
  }
  // The loop has left the pointer on the last diagnostic it skipped, so it must be cleared for the
  // end to read as null.
  current_diagnostic_ = nullptr;
}

bool DiagnosticsLintResults::AtEnd() const {
  return index_ == factory_->diagnostics().size();
}

std::string DiagnosticsLintResults::LinterName() const {
  return factory_->base().linter_name;
}

bool DiagnosticsLintResults::IsFormatter() const {
  return factory_->base().is_formatter;
}

// The cached outputs belong to the diagnostic being left and have to go before the position moves.
// Do not call this at the end: AtEnd() tests for equality, and a further step would carry index_
// past the size.
void DiagnosticsLintResults::Next() {
  DiscardOutputs();
  current_diagnostic_ = nullptr;
  ++index_;
  SkipToFile();
}

// Collects the files over all autofixes of the diagnostic, each once, in the order the sorted
// replacements first touch them.
std::vector<base::RelativePath> DiagnosticsLintResults::AffectedFiles() {
  PRECONDITION(current_diagnostic_ != nullptr);
  std::vector<base::RelativePath> files;
  std::vector<const DiagnosticPath*> seen;
  for (const Autofix& autofix : current_diagnostic_->autofix_options) {
    for (const Replacement& r : autofix.replacements) {
      if (std::none_of(seen.begin(), seen.end(), [&](const DiagnosticPath* p) {
            return *p == r.file_path;
          })) {
        seen.push_back(&r.file_path);
        files.push_back(r.file_path.path);
      }
    }
  }
  return files;
}

// The first line holds path and position for the heading, the second repeats the position in front
// of level, message, linter and rule.
std::string DiagnosticsLintResults::IssueText() const {
  PRECONDITION(current_diagnostic_ != nullptr);
  const Diagnostic& d = *current_diagnostic_;
  const auto gray = fmt::fg(fmt::terminal_color::bright_black);
  std::string text;
  // Everything but the numbers comes from the repository or its linter.
  text += fmt::format(fmt::emphasis::bold | fmt::emphasis::underline, "{}",
                      base::HarmlessText(d.file_path.path.string(), false));
  text += fmt::format(gray | fmt::emphasis::underline, ":{}:{}\n", d.line,
                      d.column);
  text += fmt::format(gray | fmt::emphasis::bold, " {}:{}", d.line, d.column);
  text += fmt::format(LevelStyle(d.level), "  {}", LevelWord(d.level));
  text += fmt::format("  {}", base::HarmlessText(d.message, false));
  text += fmt::format(gray | fmt::emphasis::bold, "  {}/{}\n",
                      base::HarmlessText(factory_->base().linter_name, false),
                      base::HarmlessText(d.diagnostic_name, false));
  return text;
}

base::AbsolutePath DiagnosticsLintResults::FullPath(
    const DiagnosticPath& path) const {
  return root_ / path.path;
}

// Returns a reference that stays valid until ApplyFix() clears open_files_: each string sits
// behind its own unique_ptr, so a rehash of the map does not move it. The writability check and
// the root check run only when the file is first read; later calls answer from the cache.
const std::string& DiagnosticsLintResults::Open(const DiagnosticPath& path) {
  if (const auto it = open_files_.find(path); it != open_files_.end()) {
    return *it->second;
  }
  const base::AbsolutePath full = FullPath(path);
  ThrowIfNotWritable(full.path());
  // Shown from where the file resolves: in the fix root, or (a snapshot's
  // own copy, which takes no fix) in the root.
  const fs::path target = ResolvesInside(fix_root_, full)
                              ? CheckInsideRoot(fix_root_, full)
                              : CheckInsideRoot(root_, full);
  base::File file = base::File::Open(target, O_RDONLY, "rb");
  auto content = std::make_unique<std::string>(TakeBuffer());
  file.AppendRemaining(*content);
  // Bound before the pointer is moved into the map; the string itself stays where it is.
  const std::string& result = *content;
  open_files_.emplace(path, std::move(content));
  return result;
}

std::string DiagnosticsLintResults::TakeBuffer() {
  if (spare_buffers_.empty()) return {};
  std::string buffer = std::move(spare_buffers_.back());
  spare_buffers_.pop_back();
  return buffer;
}

// Keeps at most three buffers, and only those of 65536 bytes or more, as small ones cost little to
// allocate again. A buffer that is not kept stays with the caller and is freed there.
void DiagnosticsLintResults::Recycle(std::string&& buffer) {
  constexpr size_t kSpareBuffers = 3;
  constexpr size_t kWorthKeeping = 1 << 16;
  if (spare_buffers_.size() >= kSpareBuffers ||
      buffer.capacity() < kWorthKeeping) {
    return;
  }
  buffer.clear();
  spare_buffers_.push_back(std::move(buffer));
}

void DiagnosticsLintResults::DiscardOutputs() {
  if (!output_file_maps_.has_value()) return;
  for (OutputFiles& files : *output_file_maps_) {
    for (auto& [path, out] : files) Recycle(std::move(out.content));
  }
  // An empty optional means "not computed", which makes the next ComputeOutputs() build them
  // again.
  output_file_maps_.reset();
}

// Compares in the linter's original offsets, where applied replacements are sorted and disjoint,
// so only the two neighbours matter. With bytes 10 to 15 applied, offset 8 length 3 reaches 11 and
// conflicts through the one after; offset 12 conflicts through the one before; offset 15 only
// touches it and is free.
bool DiagnosticsLintResults::ConflictsWithApplied(const Replacement& r) const {
  const auto it = applied_.find(r.file_path);
  if (it == applied_.end()) return false;
  const std::vector<const Replacement*>& applied = it->second;
  const auto after = std::upper_bound(
      applied.begin(), applied.end(), r.offset,
      [](uint64_t offset, const Replacement* a) { return offset < a->offset; });
  if (after != applied.end() && (*after)->offset < r.offset + r.length) {
    return true;
  }
  if (after != applied.begin()) {
    const Replacement& before = **(after - 1);
    // An equal offset conflicts even when both are insertions, since the length test alone would
    // let a second insertion at the same place through.
    if (r.offset == before.offset || r.offset < before.offset + before.length) {
      return true;
    }
  }
  return false;
}

// Leaves one of three states: one map per autofix, an empty list when no fix can be offered, or,
// after an exception, nothing computed.
void DiagnosticsLintResults::ComputeOutputs() {
  if (output_file_maps_.has_value()) return;
  // Set to an empty list first, so that the early returns below are remembered as "no fix". A
  // single overlapping autofix withdraws all autofixes of the diagnostic.
  output_file_maps_.emplace();
  const Diagnostic& d = *current_diagnostic_;
  for (const Autofix& autofix : d.autofix_options) {
    if (OverlapsItself(autofix)) return;
    for (const Replacement& r : autofix.replacements) {
      if (ConflictsWithApplied(r)) return;
    }
  }
  // A discard while building leaves nothing behind, so the next call
  // checks the files again instead of offering no fix.
  struct Reset {
    std::optional<std::vector<OutputFiles>>& maps;
    bool done = false;
    ~Reset() {
      if (!done) maps.reset();
    }
  } reset{output_file_maps_};
  std::vector<OutputFiles> maps;
  for (const Autofix& autofix : d.autofix_options) {
    OutputFiles files;
    for (const Replacement& r : autofix.replacements) {
      const base::AbsolutePath full = FullPath(r.file_path);
      ThrowIfDiscarded(full.path());
      // The shifts are sorted by original offset and hold running totals, so the last one before
      // r.offset is the whole correction. After "+++" was inserted at 10, a replacement at 20
      // starts at 23 and one at 5 stays at 5.
      int64_t delta = 0;
      if (const auto it = shifts_.find(r.file_path); it != shifts_.end()) {
        for (const Shift& shift : it->second) {
          if (shift.first >= r.offset) break;
          delta = shift.second;
        }
      }
      auto entry = std::find_if(files.begin(), files.end(), [&](const auto& f) {
        return f.first == r.file_path;
      });
      const std::string& current = Open(r.file_path);
      if (entry == files.end()) {
        files.emplace_back(r.file_path, FixOutput{0, TakeBuffer()});
        entry = files.end() - 1;
        entry->second.content.reserve(current.size() +
                                      r.replacement_text.size());
      }
      FixOutput& out = entry->second;
      const int64_t start = delta + static_cast<int64_t>(r.offset);
      // The file shrank without a newer modification time: the offsets no
      // longer describe it.
      if (start < static_cast<int64_t>(out.consumed) ||
          static_cast<uint64_t>(start) + r.length > current.size()) {
        throw DiscardError(full.string(), DiscardReason::kModified);
      }
      // Copies the untouched text since the previous replacement, then the new text, then skips
      // what it replaces. For 5 bytes at offset 10 replaced by "xyz", bytes 0 to 9 are copied,
      // "xyz" is added and reading goes on at 15.
      out.content.append(current, out.consumed,
                         static_cast<uint64_t>(start) - out.consumed);
      out.content += r.replacement_text;
      out.consumed = static_cast<uint64_t>(start) + r.length;
    }
    // Appends what follows the last replacement, which can only happen once all replacements of
    // the autofix are in.
    for (auto& [path, out] : files) {
      const std::string& current = Open(path);
      out.content.append(current, out.consumed);
      out.consumed = current.size();
    }
    maps.push_back(std::move(files));
  }
  output_file_maps_ = std::move(maps);
  // Set only after the result is stored, as the guard would otherwise reset it on return.
  reset.done = true;
}

std::vector<FixPreview> DiagnosticsLintResults::RenderFixes() {
  ComputeOutputs();
  std::vector<FixPreview> previews;
  const std::vector<Autofix>& autofixes = current_diagnostic_->autofix_options;
  // Previews come in autofix order, so a preview's position is the index that ApplyFix() takes.
  for (size_t i = 0; i < output_file_maps_->size(); ++i) {
    const OutputFiles& files = (*output_file_maps_)[i];
    FixPreview preview;
    bool first_file = true;
    for (const auto& [path, out] : files) {
      preview.files.push_back(path.path);
      const std::string& current = Open(path);
      std::string rendered;
      const uint64_t first_changed = RenderDiffPreview(
          rendered, current.data(), current.size(), out.content.data(),
          out.content.size(), root_, path.path);
      // Headers are needed only to tell several files apart. A first changed line of 0 means there
      // is none to name, and the header shows the path alone.
      if (files.size() >= 2) {
        preview.text += first_file ? " " : "\n ";
        preview.text +=
            first_changed != 0
                ? fmt::format(fmt::emphasis::underline, "{}:{}\n\n",
                              base::HarmlessText(path.path.string(), false),
                              first_changed)
                : fmt::format(fmt::emphasis::underline, "{}\n\n",
                              base::HarmlessText(path.path.string(), false));
      }
      first_file = false;
      preview.text += rendered;
      if (!autofixes[i].message.empty()) {
        preview.text +=
            fmt::format(fmt::emphasis::bold, "\n  {}\n",
                        base::HarmlessText(autofixes[i].message, false));
      }
    }
    previews.push_back(std::move(preview));
  }
  return previews;
}

void DiagnosticsLintResults::ApplyFix(size_t index) {
  ComputeOutputs();
  const std::vector<OutputFiles>& output_file_maps = *output_file_maps_;
  // When fixes were withdrawn the list is empty, so every index fails here and nothing is written.
  PRECONDITION(index < output_file_maps.size());
  const OutputFiles& files = output_file_maps[index];

  // Every file is checked and staged before the first is replaced, and the
  // bookkeeping changes only once all are written, so it always matches
  // the disk.
  std::vector<FileRewrite> rewrites;
  rewrites.reserve(files.size());
  for (const auto& [path, out] : files) {
    // A file the cursor has already written is newer than since_, so it is judged by the time of
    // that write instead.
    const auto written = written_mtimes_.find(path);
    rewrites.push_back(
        FileRewrite{FullPath(path), out.content,
                    written != written_mtimes_.end() ? written->second : since_,
                    Open(path)});
  }
  // If this throws, nothing below has run and the cursor still rests on the same fix, which can be
  // tried again.
  const std::vector<fs::file_time_type> mtimes =
      RewriteFiles(fix_root_, rewrites);

  for (size_t i = 0; i < files.size(); ++i) {
    written_mtimes_[files[i].first] = mtimes[i];
  }
  // Later fixes read the new contents again, so a change made behind the
  // cursor's back is seen rather than overwritten.
  for (auto& [path, content] : open_files_) Recycle(std::move(*content));
  open_files_.clear();
  // Stores pointers into the factory's list, which stay valid because the cursor shares ownership
  // of the factory and the list no longer changes.
  for (const Replacement& r :
       current_diagnostic_->autofix_options[index].replacements) {
    applied_[r.file_path].push_back(&r);
  }
  for (const auto& [path, out] : files) {
    std::vector<const Replacement*>& applied = applied_[path];
    std::stable_sort(applied.begin(), applied.end(),
                     [](const Replacement* a, const Replacement* b) {
                       return a->offset < b->offset;
                     });
    std::vector<Shift>& shifts = shifts_[path];
    // Rebuilt from the start, as a new replacement at a low offset changes every total after it.
    // With +3 bytes at 10 and +1 at 20 the list is (10, 3), (20, 4); a replacement at 5 that keeps
    // the size puts (5, 0) in front.
    shifts.clear();
    int64_t total = 0;
    for (const Replacement* r : applied) {
      // Computed with signs because a fix may shrink the file: "xyz" in place of 5 bytes gives -2.
      total += static_cast<int64_t>(r->replacement_text.size()) -
               static_cast<int64_t>(r->length);
      shifts.emplace_back(r->offset, total);
    }
  }
  // Has to come last: it discards the outputs that `files` refers to.
  Next();
}

}  // namespace torvy::cli::lint
