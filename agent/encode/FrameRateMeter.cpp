#include "agent/encode/FrameRateMeter.h"

#include <cerrno>
#include <ctime>
#include <numeric>

#include "common/Log.h"

namespace {

constexpr int64_t kNsPerSecond = 1000000000;

int64_t SteadyNowNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * kNsPerSecond + ts.tv_nsec;
}

void SleepUntilNs(int64_t deadline)
{
    timespec ts{static_cast<time_t>(deadline / kNsPerSecond), static_cast<long>(deadline % kNsPerSecond)};
    // An absolute deadline survives interruptions by signals unchanged.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

}  // namespace

FrameRateMeter::FrameRateMeter() : FrameRateMeter(SteadyNowNs, SleepUntilNs) {}

FrameRateMeter::FrameRateMeter(Clock clock, SleepUntil sleepUntil)
    : m_clock(std::move(clock)), m_sleepUntil(std::move(sleepUntil))
{
}

void FrameRateMeter::Start()
{
    m_lastFrame = m_clock();
    m_pacedFrom = m_lastFrame;
}

void FrameRateMeter::RestartPeriod()
{
    const int64_t now = m_clock();
    // A sleep says nothing about how fast frames go out: it counts towards
    // the warm-up only, as a turn that sent nothing does.
    if (m_warmUpLeft > 0) m_warmUpLeft -= now - m_lastFrame;
    m_lastFrame = now;
    m_pacedFrom = now;
}

void FrameRateMeter::StartWarmUp()
{
    m_frames = 0;
    m_warmUpLeft = kWarmUpNs;
}

void FrameRateMeter::ClearSamples()
{
    m_accumulated = 0;
    m_busy = 0;
    m_samples.clear();
    m_busyShares.clear();
    m_busyShare = 1.0;
}

double FrameRateMeter::GetUpdatedFps(bool sent, bool pace)
{
    int64_t now = m_clock();
    const int64_t busy = now - m_lastFrame;
    const int64_t due = m_pacedFrom + kFramePeriodNs;
    if (pace && now < due) {
        m_sleepUntil(due);
        now = m_clock();
    }
    const int64_t elapsed = now - m_lastFrame;
    m_lastFrame = now;
    m_pacedFrom = now;

    if (sent) {
        m_accumulated += elapsed;
        m_busy += busy;
        ++m_frames;
    }
    if (m_warmUpLeft > 0) {
        m_warmUpLeft -= elapsed;
        if (m_warmUpLeft > 0) return -1.0;
    }
    if (m_accumulated < kMinSampleNs) return -1.0;

    m_samples.push_back(static_cast<double>(m_frames) / (static_cast<double>(m_accumulated) / kNsPerSecond));
    m_busyShares.push_back(static_cast<double>(m_busy) / static_cast<double>(m_accumulated));
    if (m_samples.size() > kMaxSamples) {
        m_samples.pop_front();
        m_busyShares.pop_front();
    }
    m_frames = 0;
    const double average = std::accumulate(m_samples.begin(), m_samples.end(), 0.0) / m_samples.size();
    m_busyShare = std::accumulate(m_busyShares.begin(), m_busyShares.end(), 0.0) / m_busyShares.size();
    LOG_DEBUG("FPS: {} (busy {:.2f} of the time)", average, m_busyShare);
    m_accumulated = 0;
    m_busy = 0;
    return average;
}
