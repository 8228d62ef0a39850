#pragma once
// Hands every record of spdlog's default logger to the global CLogger, so
// spdlog records and direct CLogger::Log calls share one file and one format.

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

class CSpdlogToVlmAdapterSink : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& msg) override;
    void flush_() override;
};

// spdlog's level numbers 0..5 are ours; above that (spdlog's "off" included) means info.
int SpdlogLevelToVlm(int level);

// Level of every registered spdlog logger and of spdlog's global level.
void SetSpdlogLevel(int level);

// Makes the synchronous logger "root", with one adapter sink and the pattern
// "%v", spdlog's default logger.
void InitSpdlogBridge(int level);
