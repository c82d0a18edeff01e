/*
 * Turns the output of three toolchains into diagnostics. Each Parse first works out the key of its
 * single target, then reads the JSON, converts the entries in the order reported and files all of
 * them under that key, even those that point at other files. Malformed reports mostly end in an
 * exception, so the caller gets no partial result. No state is kept between calls; what the
 * helpers share, such as the line index cache or the cargo directory, lives for one Parse.
 */
#include "torvy/cli/lint/linters/toolchain_parsers.h"

#include <absl/strings/numbers.h>
#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <array>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "torvy/base/exceptions.h"
#include "torvy/base/files/filesystem.h"
#include "torvy/cli/lint/results/diagnostics_lint_results.h"
#include "torvy/cli/lint/results/line_index.h"

namespace torvy::cli::lint {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The run's one target, as the results are filed: the action's directory
// joined with its path.
base::RelativePath ToolchainKey(const ActionResult& result) {
  // Results are filed under one key, so a run on several targets has no right place for them. The
  // Parse methods also rely on this check when they read paths.front().
  PRECONDITION(result.paths.size() == 1);
  return ActionDirectory(result) / result.paths.front();
}

// All diagnostics of a run as one result under `key`.
LintResultsMap ToolchainResult(ResultsBase base, const base::RelativePath& key,
                               const ActionResult& result,
                               std::vector<Diagnostic> diagnostics) {
  // The entry is made even when there are no diagnostics, so a clean target still gets a result.
  LintResultsMap map;
  map[key] = std::make_shared<DiagnosticsLintResults::Factory>(
      std::move(base), FileGroupName(result), std::move(diagnostics));
  return map;
}

// ---- golangci-lint ----

Level GolangCiLevel(const std::string& reported) {
  // Case does not matter here. Any other word, an empty one included, counts as high, so an issue
  // without a configured severity is not played down.
  const std::string word = LocaleLower(reported);
  if (word == "warning") return Level::kMedium;
  if (word == "info") return Level::kLow;
  return Level::kHigh;
}

// golangci-lint's fixes replace whole lines: the quoted source lines from
// the issue's line on, by the new lines.
Autofix GolangCiFix(const json& issue, const Diagnostic& diagnostic,
                    const ActionResult& result, FileLineIndexCache& cache) {
  // The index of the file's lines comes from the cache that one Parse shares among its issues. The
  // diagnostic's path and line must already be set.
  const FileLineIndex& file = GetFileLineIndex(
      cache, (result.run_root / diagnostic.file_path.path).string(),
      std::nullopt);
  uint64_t length = 0;
  for (const json& line : issue.value("SourceLines", json::array())) {
    // The quoted lines come without their newline, so one byte is added for each: "a := 1" and "b"
    // cover 6 + 1 + 1 + 1 = 9 bytes.
    length += line.get_ref<const std::string&>().size() + 1;
  }
  std::string text;
  for (const json& line :
       issue.at("Replacement").value("NewLines", json::array())) {
    // Each new line gets its newline back, to match the newlines counted in the length. With a
    // missing or null list the text stays empty and the fix deletes the quoted lines.
    text += line.get_ref<const std::string&>();
    text += '\n';
  }
  Replacement replacement;
  replacement.file_path = diagnostic.file_path;
  replacement.length = length;
  // Line 0 wraps to a line beyond any file and fails there.
  replacement.offset = file.line_index.PositionToOffset(diagnostic.line - 1, 0);
  replacement.replacement_text = std::move(text);
  Autofix autofix;
  autofix.replacements.push_back(std::move(replacement));
  return autofix;
}

// ---- clippy ----

// Lints whose warnings are as good as errors: clippy's correctness group
// and the compiler's deny-by-default lints.
constexpr std::array<std::string_view, 88> kPromotedClippyLints = {
    "absurd_extreme_comparisons",
    "almost_swapped",
    "approx_constant",
    "async_yields_async",
    "bad_bit_mask",
    "cast_ref_to_mut",
    "clone_double_ref",
    "cmp_nan",
    "deprecated_semver",
    "derive_hash_xor_eq",
    "derive_ord_xor_partial_ord",
    "drop_copy",
    "drop_ref",
    "enum_clike_unportable_variant",
    "eq_op",
    "erasing_op",
    "float_cmp",
    "fn_address_comparisons",
    "forget_copy",
    "forget_ref",
    "if_let_mutex",
    "if_same_then_else",
    "ifs_same_cond",
    "ineffective_bit_mask",
    "infinite_iter",
    "inherent_to_string_shadow_display",
    "inline_fn_without_body",
    "invalid_null_ptr_usage",
    "invalid_regex",
    "invisible_characters",
    "iter_next_loop",
    "iterator_step_by_zero",
    "let_underscore_lock",
    "logic_bug",
    "mem_discriminant_non_enum",
    "mem_replace_with_uninit",
    "min_max",
    "mismatched_target_os",
    "mistyped_literal_suffixes",
    "modulo_one",
    "mut_from_ref",
    "never_loop",
    "non_octal_unix_permissions",
    "nonsensical_open_options",
    "not_unsafe_ptr_arg_deref",
    "option_env_unwrap",
    "out_of_bounds_indexing",
    "panicking_unwrap",
    "possible_missing_comma",
    "reversed_empty_ranges",
    "self_assignment",
    "serde_api_misuse",
    "size_of_in_element_count",
    "suspicious_splitn",
    "to_string_in_display",
    "transmuting_null",
    "undropped_manually_drops",
    "uninit_assumed_init",
    "unit_cmp",
    "unit_return_expecting_ord",
    "unsound_collection_transmute",
    "unused_io_amount",
    "useless_attribute",
    "vec_resize_to_zero",
    "vtable_address_comparisons",
    "while_immutable_condition",
    "wrong_transmute",
    "zst_offset",
    "ambiguous_associated_items",
    "arithmetic_overflow",
    "conflicting_repr_hints",
    "const_err",
    "ill_formed_attribute_input",
    "incomplete_include",
    "ineffective_unstable_trait_impl",
    "invalid_type_param_default",
    "macro_expanded_macro_exports_accessed_by_absolute_paths",
    "missing_fragment_specifier",
    "mutable_transmutes",
    "no_mangle_const_items",
    "order_dependent_trait_objects",
    "overflowing_literals",
    "patterns_in_fns_without_body",
    "pub_use_of_private_extern_crate",
    "soft_unstable",
    "unconditional_panic",
    "unknown_crate_types",
    "useless_deprecated",
};

Level ClippyLevel(const std::string& reported, const std::string& name) {
  // The name has to come without its "clippy::" prefix, as the table holds bare names. A warning
  // from eq_op is high, one from needless_return medium.
  const std::string word = LocaleLower(reported);
  if (word == "error" || word == "deny") return Level::kHigh;
  if (word == "warning") {
    // Promotion applies to warnings only: a listed lint reported as "allow" stays low. The table's
    // size is part of its type, so adding a lint means raising that number too.
    const bool promoted =
        std::find(kPromotedClippyLints.begin(), kPromotedClippyLints.end(),
                  name) != kPromotedClippyLints.end();
    return promoted ? Level::kHigh : Level::kMedium;
  }
  if (word == "allow" || word == "disabled") return Level::kLow;
  // Unknown words, such as "note", are refused rather than mapped to some level, and this ends the
  // whole parse.
  throw std::runtime_error(
      fmt::format("Unexpected severity:'{}' reported from linter.", word));
}

// A byte span of a message; one that ends before it starts is as unusable
// as a span off its file.
uint64_t SpanLength(const json& span, uint64_t* start) {
  *start = JsonUnsigned(span.at("byte_start"));
  const uint64_t end = JsonUnsigned(span.at("byte_end"));
  // Without this check the unsigned subtraction would wrap to a huge length. Equal ends are fine:
  // 10 to 14 gives 4, and 10 to 10 gives 0, a pure insertion point.
  if (end < *start) throw std::out_of_range("span ends before it starts");
  return end - *start;
}

// Converts compiler messages one at a time, appending to the caller's vector. It keeps references
// to the parser and the result, so both must outlive it. Nothing carries over from one message to
// the next.
class ClippyMessages {
 public:
  ClippyMessages(const LinterInterface& parser, const ActionResult& result,
                 fs::path cargo_dir)
      : parser_(parser), result_(result), cargo_dir_(std::move(cargo_dir)) {}

