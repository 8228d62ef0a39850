#pragma once
// Collects what code logs through spdlog's default logger while it lives,
// at every level; puts the previous default logger back when it goes.

#include <memory>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

class LogByteCounter;

namespace spdlog::sinks {
template <typename Mutex>
class ringbuffer_sink;
}

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The messages (without time, level or function) in order.
    std::vector<std::string> Messages() const;
    bool Contains(const std::string& message) const;
    // Lines logged since the capture began, at every level, and the bytes
    // they make in a log file: the message plus kLinePrefixBytes each for
    // time, level, thread and function.
    static constexpr size_t kLinePrefixBytes = 64;
    size_t LineCount() const;
    size_t LogBytes() const;

private:
    std::shared_ptr<spdlog::logger> m_logger;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink<std::mutex>> m_sink;
    std::shared_ptr<LogByteCounter> m_counter;
    spdlog::level::level_enum m_oldLevel;
};
