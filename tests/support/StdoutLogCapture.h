#pragma once
// Collects what the program logs while it is alive (CLogger records, which
// the spdlog-only LogCapture does not see, and spdlog records alike), so a
// test can check for its message lines.

#include <string>

class StdoutLogCapture {
public:
    StdoutLogCapture();
    ~StdoutLogCapture();
    StdoutLogCapture(const StdoutLogCapture&) = delete;
    StdoutLogCapture& operator=(const StdoutLogCapture&) = delete;

    // Ends the capture (on first call) and returns everything logged.
    const std::string& Text();
    bool Contains(const std::string& line) { return Text().find(line) != std::string::npos; }

private:
    bool m_active;
    std::string m_text;
};