  // One compiler message: a diagnostic when it has spans in the tree.
  void Add(const json& message, std::vector<Diagnostic>& out) const {
    const json spans = message.value("spans", json::array());
    // Messages that point at no code, such as the closing count of errors, give no diagnostic.
    if (spans.is_null() || spans.empty()) return;
    // The first span gives the diagnostic its file, line and column. Asking for the array type
    // makes a "spans" of another type throw instead of being read as a list.
    const json& first = spans.get_ref<const json::array_t&>().front();
    if (!first.contains("file_name") ||
        first.at("file_name").get_ref<const std::string&>().empty()) {
      throw base::ExternalException("Malformed span value. Missing file_name");
    }
    const fs::path joined = Join(first.at("file_name"));
    // Messages about the standard library or downloaded crates.
    const std::string relative =
        joined.lexically_relative(result_.run_root.path()).string();
    // A path outside the run root comes out with leading "..": from /w/run, /home/x/lib.rs is
    // ../../home/x/lib.rs. This is tested before anything is appended, so a skipped message leaves
    // no trace in the output.
    if (relative.empty() || relative.starts_with("..")) return;

    Diagnostic& diagnostic = out.emplace_back();
    diagnostic.file_path = MakeDiagnosticPath(result_, joined.string());
    diagnostic.line =
        first.contains("line_start") ? JsonUnsigned(first.at("line_start")) : 1;
    diagnostic.column = first.contains("column_start")
                            ? JsonUnsigned(first.at("column_start"))
                            : 1;
    // Messages without a code, such as plain syntax errors, are filed under this name.
    std::string code = "compiler";
    if (message.contains("code") && !message.at("code").is_null()) {
      code = message.at("code").at("code").get<std::string>();
    }
    const std::vector<std::string> parts = absl::StrSplit(code, "::");
    // "clippy::eq_op" becomes "eq_op", while codes of one part, such as "E0308" or
    // "unused_variables", stay whole. This comes before the level is chosen, because the promotion
    // table is searched by the short name.
    diagnostic.diagnostic_name = parts.size() == 2 ? parts[1] : code;
    diagnostic.message = message.at("message").get<std::string>();
    // A message without a level counts as an error and so is high.
    diagnostic.level = ClippyLevel(message.value("level", "error"),
                                   diagnostic.diagnostic_name);
    diagnostic.issue_url = parser_.FormatIssueUrl(diagnostic.diagnostic_name);

    // Every span becomes an affected range, the first included, and each resolves its own file
    // because a message may span several.
    for (const json& span : spans) {
      Range& range = diagnostic.affected_ranges.emplace_back();
      range.length = SpanLength(span, &range.offset);
      range.file_path = Resolve(span.at("file_name"));
    }
    // The compiler attaches its suggestions to child messages. Each child gives at most one
    // autofix, holding all its usable spans, so the edits of one suggestion are applied together.
    for (const json& child : message.value("children", json::array())) {
      Autofix autofix;
      for (const json& span : child.value("spans", json::array())) {
        uint64_t offset = 0;
        const uint64_t length = SpanLength(span, &offset);
        const json& file_name = span.at("file_name");
        // Only a missing or null replacement is skipped. An empty string is a real suggestion: it
        // deletes the span.
        if (!span.contains("suggested_replacement") ||
            span.at("suggested_replacement").is_null()) {
          continue;
        }
        const std::string applicability =
            span.contains("suggestion_applicability")
                ? span.at("suggestion_applicability").get<std::string>()
                : "";
        // Suggestions the compiler is less sure of, such as "MaybeIncorrect", are logged and not
        // offered as fixes.
        if (applicability != "MachineApplicable") {
          spdlog::warn("Encountered non-machine-applicable suggestion:\n{}",
                       span.dump());
          continue;
        }
        Replacement& replacement = autofix.replacements.emplace_back();
        // The span's own file: a suggestion may edit another file than
        // the one the message points at.
        replacement.file_path = Resolve(file_name);
        replacement.offset = offset;
        replacement.length = length;
        replacement.replacement_text =
            span.at("suggested_replacement").get<std::string>();
      }
      // Children that are plain notes end up with no replacements and must not show as an empty
      // fix.
      if (!autofix.replacements.empty()) {
        diagnostic.autofix_options.push_back(std::move(autofix));
      }
    }
  }

