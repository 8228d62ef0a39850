#pragma once
// The capture loop run in the test's own process against a real Xvfb: the
// test calls its turns one by one on a clock that moves only by the loop's
// own pacing, sees every grab through the capture's seam, and reads the
// frames on a daemon side of the images channel.

#include <X11/Xlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/capture/CaptureSettings.h"
#include "agent/capture/CaptureWake.h"
#include "agent/encode/EncoderFactory.h"
#include "agent/encode/IImageEncoder.h"
#include "agent/capture/ScreenCapture.h"
#include "common/PipeServer.h"
#include "tests/agent/AgentBlackBox.h"
#include "tests/agent/XProbe.h"
#include "tests/support/AgentDaemonSide.h"
#include "tests/support/XServer.h"

class CaptureHarness {
public:
    // Empty (with the reason) when Xvfb cannot start; damage false starts
    // it without the DAMAGE extension.
    static std::unique_ptr<CaptureHarness> Start(unsigned width, unsigned height, bool damage, std::string* why)
    {
        std::unique_ptr<CaptureHarness> h(new CaptureHarness());
        h->m_server = XServer::StartXvfb(width, height, why,
                                         damage ? std::vector<std::string>{} : std::vector<std::string>{"-extension", "DAMAGE"});
        if (!h->m_server) return nullptr;
        h->m_display = XOpenDisplay(h->m_server->Display().c_str());
        h->m_probe = std::make_unique<XProbe>(h->m_server->Display());
        if (h->m_display == nullptr || !h->m_probe->Ok()) {
            if (why) *why = "the display cannot be opened";
            return nullptr;
        }
        // A channel name of its own for each harness of this process.
        static std::atomic<int> serial{0};
        const pid_t id = getpid() * 16 + (serial++ % 16);
        h->m_daemon = std::make_unique<AgentDaemonSide>(id);
        bool served = false;
        std::thread server([&] {
            served = h->m_general.Connect("ferrowcommand_" + std::to_string(id)) &&
                     h->m_images.Connect("ferrowimages_" + std::to_string(id));
        });
        const bool connected = h->m_daemon->Connect();
        if (!connected) {
            h->m_general.Disconnect();
            h->m_images.Disconnect();
        }
        server.join();
        if (!connected || !served) {
            if (why) *why = "the channels did not connect";
            return nullptr;
        }
        h->m_capture = std::make_unique<ScreenCapture>(h->m_display, h->m_images, CreateImageEncoder());
        h->m_capture->SetClock([p = h.get()] { return p->m_now; }, [p = h.get()](int64_t until) { p->m_now = until; });
        h->m_capture->SetGrabObserver([p = h.get()](const Rect& r) {
            p->m_grabs.push_back(r);
            p->m_grabTimes.push_back(p->m_now);
            p->m_now += p->m_grabCost;
        });
        // A still screen's sleep: drawing the test did before the turn ends
        // it at once, as it would have woken the real wait; otherwise the
        // clock jumps to the deadline.
        h->m_capture->SetIdleWait([p = h.get()](int64_t deadline) {
            ++p->m_idleWaits;
            if (auto during = std::move(p->m_duringIdleWait)) {
                p->m_duringIdleWait = nullptr;
                if (during()) return;
            }
            if (!CaptureWake::HasInput(p->m_display) && deadline > p->m_now) p->m_now = deadline;
        });
        if (!h->m_capture->Init()) {
            if (why) *why = "the capture found no monitor";
            return nullptr;
        }
        return h;
    }
    ~CaptureHarness()
    {
        m_capture.reset();
        m_daemon.reset();
        m_general.Disconnect();
        m_images.Disconnect();
        m_probe.reset();
        if (m_display) XCloseDisplay(m_display);
    }

    ScreenCapture& Capture() { return *m_capture; }
    AgentDaemonSide& Daemon() { return *m_daemon; }
    XProbe& Probe() { return *m_probe; }
    std::vector<Rect>& Grabs() { return m_grabs; }
    int64_t Now() const { return m_now; }
    int IdleWaits() const { return m_idleWaits; }
    // The fake clock's time of each grab, beside Grabs().
    const std::vector<int64_t>& GrabTimes() const { return m_grabTimes; }
    void Advance(int64_t ns) { m_now += ns; }
    // How far the clock moves in each grab: what a turn's work costs.
    void SetGrabCost(int64_t ns) { m_grabCost = ns; }
    // Runs once, in the next sleep of a still screen, before the sleep
    // looks for input: what the loop sleeps through. True ends the sleep
    // as a wake from the control thread does.
    void DuringIdleWait(std::function<bool()> action) { m_duringIdleWait = std::move(action); }

    // Quality and ladder as a viewer sets them, then the format and resume.
    void Resume(uint8_t format, uint32_t quality = 80, bool automatic = false)
    {
        CaptureSettings& settings = m_capture->GetCaptureSettings();
        ImageQualityRecord q;
        q.quality = quality;
        q.automatic = automatic ? 1 : 0;
        settings.quality.Put(q);
        ImageRequest r;
        r.formatId = format;
        settings.imageRequest.Put(r);
        settings.remoteDesktop.Put(kResume);
    }
    // Every damage event of drawing finished so far is in the capture's queue
    // once its own round trip to the server is back.
    void SyncCapture() { XSync(m_display, False); }
    // One turn of the loop; the frames it sent, once the daemon side has them.
    std::vector<std::vector<uint8_t>> Turn()
    {
        const uint64_t before = m_capture->FramesSent();
        EXPECT_TRUE(m_capture->CaptureAndSendFrame([] {}));
        const uint64_t after = m_capture->FramesSent();
        std::vector<std::vector<uint8_t>> frames;
        for (uint64_t i = before; i < after; ++i) {
            auto frame = m_daemon->WaitFrame();
            EXPECT_TRUE(frame);
            if (!frame) break;
            frames.push_back(std::move(*frame));
        }
        return frames;
    }

private:
    CaptureHarness() = default;

    std::unique_ptr<XServer> m_server;
    Display* m_display = nullptr;
    std::unique_ptr<XProbe> m_probe;
    Ipc::PipeServer m_general;
    Ipc::PipeServer m_images;
    std::unique_ptr<AgentDaemonSide> m_daemon;
    std::unique_ptr<ScreenCapture> m_capture;
    std::vector<Rect> m_grabs;
    int64_t m_now = 1000000000;
    int m_idleWaits = 0;
    int64_t m_grabCost = 0;
    std::vector<int64_t> m_grabTimes;
    std::function<bool()> m_duringIdleWait;
};
