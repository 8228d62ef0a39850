#pragma once
// Paces the capture loop to at most 70 frames a second and measures the
// frame rate that the format ladder steps on: after a whole frame, 7 s of
// warm-up; then a sample per 250 ms or more of frames, averaged over the
// last 8 samples. Only turns that sent a frame count: a turn with nothing
// to send says nothing about how fast frames go out, so a still screen
// gives no sample at all.

#include <cstdint>
#include <deque>
#include <functional>

class FrameRateMeter {
public:
    static constexpr int64_t kFramePeriodNs = 14285714;  // 1/70 s
    static constexpr int64_t kWarmUpNs = 7000000000;
    static constexpr int64_t kMinSampleNs = 250000000;
    static constexpr size_t kMaxSamples = 8;

    using Clock = std::function<int64_t()>;            // steady clock in ns
    using SleepUntil = std::function<void(int64_t)>;  // until a steady-clock time in ns

    FrameRateMeter();
    FrameRateMeter(Clock clock, SleepUntil sleepUntil);

    // The loop starts capturing: the next frame's period counts from now.
    void Start();
    // A whole frame was made: no sample for the next 7 s of frames.
    void StartWarmUp();
    // A whole frame was sent: the samples start again.
    void ClearSamples();
    // Ends a turn of the loop: waits until a whole frame period has gone
    // since the end of the last turn (the work and any sleep count) or
    // RestartPeriod, then
    // returns the average frame rate, or -1.0 when no new sample was taken.
    // sent: the turn sent at least one frame; other turns count towards
    // the warm-up only. pace false skips the wait, for a turn that grabbed
    // nothing: the period paces grabs, and such a turn must not delay the
    // grab of what is drawn next.
    double GetUpdatedFps(bool sent, bool pace = true);
    // The loop slept until something happened: the frame period of the
    // turn that follows starts now.
    void RestartPeriod();
    // Of the time of the frames behind the last average, the share spent
    // working rather than pacing, averaged the same way; 1.0 before the
    // first sample.
    double BusyShare() const { return m_busyShare; }
    // The meter's clock, in ns.
    int64_t Now() const { return m_clock(); }

private:
    Clock m_clock;
    SleepUntil m_sleepUntil;
    int64_t m_lastFrame = 0;  // the end of the last turn: what elapsed counts from
    int64_t m_pacedFrom = 0;  // where the current frame period started
    int64_t m_accumulated = 0;
    int64_t m_warmUpLeft = 0;
    int64_t m_frames = 0;
    int64_t m_busy = 0;  // of m_accumulated, the time before pacing sleeps
    std::deque<double> m_samples;
    std::deque<double> m_busyShares;
    double m_busyShare = 1.0;
};
