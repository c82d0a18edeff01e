// Field access for received JSON messages: every field the language-server
// proxy reads goes through GetRequired, GetOptional or GetRequiredConvert,
// so a bad message always fails with one of three recognisable errors.
//
// Example:
//
//   std::string uri;
//   GetRequired(params, "uri", uri);  // throws when absent or not a string
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace torvy::cli::lsp {

// The errors of the accessors below: a member missing, or of the wrong type.
// Requests failing with one of them get "invalid params".
class MissingFieldError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};
class FieldTypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace detail {

// Logs "argument missing required field {}: {}" at error level, tagged with
// `caller`, and returns the exception to throw.
MissingFieldError MissingField(const char* caller, std::string_view field,
                               const nlohmann::json& argument);

// "failed to get {kind} field [{}] from argument - {}: {}".
FieldTypeError FieldError(std::string_view kind, std::string_view field,
                          const std::exception& cause,
                          const nlohmann::json& argument);

// The member `field` of `argument`, or null when `argument` is not an object
// or lacks it.
inline const nlohmann::json* Find(const nlohmann::json& argument,
                                  std::string_view field) {
  if (!argument.is_object()) return nullptr;
  auto it = argument.find(field);
  return it == argument.end() ? nullptr : &*it;
}

}  // namespace detail

// The compact text of `value` for messages and logs; never throws on text
// that is not UTF-8.
std::string DumpForLog(const nlohmann::json& value);

// GetRequired()
//
// Converts the member `field` of `argument` into `destination`. A missing
// member (or an argument that is not an object) is logged and throws
// std::invalid_argument "argument missing required field [{}]"; a member that
// does not convert (null included) throws std::runtime_error "failed to get
// required field [{}] from argument - {}: {}". Exceptions that are not the
// JSON library's, such as those of nested reads, pass through unchanged.
template <typename T>
void GetRequired(const nlohmann::json& argument, std::string_view field,
                 T& destination) {
  const nlohmann::json* value = detail::Find(argument, field);
  if (value == nullptr) {
    throw detail::MissingField("GetRequired", field, argument);
  }
  try {
    value->get_to(destination);
  } catch (const nlohmann::json::exception& e) {
    throw detail::FieldError("required", field, e, argument);
  }
}

// GetOptional()
//
// Like GetRequired(), but a missing or null member (or an argument that is
// not an object) leaves `destination` as it was, and a failed conversion
// throws "failed to get optional field [{}] from argument - {}: {}".
template <typename T>
void GetOptional(const nlohmann::json& argument, std::string_view field,
                 T& destination) {
  const nlohmann::json* value = detail::Find(argument, field);
  if (value == nullptr || value->is_null()) return;
  try {
    value->get_to(destination);
  } catch (const nlohmann::json::exception& e) {
    throw detail::FieldError("optional", field, e, argument);
  }
}

template <typename T>
void GetOptional(const nlohmann::json& argument, std::string_view field,
                 std::optional<T>& destination) {
  const nlohmann::json* value = detail::Find(argument, field);
  if (value == nullptr || value->is_null()) return;
  destination.emplace();
  try {
    value->get_to(*destination);
  } catch (const nlohmann::json::exception& e) {
    throw detail::FieldError("optional", field, e, argument);
  }
}

// GetRequiredConvert()
//
// Like GetRequired(), but a value of the wrong JSON type is read again as a
// string and handed to `convert`; what that second attempt throws (the
// library's type error, or the conversion's own exception) passes through.
template <typename T, typename Convert>
void GetRequiredConvert(const nlohmann::json& argument, std::string_view field,
                        T& destination, Convert&& convert) {
  const nlohmann::json* value = detail::Find(argument, field);
  if (value == nullptr) {
    throw detail::MissingField("GetRequiredConvert", field, argument);
  }
  try {
    value->get_to(destination);
    return;
  } catch (const nlohmann::json::type_error&) {
    // Falls through to the string reading below.
  } catch (const nlohmann::json::exception& e) {
    throw detail::FieldError("required", field, e, argument);
  }
  destination = std::forward<Convert>(convert)(value->get<std::string>());
}

}  // namespace torvy::cli::lsp
