/*
 * Builds the log text and the exceptions that the accessor templates throw for bad JSON messages.
 * MissingField() logs the whole argument but keeps it out of the exception, while FieldError()
 * puts it in the exception and logs nothing.
 */
#include "torvy/cli/lsp/json_access.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace torvy::cli::lsp {

std::string DumpForLog(const nlohmann::json& value) {
  // An indent of -1 gives single-line output. With `replace`, invalid UTF-8 becomes U+FFFD, where
  // the default strict handler would throw.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace detail {

MissingFieldError MissingField(const char* caller, std::string_view field,
                               const nlohmann::json& argument) {
  // Tagged with the accessor's name, the function every record carries.
  spdlog::default_logger_raw()->log(
      spdlog::source_loc{__FILE__, __LINE__, caller}, spdlog::level::err,
      "argument missing required field {}: {}", field, DumpForLog(argument));
  return MissingFieldError(
      fmt::format("argument missing required field [{}]", field));
}

FieldTypeError FieldError(std::string_view kind, std::string_view field,
                          const std::exception& cause,
                          const nlohmann::json& argument) {
  return FieldTypeError(
      fmt::format("failed to get {} field [{}] from argument - {}: {}", kind,
                  field, cause.what(), DumpForLog(argument)));
}

}  // namespace detail
}  // namespace torvy::cli::lsp
