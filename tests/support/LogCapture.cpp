#include "LogCapture.h"

#include <spdlog/sinks/ostream_sink.h>

LogCapture::LogCapture() : m_out(std::make_shared<std::ostringstream>()), m_saved(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(*m_out);
    sink->set_pattern("%l [%!] %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
}

LogCapture::~LogCapture() { spdlog::set_default_logger(m_saved); }

std::string LogCapture::Text() const {
    spdlog::default_logger()->flush();
    return m_out->str();
}

void LogCapture::Clear() { m_out->str(""); }
