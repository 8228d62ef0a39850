#include "agent/AgentApp.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "agent/AgentControl.h"
#include "agent/encode/EncoderFactory.h"
#include "agent/encode/IImageEncoder.h"
#include "agent/capture/ScreenCapture.h"
#include "agent/XErrors.h"
#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/Signals.h"
#include "common/StopForwarder.h"

namespace {

constexpr size_t kRunCmdBuffer = 256;
// How long Stop keeps releasing a channel connect that the main thread may
// only just be entering.
constexpr auto kStopGrace = std::chrono::seconds(2);
constexpr auto kStopPoll = std::chrono::milliseconds(10);

struct PipeCloser {
    void operator()(FILE* f) const { pclose(f); }
};

}  // namespace

bool RunCmd(const std::string& command, std::string& output)
{
    std::unique_ptr<FILE, PipeCloser> pipe(popen(command.c_str(), "re"));
    if (!pipe) {
        LOG_ERROR("Could not open pipe");
        return false;
    }
    output.clear();
    char buffer[kRunCmdBuffer];
    while (fgets(buffer, sizeof(buffer), pipe.get()) != nullptr) output.append(buffer, strnlen(buffer, sizeof(buffer)));
    return true;
}

void AwakeMonitors()
{
    LOG_INFO("Trying to awake monitor...");
    // With a deadline: the run loop must not hang on a tool that hangs.
    (void)RunCommand({"xset", "dpms", "force", "on"}, kSystemToolDeadline);
}

AgentApp::~AgentApp() { StopForwarder::Instance().Attach(nullptr); }

bool AgentApp::ConnectIpcChannel(Ipc::PipeServer& endpoint, const char* prefix)
{
    m_connecting.store(true);
    bool ok = m_running.load() && endpoint.Connect(fmt::format("{}{}", prefix, getpid()));
    m_connecting.store(false);
    return ok;
}

int AgentApp::Execute()
{
    if (!XInitThreads()) return kExitFailed;
    // Before the display is opened, so that a SIGTERM from the start on
    // ends the agent the ordinary way.
    StopForwarder::Instance().Attach(this);
    RegisterSignals();
    RegisterSigPipeAndUser();
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        LOG_ERROR("Error opening display.");
        AwakeMonitors();
        return kExitFailed;
    }
    // Before any other request: Xlib's defaults end the process on an error.
    SetDisplayLostAction([] { StopForwarder::Instance().Stop(); });
    InstallErrorHandlers(display);

    while (m_running.load()) {
        if (!ConnectIpcChannel(m_generalChannel, kGeneralChannelPrefix)) {
            if (!m_running.load()) break;
            LOG_ERROR("Error connecting to general messages IPC channel.");
            return kExitFailed;
        }
        if (!ConnectIpcChannel(m_imagesChannel, kImagesChannelPrefix)) {
            if (!m_running.load()) break;
            LOG_ERROR("Error connecting to images IPC channel.");
            return kExitFailed;
        }
        LOG_INFO("Connected to IPC channels");
        RunWhileConnected(display);
        m_generalChannel.Disconnect();
        m_imagesChannel.Disconnect();
        LOG_INFO("Disconnecting IPC channels.");
    }
    XCloseDisplay(display);
    LOG_INFO("Stopped main agent thread.");
    // A lost display ends the agent as one that could not be opened.
    return DisplayLost() ? kExitFailed : kExitStopped;
}

void AgentApp::RunWhileConnected(Display* display)
{
    std::atomic<bool> connected{true};
    const auto disconnect = [&connected] { connected.exchange(false); };
    auto capture = std::make_unique<ScreenCapture>(display, m_imagesChannel, CreateImageEncoder());
    auto control = std::make_unique<AgentControl>();
    bool servingRoot = false;
    while (m_running.load() && connected.load()) {
        if (!capture->Init()) {
            LOG_ERROR("Error opening display.");
            AwakeMonitors();
            m_running.store(false);
            break;
        }
        // Monitors that are all off may only be asleep.
        if (capture->ServingRootWindow() && !servingRoot) AwakeMonitors();
        servingRoot = capture->ServingRootWindow();
        if (!control->Init(*capture, m_generalChannel, disconnect)) {
            m_running.store(false);
            break;
        }
        while (m_running.load() && connected.load() && capture->CaptureAndSendFrame(disconnect)) {
        }
        if (m_running.load() && connected.load()) LOG_INFO("Re-initializing capturer and control.");
    }
    control->StopThread();
    control.reset();
    capture.reset();
}

void AgentApp::Stop()
{
    LOG_DEBUG("Called stop for main Agent thread.");
    m_running.store(false);
    // A connect that the main thread is just entering would miss one
    // release; repeat it until the main thread is out.
    const auto deadline = std::chrono::steady_clock::now() + kStopGrace;
    do {
        m_generalChannel.Disconnect();
        m_imagesChannel.Disconnect();
        if (!m_connecting.load()) break;
        std::this_thread::sleep_for(kStopPoll);
    } while (std::chrono::steady_clock::now() < deadline);
}
