#include "StdoutLogCapture.h"

#include "common/CLogger.h"

#include <gtest/gtest.h>
#include <spdlog/spdlog.h>

#include <cstdio>

namespace {

constexpr int kTraceLevel = 0;
constexpr unsigned kConsoleOnly = 1;

void EchoEverythingOnStdout()
{
    static const bool done = [] {
        CLogger::Instance().Init("", kTraceLevel, kConsoleOnly, "tests");
        spdlog::set_level(spdlog::level::trace);
        return true;
    }();
    (void)done;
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