 private:
  // cargo names files relative to its workspace; an absolute name stays.
  fs::path Join(const json& file_name) const {
    // Joining with an absolute name drops the cargo directory. Normalizing matters for the test in
    // Add: a ".." in the middle of a path would otherwise hide that it leaves the run root.
    return (cargo_dir_ / file_name.get<std::string>()).lexically_normal();
  }
  DiagnosticPath Resolve(const json& file_name) const {
    return MakeDiagnosticPath(result_, Join(file_name).string());
  }

  const LinterInterface& parser_;
  const ActionResult& result_;
  const fs::path cargo_dir_;
};

// ---- terraform validate ----

Level TerraformLevel(const std::string& severity) {
  // Matched as written, with no change of case; any other word ends the parse.
  if (severity == "error") return Level::kHigh;
  if (severity == "warning") return Level::kMedium;
  throw std::runtime_error(
      fmt::format("Unexpected severity:'{}' reported from linter.", severity));
}

void CheckTerraformFormat(const std::string& version) {
  // Compiled once and kept for later calls. The whole version must match, so "1" and "1.0.0" are
  // refused as invalid, as is a number too large for 64 bits.
  static const RE2 pattern(R"((\d+)\.(\d+))");
  std::string major_text, minor_text;
  uint64_t major = 0, minor = 0;
  if (!RE2::FullMatch(version, pattern, &major_text, &minor_text) ||
      !absl::SimpleAtoi(major_text, &major) ||
      !absl::SimpleAtoi(minor_text, &minor)) {
    throw base::ExternalException(
        fmt::format("Invalid format version: '{}'", version));
  }
  // Only the major number decides: "1.0" and "1.7" pass, "2.0" throws. Minor versions may add
  // fields, which the parser does not look at.
  if (major >= 2) {
    throw std::invalid_argument(fmt::format(
        "Torvy does not understand format version {}.{}; the highest we "
        "understand is {}.{}",
        major, minor, 1, 0));
  }
}

}  // namespace

