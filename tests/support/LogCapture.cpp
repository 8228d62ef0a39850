#include "tests/support/LogCapture.h"

#include <algorithm>

#include <spdlog/sinks/ringbuffer_sink.h>

namespace {
constexpr size_t kCapturedRecords = 4096;
}

LogCapture::LogCapture()
    : m_logger(spdlog::default_logger()),
      m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kCapturedRecords)),
      m_oldLevel(m_logger->level()) {
    m_sink->set_pattern("%v");
    m_sink->set_level(spdlog::level::trace);
    m_logger->sinks().push_back(m_sink);
    m_logger->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto& sinks = m_logger->sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), m_sink), sinks.end());
    m_logger->set_level(m_oldLevel);
}

std::vector<std::string> LogCapture::Messages() const {
    return m_sink->last_formatted();
}

bool LogCapture::Contains(const std::string& message) const {
    for (std::string line : Messages()) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
            line.pop_back();
        }
        if (line == message) {
            return true;
        }
    }
    return false;
}
