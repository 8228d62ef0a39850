#include "tests/support/LogCapture.h"

#include <algorithm>
#include <mutex>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

// Counts every line and its bytes, where the ring buffer keeps only the last.
class LogByteCounter : public spdlog::sinks::base_sink<std::mutex> {
public:
    size_t Lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_lines;
    }
    size_t Bytes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return m_bytes;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        ++m_lines;
        m_bytes += msg.payload.size() + LogCapture::kLinePrefixBytes;
    }
    void flush_() override {}

private:
    size_t m_lines = 0;
    size_t m_bytes = 0;
};

namespace {
constexpr size_t kCapturedRecords = 4096;

// Other threads fetch the default logger as a raw pointer and may still be
// using one after it has been swapped out, so no logger installed here is
// ever destroyed before the test program ends.
void KeepForProgramLife(std::shared_ptr<spdlog::logger> logger) {
    static std::mutex mutex;
    static auto* kept = new std::vector<std::shared_ptr<spdlog::logger>>();
    std::lock_guard<std::mutex> lock(mutex);
    kept->push_back(std::move(logger));
}
}  // namespace

// The capture installs a new default logger (the old sinks plus its own)
// instead of editing the old logger's sink list: that list is read without
// a lock by every thread that logs, so changing it while a server thread
// logs can crash.
LogCapture::LogCapture()
    : m_logger(spdlog::default_logger()),
      m_sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(kCapturedRecords)),
      m_counter(std::make_shared<LogByteCounter>()),
      m_oldLevel(m_logger->level()) {
    m_sink->set_pattern("%v");
    m_sink->set_level(spdlog::level::trace);
    std::vector<spdlog::sink_ptr> sinks = m_logger->sinks();
    sinks.push_back(m_sink);
    m_counter->set_level(spdlog::level::trace);
    sinks.push_back(m_counter);
    auto capturing = std::make_shared<spdlog::logger>(m_logger->name(), sinks.begin(), sinks.end());
    capturing->set_level(spdlog::level::trace);
    KeepForProgramLife(capturing);
    spdlog::set_default_logger(capturing);
}

LogCapture::~LogCapture() {
    spdlog::set_default_logger(m_logger);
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

size_t LogCapture::LineCount() const {
    return m_counter->Lines();
}

size_t LogCapture::LogBytes() const {
    return m_counter->Bytes();
}
