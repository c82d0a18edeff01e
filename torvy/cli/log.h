// Log records of the command tree: the process's default logger, with the
// source file, line and function of the call.
#pragma once

#include <spdlog/spdlog.h>

#define CLI_LOG(severity, ...)                                              \
  SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::severity, \
                     __VA_ARGS__)
