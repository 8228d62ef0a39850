#pragma once
// Collects what the program logs while it is alive (both CLogger records
// and spdlog records), so a test can check for its message lines.

#include <string>

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Ends the capture (on first call) and returns everything logged.
    const std::string& Text();
    bool Contains(const std::string& line) { return Text().find(line) != std::string::npos; }

private:
    bool m_active;
    std::string m_text;
};
