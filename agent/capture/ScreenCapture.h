#pragma once
// The X screen of the user's session as images per monitor (RandR for the
// monitors, MIT-SHM for the pixels), the viewer's requests in mailboxes,
// and the capture loop that encodes and sends frames on the images channel.

#include <X11/Xlib.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "agent/capture/DamageWatcher.h"
#include "agent/encode/FrameRateMeter.h"
#include "agent/capture/IScreenInfo.h"
#include "agent/capture/ScreenImage.h"

class IImageEncoder;
namespace Ipc {
class PipeEndpoint;
}

class ScreenCapture : public IScreenInfo {
public:
    using DisconnectCallback = std::function<void()>;

    // The capture owns the encoder from now on.
    ScreenCapture(Display* display, Ipc::PipeEndpoint& imagesChannel, std::unique_ptr<IImageEncoder> encoder);
    ~ScreenCapture() override;

    // Finds the monitors and makes their images; false when there is none.
    bool Init();

    int GetSelectedMonitor() const override { return static_cast<int>(m_selected.load()); }
    void SetMonitor(int index) override;
    std::vector<MonitorRecord> GetMonitors() const override;
    CaptureSettings& GetCaptureSettings() override { return m_settings; }
    Display* GetDisplay() const override { return m_display; }
    Window GetRootWindow() override;
    uint32_t KeyboardMappingChanges() const override { return m_keyboardMappingChanges.load(); }

    int GetMonitorCount() const { return m_imageCount; }
    // Whether the last Init found no lit monitor and serves the root window.
    bool ServingRootWindow() const { return m_servingRoot; }
    std::shared_ptr<ScreenImage> GrabSelectedImage();

    // One round of the capture loop: false asks for a re-initialisation
    // (the screen changed) or, after disconnect was called, ends the connection.
    bool CaptureAndSendFrame(const DisconnectCallback& disconnect);
    bool IsCapturing() const { return m_capturing.load(); }
    IImageEncoder& Encoder() { return *m_encoder; }
    // Test seams: the loop's clock and pacing, and every grab's rectangle.
    void SetClock(FrameRateMeter::Clock clock, FrameRateMeter::SleepUntil sleepUntil);
    void SetGrabObserver(ScreenImage::GrabObserver observer) { m_grabObserver = std::move(observer); }
    // Stands in for the sleep of a still screen: until deadline on the
    // loop's clock, or less when the X connection has input.
    using IdleWait = std::function<void(int64_t deadline)>;
    void SetIdleWait(IdleWait wait) { m_idleWait = std::move(wait); }
    // Frames handed to the images channel so far.
    uint64_t FramesSent() const { return m_framesSent; }

private:
    // Reads the monitors and makes their images; false when the display
    // cannot be read at all.
    bool ReadScreen();
    // Whether every image found its monitor record: a change that lands
    // between the reads of one pass leaves an image without one.
    bool RecordsMatchImages() const;
    // The root window as the one monitor, when no output shows anything.
    void ServeRootWindow(Window root, const XWindowAttributes& attributes);
    void ReadMonitorInfo(XRRScreenResources* resources);
    void ReadMonitorResolutions(XRRScreenResources* resources, std::vector<MonitorRecord>& records);
    int FindImage(int x, int y, uint32_t width, uint32_t height) const;
    // True when a screen or monitor change was among the pending events.
    bool ScreenChanged();
    void UpdateImageSettings();
    void StartCapturing();
    void StopCapturing();
    bool SendFullFrame(ScreenImage& image, std::vector<uint8_t>& out);
    bool SendChangedRegions(ScreenImage& image, std::vector<uint8_t>& out, bool& sent);
    // Grabs what this turn needs (ScreenCaptureGrab.cpp): the whole image
    // for a whole frame or the periodic comparison, else what was damaged;
    // empty when nothing was drawn since the last grab.
    std::shared_ptr<ScreenImage> GrabForTurn();
    void StepFormat(double fps);
    // After a turn that sent nothing, with DAMAGE: sleeps until something
    // is drawn, the control thread wakes the loop, or the next full
    // comparison is due, instead of turning at the frame rate.
    void WaitForWork();

    std::atomic<bool> m_capturing{false};
    Ipc::PipeEndpoint& m_imagesChannel;
    mutable std::mutex m_recordsMutex;  // the control thread reads the records while Init may replace them
    std::vector<MonitorRecord> m_records;
    std::atomic<uint32_t> m_selected{0};
    std::atomic<int> m_requested{0};
    Display* m_display;
    Window m_root = 0;
    std::vector<std::shared_ptr<ScreenImage>> m_images;
    std::atomic<int> m_imageCount{0};
    FrameRateMeter m_frameRate;
    bool m_fullFrame = true;
    CaptureSettings m_settings;
    std::unique_ptr<IImageEncoder> m_encoder;
    int m_randrEventBase = -1;
    DamageWatcher m_damage;
    ScreenImage::GrabObserver m_grabObserver;
    IdleWait m_idleWait;
    bool m_idle = false;  // the last turn sent nothing
    bool m_servingRoot = false;
    std::atomic<uint32_t> m_keyboardMappingChanges{0};
    uint64_t m_framesSent = 0;
};
