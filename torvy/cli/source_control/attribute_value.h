// The value of one git attribute, as both the libgit2 client and the
// program's own attribute reader give it.
#pragma once

#include <optional>
#include <string>
#include <variant>

namespace torvy::cli::source_control {

// Empty: unspecified ("!name"); true: set ("name"); false: unset ("-name");
// a string: "name=value".
using AttributeValue = std::optional<std::variant<bool, std::string>>;

}  // namespace torvy::cli::source_control
