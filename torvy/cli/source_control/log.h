// Log records of this module: the process's default logger, with the source
// file, line and function of the call.
#pragma once

#include <spdlog/spdlog.h>

#define SOURCE_CONTROL_LOG(severity, ...)                                   \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)
