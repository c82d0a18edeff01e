/*
 * Checks names taken from the configuration and converts between runtime type numbers and their
 * configuration spelling. The two validators look only at the text they are given and return a
 * finished message or nothing, which leaves the position of the error to the caller. The two
 * runtime functions read the protobuf enum descriptor, so they follow the enum without a table of
 * their own.
 */
#include "torvy/cli/config/names.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <cctype>

#include "torvy/base/protobuf/conversion.h"
#include "torvy/cli/runtimes/proto/v1/runtimes.pb.h"

namespace torvy::cli::config {

namespace runtimes_pb = torvy::cli::runtimes::proto::v1;

std::optional<std::string> ValidateConfigName(std::string_view kind,
                                              std::string_view value) {
  std::string_view checked = value;
  // Only the first dot splits: "a.b.c" leaves "b.c", which fails on its dot. For "a." nothing
  // follows the dot, so the whole value is checked and the dot fails it.
  if (size_t dot = value.find('.');
      dot != std::string_view::npos && dot + 1 < value.size()) {
    checked = value.substr(dot + 1);
  }
  bool valid = !checked.empty() &&
               std::all_of(checked.begin(), checked.end(), [](char c) {
                 // The cast matters for bytes above 127: std::isalnum is undefined for negative
                 // values other than EOF.
                 return std::isalnum(static_cast<unsigned char>(c)) ||
                        c == '-' || c == '_';
               });
  if (valid) return std::nullopt;
  return fmt::format("{} may only contain A-Z, a-z, 0-9, -, and _", kind);
}

std::optional<std::string> CheckSafeName(std::string_view kind,
                                         std::string_view value) {
  if (value.empty()) return std::nullopt;
  // front() needs the empty check above. The explicit length 3 keeps the NUL in the set, which a
  // plain literal would end at.
  bool unsafe = value == "." || value == ".." || value.front() == '-' ||
                value.find_first_of(std::string_view("/\\\0", 3)) !=
                    std::string_view::npos;
  if (!unsafe) return std::nullopt;
  return fmt::format(
      "{} '{}' may not contain '/', '\\' or NUL, be '.' or '..', or start "
      "with '-'",
      kind, value);
}

std::string RuntimeTypeName(int runtime_type) {
  const auto* value =
      runtimes_pb::RuntimeType_descriptor()->FindValueByNumber(runtime_type);
  // A number that the enum does not define comes back as its decimal digits.
  if (value == nullptr) return std::to_string(runtime_type);
  std::string name = value->name();
  constexpr std::string_view kPrefix = "RUNTIME_TYPE_";
  if (name.starts_with(kPrefix)) name.erase(0, kPrefix.size());
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return std::tolower(c); });
  return name;
}

bool IsRuntimeTypeName(const std::string& name) {
  return base::FindEnumValue(runtimes_pb::RuntimeType_descriptor(), name) !=
         nullptr;
}

}  // namespace torvy::cli::config
