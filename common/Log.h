#pragma once
// Logging for all code but the crypto and pipe units (those call
// CLogger::Log with printf-style formats). Every record names the calling
// function, which the log line shows in brackets.

#include <spdlog/spdlog.h>

#include "common/CLogger.h"

#define VLM_SPDLOG(lvl, ...) \
    ::spdlog::default_logger_raw()->log(::spdlog::source_loc{"-", __LINE__, __func__}, lvl, __VA_ARGS__)

#define LOG_TRACE(...) VLM_SPDLOG(::spdlog::level::trace, __VA_ARGS__)
#define LOG_DEBUG(...) VLM_SPDLOG(::spdlog::level::debug, __VA_ARGS__)
#define LOG_INFO(...) VLM_SPDLOG(::spdlog::level::info, __VA_ARGS__)
#define LOG_WARNING(...) VLM_SPDLOG(::spdlog::level::warn, __VA_ARGS__)
#define LOG_ERROR(...) VLM_SPDLOG(::spdlog::level::err, __VA_ARGS__)
#define LOG_CRITICAL(...) VLM_SPDLOG(::spdlog::level::critical, __VA_ARGS__)

// printf-style records straight into CLogger (crypto and pipe code).
#define CLOG(level, ...) ::CLogger::Instance().Log(level, __VA_ARGS__)
