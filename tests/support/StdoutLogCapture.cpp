#include "StdoutLogCapture.h"

#include "common/CLogger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>

namespace {

constexpr int kTraceLevel = 0;
constexpr unsigned kConsoleOnly = 1;

// Set up for every capture, not once per program: a test that ran before
// may have pointed the logger at a file only, and then nothing would echo.
void EchoEverythingOnStdout()
{
    CLogger::Instance().Init("", kTraceLevel, kConsoleOnly, "tests");
    spdlog::set_level(spdlog::level::trace);
}

}  // namespace

StdoutLogCapture::StdoutLogCapture() : m_active(true)
{
    EchoEverythingOnStdout();
    std::fflush(stdout);
    testing::internal::CaptureStdout();
}

StdoutLogCapture::~StdoutLogCapture() { Text(); }

const std::string& StdoutLogCapture::Text()
{
    if (m_active) {
        spdlog::default_logger_raw()->flush();
        std::fflush(stdout);
        m_text = testing::internal::GetCapturedStdout();
        m_active = false;
    }
    return m_text;
}