LintResultsMap GolangCiLint::Parse(const ActionResult& result) const {
  const base::RelativePath key = ToolchainKey(result);
  const json document = ParseToolJson(result.GetOutput());
  std::vector<Diagnostic> diagnostics;
  FileLineIndexCache cache;

  if (document.is_object() && document.contains("Report")) {
    const json& report = document.at("Report");
    for (const json& warning : report.value("Warnings", json::array())) {
      spdlog::warn("Warning detected in golangci-lint: {}",
                   warning.at("Text").dump());
    }
    // The error has no position, so it is placed on the target without line or column. It comes
    // before the issues, which are still read.
    if (report.is_object() && report.contains("Error")) {
      Diagnostic& diagnostic = diagnostics.emplace_back();
      diagnostic.level = Level::kHigh;
      diagnostic.file_path =
          MakeDiagnosticPath(result, result.paths.front().string());
      diagnostic.message = report.at("Error").get<std::string>();
      diagnostic.diagnostic_name = "error";
    }
  }
  const fs::path run_from(result.linter.invocation.run_from);
  // A document that is not an object throws here. A null list, which Go writes for an empty slice,
  // gives no issues.
  for (const json& issue : document.value("Issues", json::array())) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = GolangCiLevel(issue.at("Severity").get<std::string>());
    const json& position = issue.at("Pos");
    // The name is taken from the directory the tool ran in: from /r/a, "../b/x.go" becomes
    // /r/b/x.go.
    const fs::path file =
        (run_from / position.at("Filename").get<std::string>())
            .lexically_normal();
    diagnostic.file_path = MakeDiagnosticPath(result, file.string());
    diagnostic.diagnostic_name = issue.at("FromLinter").get<std::string>();
    diagnostic.issue_url = FormatIssueUrl(diagnostic.diagnostic_name);
    diagnostic.message = issue.at("Text").get<std::string>();
    diagnostic.line = JsonUnsigned(position.at("Line"));
    diagnostic.column = JsonUnsigned(position.at("Column"));
    // Comes last because the fix is built from the diagnostic's path and line set above.
    if (issue.contains("Replacement") && !issue.at("Replacement").is_null()) {
      diagnostic.autofix_options.push_back(
          GolangCiFix(issue, diagnostic, result, cache));
    }
  }
  return ToolchainResult(MakeResultsBase(result.duration), key, result,
                         std::move(diagnostics));
}

