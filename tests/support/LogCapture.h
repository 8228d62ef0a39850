#pragma once
// Routes spdlog's default logger into a string while it lives, one line per
// record as "<level> [<function>] <message>", and restores the previous
// default logger afterwards.

#include <memory>
#include <sstream>
#include <string>

#include <spdlog/spdlog.h>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::string Text() const;
    bool Contains(const std::string& part) const { return Text().find(part) != std::string::npos; }
    void Clear();

private:
    std::shared_ptr<std::ostringstream> m_out;
    std::shared_ptr<spdlog::logger> m_saved;
};
