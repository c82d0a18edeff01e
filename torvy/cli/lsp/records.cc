/*
 * Converts editor and lint status records to and from JSON through nlohmann's to_json and
 * from_json hooks. The hooks call each other for nested records, so writing a
 * PublishDiagnosticsParams reaches down to each Position. Reading goes through helpers that treat
 * an absent optional member and a null one alike and name the member when its value cannot be
 * read. Positions, ranges, text edits and diagnostics can be read back; the status and progress
 * records are only written.
 */
#include "torvy/cli/lsp/records.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string_view>

#include "torvy/cli/lsp/json_access.h"

namespace torvy::cli::lsp {

using nlohmann::json;

namespace {

// The member `key` when `holder` is an object that has it with a non-null
// value.
const json* Present(const json& holder, std::string_view key) {
  const json* value = detail::Find(holder, key);
  return value == nullptr || value->is_null() ? nullptr : value;
}

// Reads an optional member inline: any failure is reported as that member's.
template <typename Read>
void ReadOptionalMember(const json& holder, std::string_view key, Read&& read) {
  const json* value = Present(holder, key);
  // The target is left untouched when the member is absent, so a caller that reuses a record must
  // clear the field first if an old value must not survive.
  if (value == nullptr) return;
  try {
    read(*value);
  } catch (const std::exception& e) {
    throw detail::FieldError("optional", key, e, holder);
  }
}

[[noreturn]] void ThrowTypeError(std::string_view expected, const json& value) {
  // 302 is the id nlohmann gives its own wrong-type errors, so these checks fail in the same way
  // as a get<T>() on the wrong type.
  throw json::type_error::create(
      302,
      fmt::format("type must be {}, but is {}", expected, value.type_name()),
      &value);
}

// An integer gives its low 32 bits, a fractional number is truncated.
uint32_t ReadNumber32(const json& value) {
  if (value.is_number_float()) {
    // Goes through int64_t because converting a negative double straight to an unsigned type is
    // undefined. 3.9 gives 3, and -1.5 gives -1 and then 4294967295.
    return static_cast<uint32_t>(static_cast<int64_t>(value.get<double>()));
  }
  if (!value.is_number()) ThrowTypeError("number", value);
  // Out-of-range integers wrap instead of failing: 4294967297 gives 1 and -1 gives 4294967295.
  return static_cast<uint32_t>(value.get<int64_t>());
}

EditsByUri ReadChanges(const json& changes) {
  // The checks here and on each list are needed because nlohmann iterates other types too: items()
  // on an array would yield its indexes as URIs, and a loop over an object would visit its values.
  if (!changes.is_object()) ThrowTypeError("object", changes);
  EditsByUri result;
  for (const auto& [uri, edits] : changes.items()) {
    if (!edits.is_array()) ThrowTypeError("array", edits);
    // Creates the entry before any edit is read, so a URI with an empty list is kept.
    std::vector<TextEdit>& list = result[uri];
    for (const json& edit : edits) list.push_back(edit.get<TextEdit>());
  }
  return result;
}

// Flattens edit.changes into the record's own changes; to_json builds the nesting again. When
// either level is absent or null, the changes stay empty.
Autofix ReadAutofix(const json& element) {
  Autofix autofix;
  GetOptional(element, "message", autofix.message);
  ReadOptionalMember(element, "edit", [&](const json& edit) {
    ReadOptionalMember(edit, "changes", [&](const json& changes) {
      autofix.changes = ReadChanges(changes);
    });
  });
  return autofix;
}

void ReadData(const json& data, DiagnosticData& value) {
  GetOptional(data, "provideAutoformatFix", value.provideAutoformatFix);
  // Cleared first because an absent member would otherwise leave the edit of an earlier read in
  // place.
  value.ignoreIssueAutofix.reset();
  ReadOptionalMember(data, "ignoreIssueAutofix", [&](const json& edit) {
    value.ignoreIssueAutofix = edit.get<TextEdit>();
  });
  ReadOptionalMember(data, "allAutofixes", [&](const json& autofixes) {
    if (!autofixes.is_array()) ThrowTypeError("array", autofixes);
    // Filled apart and moved in at the end, so an element that fails leaves the previous list
    // whole.
    std::vector<Autofix> list;
    for (const json& element : autofixes) list.push_back(ReadAutofix(element));
    value.allAutofixes = std::move(list);
  });
  ReadOptionalMember(data, "issueClass", [&](const json& number) {
    // The cast back to signed restores negative values: -1 is read as 4294967295 and stored as -1.
    value.issueClass = static_cast<int32_t>(ReadNumber32(number));
  });
  GetOptional(data, "belowThreshold", value.belowThreshold);
  GetOptional(data, "xSource", value.xSource);
}

json ChangesJson(const EditsByUri& changes) {
  // Starts as an object so that no changes are written as {}; a default json value would be
  // written as null.
  json result = json::object();
  for (const auto& [uri, edits] : changes) result[uri] = edits;
  return result;
}

}  // namespace

// Shares the "status" member with LintStatus, which writes "linting" there, so a reader can tell
// the two apart by it.
json IdleStatusJson() { return json{{"status", "idle"}}; }

void to_json(json& j, const Position& value) {
  j = json{{"line", value.line}, {"character", value.character}};
}

void to_json(json& j, const Range& value) {
  j = json{{"start", value.start}, {"end", value.end}};
}

void to_json(json& j, const TextEdit& value) {
  j = json{{"range", value.range}, {"newText", value.newText}};
}

void to_json(json& j, const WorkspaceEdit& value) {
  j = json{{"changes", ChangesJson(value.changes)}};
}

void to_json(json& j, const Autofix& value) {
  j = json{{"message", value.message},
           {"edit", json{{"changes", ChangesJson(value.changes)}}}};
}

void to_json(json& j, const DiagnosticData& value) {
  j = json{{"provideAutoformatFix", value.provideAutoformatFix},
           {"allAutofixes", value.allAutofixes},
           {"issueClass", value.issueClass},
           {"belowThreshold", value.belowThreshold},
           {"xSource", value.xSource}};
  // Left out when unset, not written as null. The wholeFile field is not written in either case.
  if (value.ignoreIssueAutofix) {
    j["ignoreIssueAutofix"] = *value.ignoreIssueAutofix;
  }
}

void to_json(json& j, const Diagnostic& value) {
  j = json{{"range", value.range},   {"severity", value.severity},
           {"source", value.source}, {"message", value.message},
           {"data", value.data},     {"code", value.code}};
  // Like the ignore edit in the data, the description is omitted when there is none.
  if (value.codeDescription) {
    j["codeDescription"] = json{{"href", value.codeDescription->href}};
  }
}

void to_json(json& j, const PublishDiagnosticsParams& value) {
  j = json{{"uri", value.uri}, {"diagnostics", value.diagnostics}};
}

void to_json(json& j, const LinterJobStatus& value) {
  j = json{{"name", value.name},
           {"path", value.path},
           {"jobStatus", value.jobStatus},
           {"jobType", value.jobType}};
}

void to_json(json& j, const LinterStatus& value) {
  j = json{{"linterName", value.linterName},
           {"linterJobStatuses", value.linterJobStatuses},
           {"totalLinterJobs", value.totalLinterJobs},
           {"finishedLinterJobs", value.finishedLinterJobs}};
}

void to_json(json& j, const LintStatus& value) {
  j = json{{"status", "linting"},
           {"linterStatuses", value.linterStatuses},
           {"totalLintJobs", value.totalLintJobs},
           {"finishedLintJobs", value.finishedLintJobs}};
}

void to_json(json& j, const RepoScanProgress& value) {
  j = json{{"totalJobs", value.totalJobs},
           {"finishedJobs", value.finishedJobs},
           {"unformattedFiles", value.unformattedFiles},
           {"securityIssues", value.securityIssues},
           {"securityIssuesWithPatchAvailable",
            value.securityIssuesWithPatchAvailable},
           {"codeQualityIssues", value.codeQualityIssues}};
}

void from_json(const json& j, Position& value) {
  GetRequired(j, "line", value.line);
  GetRequired(j, "character", value.character);
}

void from_json(const json& j, Range& value) {
  GetRequired(j, "start", value.start);
  GetRequired(j, "end", value.end);
}

void from_json(const json& j, TextEdit& value) {
  GetRequired(j, "range", value.range);
  GetRequired(j, "newText", value.newText);
}

void from_json(const json& j, Diagnostic& value) {
  GetRequired(j, "range", value.range);
  ReadOptionalMember(j, "severity", [&](const json& number) {
    value.severity = ReadNumber32(number);
  });
  GetOptional(j, "source", value.source);
  GetRequired(j, "message", value.message);
  ReadOptionalMember(j, "data",
                     [&](const json& data) { ReadData(data, value.data); });
  // Not part of the JSON, so it is set to false after each read, whether or not there was a "data"
  // member.
  value.data.wholeFile = false;
  value.codeDescription.reset();
  ReadOptionalMember(j, "codeDescription", [&](const json& description) {
    // The description must exist before its href can be read into it.
    value.codeDescription.emplace();
    GetRequired(description, "href", value.codeDescription->href);
  });
  // Uses Find and not Present, so a null code is not taken as absent but reaches the error below.
  // An absent code leaves the field as it was.
  if (const json* code = detail::Find(j, "code")) {
    if (code->is_string()) {
      value.code = code->get<std::string>();
    } else if (code->is_number_integer()) {
      // Integer codes are kept as text, so 7 is written back as "7". The value is narrowed to 32
      // bits first: 4294967297 becomes "1". A fractional number, even 3.0, is rejected.
      value.code = std::to_string(code->get<int32_t>());
    } else {
      throw std::runtime_error(
          fmt::format("unexpected type for field [code] {}: {}",
                      code->type_name(), DumpForLog(j)));
    }
  }
}

}  // namespace torvy::cli::lsp
