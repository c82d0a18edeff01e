#include "torvy/base/download/download.h"

#include <absl/strings/str_split.h>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <re2/re2.h>
#include <spdlog/spdlog.h>
#include <yaml-cpp/yaml.h>

#include <set>
#include <utility>

#include "torvy/base/download/field_hasher.h"
#include "torvy/base/exceptions.h"
#include "torvy/base/protobuf/conversion.h"
#include "torvy/base/protobuf/from_yaml.h"
#include "torvy/base/protobuf/yaml_hooks.h"
#include "torvy/base/strings/template.h"
#include "torvy/base/version/range.h"
#include "torvy/base/version/version.h"
#include "torvy/proto/v1/download.pb.h"
#include "torvy/proto/v1/machine.pb.h"

namespace torvy::base {
namespace {

// A malformed regular-expression function of an argument.
class RegexException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

OperatingSystem ToOperatingSystem(int number) {
  switch (number) {
    case 0:
    case 1:
    case 2:
    case 3:
      return static_cast<OperatingSystem>(number);
    default:
      // Only the generated enum's reserved extremes get here; they have no
      // name.
      ThrowUserException("'{}' is not a valid operating system", "");
  }
}

Cpu ToCpu(int number) {
  switch (number) {
    case 0:
    case 1:
    case 2:
      return static_cast<Cpu>(number);
    default:
      ThrowUserException("'{}' is not a valid cpu", "");
  }
}

int EnumNumber(const google::protobuf::EnumDescriptor* type,
               const std::string& key) {
  const auto* value = FindEnumValue(type, key);
  if (value == nullptr) {
    throw std::runtime_error(
        fmt::format("'{}' is not a valid enum value for this type", key));
  }
  return value->number();
}

// A value put into a URL must stay inside its component: it may not start a
// path segment, a query or a fragment, or smuggle in an escape.
void CheckUrlValue(const std::string& download, std::string_view token,
                   const std::string& value) {
  if (value == "." || value == ".." ||
      value.find_first_of("/\\?#%") != std::string::npos) {
    ThrowUserException(
        "Value '{}' of '{}' may not be used in the URL of download '{}': it "
        "may not be '.' or '..' nor contain '/', '\\', '?', '#' or '%'",
        value, token, download);
  }
}

// The candidate's `version` against the matching version `s`: equal text
// without an operator, else the range test.
bool VersionMatches(const std::string& candidate, const std::string& s) {
  if (candidate.empty()) return true;
  const size_t op_end = candidate.find_first_not_of("<>=^~");
  if (op_end == 0) return candidate == s;
  std::string op = candidate.substr(0, op_end);
  std::string range = candidate;
  if (op == "^" || op == "~") {
    // The range checker knows only comparison operators; a caret keeps the
    // left-most non-zero part, a tilde the minor version.
    const auto bound = [&]() -> std::optional<Version> {
      try {
        return CoerceVersion(std::string_view(candidate).substr(op_end));
      } catch (const std::exception& e) {
        SPDLOG_WARN("Range: {} is not valid: {}", candidate, e.what());
        return std::nullopt;
      }
    }();
    if (!bound) return false;
    const uint64_t major = bound->major_version();
    const uint64_t minor = bound->minor_version();
    const uint64_t patch = bound->patch_version();
    Version upper;
    if (op == "~") {
      upper = Version(major, minor + 1, 0);
    } else if (major > 0) {
      upper = Version(major + 1, 0, 0);
    } else if (minor > 0) {
      upper = Version(0, minor + 1, 0);
    } else {
      upper = Version(0, 0, patch + 1);
    }
    range = fmt::format(">={} <{}", bound->ToString(), upper.ToString());
  }
  return TryInRange(s, range).value_or(false);
}

// TryParseRegexFunction()
//
// "INPUT=>REGEX": the named groups of REGEX matched against the whole
// expanded INPUT.
std::map<std::string, std::string> ParseRegexFunction(
    const std::string& function, const TemplateResolver& resolver) {
  std::vector<std::string> parts = absl::StrSplit(function, "=>");
  if (parts.size() != 2) {
    throw RegexException(fmt::format(
        "Malformed function '{}'. Must be of form INPUT=>REGEX", function));
  }
  std::set<std::string> used;
  const std::optional<std::string> input = resolver.Resolve(parts[0], used);
  if (!input) {
    throw RegexException(fmt::format("Failed to expand input '{}'", parts[0]));
  }
  const RE2 regex(parts[1], RE2::Quiet);
  if (!regex.ok()) {
    throw RegexException(fmt::format("Malformed regex '{}'", parts[1]));
  }
  const auto& groups = regex.NamedCapturingGroups();
  if (groups.empty()) {
    throw RegexException(
        "No named capture groups like '(?P<name_of_group>.*)'");
  }
  const int count = regex.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> captures(count + 1);
  if (!regex.Match(*input, 0, input->size(), RE2::ANCHOR_BOTH, captures.data(),
                   count + 1)) {
    throw RegexException(
        fmt::format("Input '{}' did not match regex '{}'", *input, parts[1]));
  }
  std::map<std::string, std::string> result;
  for (const auto& [name, index] : groups) {
    result[name] = std::string(captures[index]);
  }
  return result;
}

std::optional<std::map<std::string, std::string>> TryParseRegexFunction(
    const std::string& function, const TemplateResolver& resolver) {
  try {
    return ParseRegexFunction(function, resolver);
  } catch (const RegexException& e) {
    SPDLOG_WARN("Parse regex function failed: {}", e.what());
  } catch (const UnknownTokensException& e) {
    SPDLOG_WARN("Parse regex function failed: {}", e.what());
  }
  return std::nullopt;
}

// The hook of the `os` and `cpu` maps: a scalar names one platform with an
// empty value; a map's keys must name platforms.
ParseHook PlatformMapHook(const YamlParser* parser, YamlValidator* validator,
                          const google::protobuf::EnumDescriptor* type) {
  return [parser, validator, type](
             const YAML::Node& node, google::protobuf::Message* message,
             const google::protobuf::FieldDescriptor* field,
             ProtoFromYaml& state) {
    const google::protobuf::Descriptor* entry = field->message_type();
    if (entry->field_count() == 0) {
      state.AddError(node, fmt::format("'{}' does not contain any fields",
                                       entry->full_name()));
      return;
    }
    if (!node.IsDefined()) throw YAML::InvalidNode(field->name());
    if (node.IsScalar()) {
      const std::string text = node.Scalar();
      if (FindEnumValue(type, text) == nullptr) {
        state.AddError(node, fmt::format("'{}' is not a supported {}", text,
                                         field->name()));
        return;
      }
      auto* added = message->GetReflection()->AddMessage(message, field);
      added->GetReflection()->SetString(added, entry->map_key(), text);
      return;
    }
    if (node.IsMap()) {
      validator->AddMapFieldHandler(
          entry, entry->map_key()->number(),
          [type, name = field->name()](
              const std::string& key) -> std::optional<std::string> {
            if (FindEnumValue(type, key) != nullptr) return std::nullopt;
            return fmt::format("'{}' is not a supported {}", key, name);
          });
      state.ParseMapField(node, message, field, parser, validator);
      return;
    }
    state.AddError(node, fmt::format("'{0}' should be a map or a simple string",
                                     field->name()));
  };
}

}  // namespace

MissingDownloadException::MissingDownloadException(std::string name,
                                                   const std::string& version)
    : std::runtime_error(fmt::format(
          "'{}' has no matching download for current os/cpu @ version:{}", name,
          version)),
      name_(std::move(name)) {}

void CheckPathComponent(std::string_view kind, std::string_view text) {
  if (text.empty() || text == "." || text == ".." || text.front() == '-' ||
      text.find_first_of(std::string_view("/\\\0", 3)) !=
          std::string_view::npos) {
    ThrowUserException("{} '{}' is not a valid path component", kind, text);
  }
}

void Download::AddHandler(YamlParser& parser, YamlValidator& validator) {
  const auto* download = proto::v1::Download::descriptor();
  parser.AddFieldHandler(
      download, proto::v1::Download::kOsFieldNumber,
      PlatformMapHook(&parser, &validator,
                      proto::v1::OperatingSystem_descriptor()));
  parser.AddFieldHandler(
      download, proto::v1::Download::kCpuFieldNumber,
      PlatformMapHook(&parser, &validator, proto::v1::Cpu_descriptor()));
}

Download MakeDownload(const proto::v1::DownloadConfig& config) {
  Download out;
  out.name = config.name();
  out.version = config.version();
  out.executable = config.executable();
  out.rename_single_file = config.rename_single_file();
  for (const auto& candidate : config.downloads()) {
    DownloadEntry entry;
    for (const auto& [key, value] : candidate.os()) {
      entry.os[ToOperatingSystem(
          EnumNumber(proto::v1::OperatingSystem_descriptor(), key))] = value;
    }
    for (const auto& [key, value] : candidate.cpu()) {
      entry.cpu[ToCpu(EnumNumber(proto::v1::Cpu_descriptor(), key))] = value;
    }
    entry.url = candidate.url();
    entry.version = candidate.version();
    entry.strip_components = candidate.strip_components();
    entry.sha256 = candidate.sha256();
    entry.gpg = candidate.gpg();
    out.downloads.push_back(std::move(entry));
  }
  for (const auto& [key, value] : config.args()) out.args[key] = value;
  return out;
}

bool ServesVersion(const Download& download, const std::string& version) {
  for (const DownloadEntry& entry : download.downloads) {
    if (VersionMatches(entry.version, version)) return true;
  }
  return false;
}

VersionedDownload::VersionedDownload(std::filesystem::path root,
                                     base::Download download,
                                     std::string version)
    : download_(std::move(download)), version_(std::move(version)) {
  PRECONDITION(!version_.empty());
  CheckPathComponent("Download name", download_.name);
  CheckPathComponent("Download version", version_);
  vars_["semver"] = version_;
  std::optional<std::string> url =
      TryGetDownloadUrl(kHostOperatingSystem, kHostCpu, version_);
  PRECONDITION(url.has_value());
  url_ = std::move(*url);

  FieldHasher hasher;
  hasher.String(url_);
  hasher.U8(download_.executable ? 1 : 0);
  hasher.U32(selected_.strip_components);
  hasher.String(selected_.gpg);
  digest_ = hasher.Finish16();
  dir_ = std::move(root) / download_.name /
         fmt::format("{}-{}", version_, DigestHex());
  destination_ = dir_;
}

std::string VersionedDownload::DigestHex() const { return HexOf(digest_); }

std::optional<std::string> VersionedDownload::TryGetDownloadUrl(
    OperatingSystem os, Cpu cpu, const std::string& version) {
  PRECONDITION(!version.empty());
  // The resolver asks the replacer added last first: variables before the
  // platform.
  const DownloadEntry* selected = nullptr;
  const auto platform = [&](std::string_view token) -> ReplacerAnswer {
    if (selected == nullptr) return ReplacerResult::kNotFound;
    if (token == "os") {
      auto it = selected->os.find(os);
      return it == selected->os.end() ? std::string() : it->second;
    }
    if (token == "cpu") {
      auto it = selected->cpu.find(cpu);
      return it == selected->cpu.end() ? std::string() : it->second;
    }
    return ReplacerResult::kNotFound;
  };
  const auto variables = [&](std::string_view token) -> ReplacerAnswer {
    if (token == "version") return version;
    auto it = vars_.find(std::string(token));
    if (it != vars_.end()) return it->second;
    return ReplacerResult::kNotFound;
  };
  TemplateResolver resolver;
  resolver.Add(platform);
  resolver.Add(variables);

  for (const auto& [key, value] : download_.args) {
    const std::vector<std::string> parts = absl::StrSplit(value, "=>");
    if (parts.size() == 2) {
      std::optional<std::string> captured;
      if (auto groups = TryParseRegexFunction(value, resolver)) {
        if (auto it = groups->find(key); it != groups->end()) {
          captured = it->second;
        }
      }
      if (captured) {
        vars_[key] = std::move(*captured);
      } else {
        SPDLOG_WARN("{} could not parse arg '{}' from regex function '{}' ",
                    download_.name, key, value);
      }
      continue;
    }
    std::set<std::string> used;
    if (auto resolved = resolver.Resolve(value, used)) {
      vars_[key] = std::move(*resolved);
    }
  }

  auto semver = vars_.find("semver");
  const std::string matching = semver == vars_.end() ? "" : semver->second;
  for (const DownloadEntry& entry : download_.downloads) {
    if (!entry.os.empty() && !entry.os.contains(os)) continue;
    if (!entry.cpu.empty() && !entry.cpu.contains(cpu)) continue;
    if (!VersionMatches(entry.version, matching)) continue;
    selected = &entry;
    break;
  }
  if (selected == nullptr) {
    throw MissingDownloadException(download_.name, version);
  }
  selected_ = *selected;

  // Every value that lands in the URL is checked, whichever replacer gave it.
  TemplateResolver url_resolver;
  const std::string& name = download_.name;
  const auto checked = [&name](Replacer inner) {
    return [&name, inner = std::move(inner)](std::string_view token) {
      ReplacerAnswer answer = inner(token);
      if (const auto* value = std::get_if<std::string>(&answer)) {
        CheckUrlValue(name, token, *value);
      }
      return answer;
    };
  };
  url_resolver.Add(checked(platform));
  url_resolver.Add(checked(variables));
  std::set<std::string> used;
  return url_resolver.Resolve(selected->url, used);
}

}  // namespace torvy::base