LintResultsMap Clippy::Parse(const ActionResult& result) const {
  const base::RelativePath key = ToolchainKey(result);
  const std::vector<json> lines = ReadJsonLines(result.GetOutput());
  // The lock file marks the directory that cargo's file names start from: the crates of a
  // workspace each have a manifest but share one lock file at its root.
  const std::optional<fs::path> cargo_dir =
      base::FindFileUpwards(result.run_root.path(), key.path(), "Cargo.lock");
  // Checked before any message is read, so a missing lock file fails even a run with nothing to
  // report.
  if (!cargo_dir) {
    base::ThrowUserException(
        "Unable to find {} for {} in any parent directory of {}", "Cargo.lock",
        key.string(), (result.run_root / key).string());
  }
  const ClippyMessages messages(*this, result, *cargo_dir);
  std::vector<Diagnostic> diagnostics;
  for (const json& line : lines) {
    // Each line of cargo's stream is an object with a reason; anything else means the output is
    // not what this parser reads.
    if (!line.is_object() || !line.contains("reason")) {
      throw std::runtime_error(fmt::format(
          "Unable to parse issue as provided by tool {}", line.dump()));
    }
    // Reasons not handled below, such as "compiler-artifact", are passed over. For
    // "build-finished" only the presence of the success flag is checked, not its value.
    const std::string reason = line.at("reason").get<std::string>();
    if (reason == "build-finished") {
      if (!line.contains("success")) {
        throw base::ExternalException(
            "Clippy did not report success/failure of compilation");
      }
    } else if (reason == "compiler-message") {
      if (!line.contains("message")) {
        // Costs only this one message; the rest of the stream is still read.
        spdlog::warn(
            "Compiler message is missing the message block. Cannot parse:\n{}",
            line.dump());
        continue;
      }
      messages.Add(line.at("message"), diagnostics);
    }
  }
  // cargo's own failure, such as a manifest it cannot read.
  if (result.linter.exit_code == 101 && diagnostics.empty()) {
    // Code 101 together with diagnostics is ordinary, as for code that does not compile. With
    // none, an empty result would pass for a clean one.
    base::ThrowUserException("clippy exited with exit_code={}",
                             result.linter.exit_code);
  }
  return ToolchainResult(MakeResultsBase(result.duration), key, result,
                         std::move(diagnostics));
}

LintResultsMap TerraformValidate::Parse(const ActionResult& result) const {
  const base::RelativePath key = ToolchainKey(result);
  const json document = ParseToolJson(result.GetOutput());
  // Comes before any entry is read, since another major version may give the fields a different
  // meaning.
  CheckTerraformFormat(document.at("format_version").get<std::string>());
  // Resolved like a reported name: terraform names files relative to where
  // it ran, which is where the target's path is relative to as well.
  const std::string target = result.paths.front().string();
  std::vector<Diagnostic> diagnostics;
  // A report without this list throws, while an empty list gives a clean result.
  for (const json& entry : document.at("diagnostics")) {
    Diagnostic& diagnostic = diagnostics.emplace_back();
    diagnostic.level = TerraformLevel(entry.value("severity", "error"));
    // An entry without a range keeps the default path, line and column, but is still filed under
    // the target.
    if (entry.contains("range")) {
      const json& range = entry.at("range");
      diagnostic.file_path =
          MakeDiagnosticPath(result, range.value("filename", target));
      if (range.contains("start")) {
        const json& start = range.at("start");
        if (!start.is_object()) (void)start.value("line", 0);  // type error
        diagnostic.line =
            start.contains("line") ? JsonUnsigned(start.at("line")) : 0;
        diagnostic.column =
            start.contains("column") ? JsonUnsigned(start.at("column")) : 0;
      }
    }
    diagnostic.diagnostic_name = entry.value("summary", "summary-missing");
    diagnostic.message = entry.value("detail", "detail-missing");
  }
  return ToolchainResult(MakeResultsBase(result.duration), key, result,
                         std::move(diagnostics));
}

}  // namespace torvy::cli::lint
