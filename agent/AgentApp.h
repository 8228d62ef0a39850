#pragma once
// vlmagent's run loop: open the display, serve the two pipe channels, and
// while the daemon is connected run the capture loop on this thread beside
// the control thread; reconnect when the daemon goes, end on SIGTERM.

#include <X11/Xlib.h>

#include <atomic>
#include <string>

#include "common/IStoppable.h"
#include "common/PipeServer.h"

inline constexpr char kGeneralChannelPrefix[] = "ferrowcommand_";
inline constexpr char kImagesChannelPrefix[] = "ferrowimages_";

class AgentApp : public IStoppable {
public:
    static constexpr int kExitStopped = 0;
    static constexpr int kExitFailed = -1;

    AgentApp() = default;
    ~AgentApp() override;

    int Execute();
    void Stop() override;

private:
    bool ConnectIpcChannel(Ipc::PipeServer& endpoint, const char* prefix);
    void RunWhileConnected(Display* display);

    std::atomic<bool> m_running{true};
    Ipc::PipeServer m_generalChannel;
    Ipc::PipeServer m_imagesChannel;
    std::atomic<bool> m_connecting{false};  // the main thread is inside a channel's Connect
};

// Runs a fixed shell command and collects its standard output.
bool RunCmd(const std::string& command, std::string& output);
// Switches the display's monitors on.
void AwakeMonitors();
