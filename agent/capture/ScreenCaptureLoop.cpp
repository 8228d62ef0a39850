// The capture loop of ScreenCapture: requests, grab, encode, send, pacing
// and the format ladder.
#include <X11/extensions/Xrandr.h>

#include <cerrno>
#include <ctime>

#include "agent/encode/FormatLadder.h"
#include "agent/encode/IImageEncoder.h"
#include "agent/capture/ScreenCapture.h"
#include "common/Log.h"
#include "common/PipeChannel.h"

namespace {

constexpr long kIdleSleepNs = 10000000;
constexpr double kLowFps = 10.0;
constexpr double kHighFps = 60.0;
// A step up costs more a frame than the step below: JPEG-90 about 1.4
// times JPEG-80 on a moving full screen, RGB24-LOSSY, which encodes each
// region both ways, about twice JPEG-90. A rate above kHighFps shows room
// for that only when the frames left at least half of their period unused:
// at the 70/s cap a loop that just keeps up reads 70/s too.
constexpr double kMaxBusyShareToStepUp = 0.5;
constexpr int64_t kNsPerMs = 1000000;

void SleepNs(long ns)
{
    timespec request{0, ns};
    timespec rest{};
    while (nanosleep(&request, &rest) == -1 && errno == EINTR) request = rest;
}

}  // namespace

bool ScreenCapture::ScreenChanged()
{
    // Only the main thread takes events of this connection.
    bool changed = false;
    while (XPending(m_display) > 0) {
        XEvent event{};
        XNextEvent(m_display, &event);
        if (m_damage.Handle(event)) continue;
        if (event.type == ConfigureNotify && event.xconfigure.window == m_root) {
            changed = true;
        } else if (m_randrEventBase >= 0 && (event.type == m_randrEventBase + RRScreenChangeNotify ||
                                             event.type == m_randrEventBase + RRNotify)) {
            changed = true;
        } else if (event.type == MappingNotify) {
            // Input injection remaps spare keycodes; keep Xlib's copy current.
            XRefreshKeyboardMapping(&event.xmapping);
            if (event.xmapping.request == MappingKeyboard) m_keyboardMappingChanges.fetch_add(1);
            continue;
        }
        XRRUpdateConfiguration(&event);
    }
    return changed;
}

bool ScreenCapture::CaptureAndSendFrame(const DisconnectCallback& disconnect)
{
    const bool afterIdle = m_idle;
    if (m_idle) {
        m_idle = false;
        WaitForWork();
    }
    if (ScreenChanged()) {
        LOG_INFO("X display configure notify captured.");
        return false;
    }
    UpdateImageSettings();
    const int requested = m_requested.load();
    if (requested >= 0 && static_cast<uint32_t>(requested) != m_selected.load() && requested < m_imageCount.load()) {
        m_selected.store(static_cast<uint32_t>(requested));
        m_fullFrame = true;
        const ScreenImage& selected = *m_images[m_selected.load()];
        m_encoder->Init(selected.Width(), selected.Height(), selected.BytesPerPixel());
    }
    if (!m_capturing.load()) {
        SleepNs(kIdleSleepNs);
        return true;
    }

    std::shared_ptr<ScreenImage> image = GrabForTurn();
    std::vector<uint8_t> out;
    bool ok = true;
    bool sent = false;
    const bool whole = m_fullFrame;
    if (m_fullFrame) {
        m_fullFrame = false;
        ok = SendFullFrame(*image, out);
        sent = !out.empty();
        m_frameRate.StartWarmUp();
        LOG_INFO("Processed first image.");
    } else if (image) {
        ok = SendChangedRegions(*image, out, sent);
    }
    if (!ok) {
        LOG_INFO("Error sending image data - screen capturing stopped.");
        m_capturing.store(false);
        disconnect();
        return false;
    }
    // The first turn without a grab after one with a grab is not paced:
    // the grab before it was, and the wait for damage follows at once, so
    // that what is drawn next is grabbed as soon as it is there. A turn
    // after a wait is paced even without a grab: wakes that find nothing
    // on the selected monitor must not make the loop spin.
    // A whole frame takes far longer than the changes after it; on a still
    // screen it would be the only frame of the first rate sample and step
    // the ladder down. It counts towards the warm-up only.
    StepFormat(m_frameRate.GetUpdatedFps(sent && !whole, image != nullptr || afterIdle));
    m_idle = !sent && m_damage.Active();
    return true;
}

void ScreenCapture::WaitForWork()
{
    if (m_fullFrame || !m_capturing.load()) return;
    const int64_t deadline = m_damage.FullDue();
    if (m_idleWait) {
        m_idleWait(deadline);
    } else {
        const int64_t left = deadline - m_frameRate.Now();
        if (left > 0) m_settings.wake.Wait(m_display, static_cast<int>((left + kNsPerMs - 1) / kNsPerMs));
    }
    m_frameRate.RestartPeriod();
}

void ScreenCapture::StepFormat(double fps)
{
    if (fps <= 0.0 || !m_encoder->IsAdaptive() || !IsLadderFormat(m_encoder->GetFormat())) return;
    bool stepped = false;
    if (fps < kLowFps) {
        stepped = SwitchToLowerFormat(*m_encoder);
    } else if (fps > kHighFps && m_frameRate.BusyShare() <= kMaxBusyShareToStepUp) {
        stepped = SwitchToHigherFormat(*m_encoder);
    }
    if (stepped) m_fullFrame = true;
}

void ScreenCapture::UpdateImageSettings()
{
    if (auto request = m_settings.imageRequest.Take()) {
        m_fullFrame = true;
        m_encoder->SetEncodingMethod(request->formatId);
    }
    if (auto quality = m_settings.quality.Take()) {
        LOG_INFO("Received Change Image Quality Settings command.");
        m_encoder->SetQuality(quality->quality);
        m_encoder->SetAdaptive(quality->automatic != 0);
    }
    if (auto command = m_settings.remoteDesktop.Take()) {
        if (*command == kResume) {
            LOG_INFO("Received Resume RD command.");
            StartCapturing();
            m_fullFrame = true;
        } else if (*command == kSuspend) {
            LOG_INFO("Received Suspend RD command.");
            StopCapturing();
        } else {
            LOG_ERROR("Unknown Remote desktop command");
        }
    }
}

void ScreenCapture::StartCapturing()
{
    if (m_capturing.load()) return;
    LOG_DEBUG("Started capturing images.");
    m_capturing.store(true);
    m_frameRate.Start();
}

void ScreenCapture::StopCapturing()
{
    if (!m_capturing.load()) return;
    LOG_DEBUG("Stopped capturing images.");
    m_capturing.store(false);
}

bool ScreenCapture::SendFullFrame(ScreenImage& image, std::vector<uint8_t>& out)
{
    out.clear();
    if (image.Sendable()) m_encoder->EncodeFullFrame(image.View(), out);
    if (!out.empty()) {
        if (!m_imagesChannel.Send(out)) return false;
        ++m_framesSent;
    }
    m_frameRate.ClearSamples();
    return true;
}

bool ScreenCapture::SendChangedRegions(ScreenImage& image, std::vector<uint8_t>& out, bool& sent)
{
    // Every rectangle of one grab goes in the same turn, so that a moving
    // object is never shown torn between its old and new place.
    while (image.HasChanges()) {
        const Rect region = image.NextChangedRegion();
        m_encoder->EncodeChangedRegion(image.View(), region, out);
        if (out.empty()) continue;
        if (!m_imagesChannel.Send(out)) return false;
        ++m_framesSent;
        sent = true;
    }
    return true;
}
