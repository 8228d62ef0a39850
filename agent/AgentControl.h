#pragma once
// The X input object and the control thread of one connection.

#include <functional>
#include <memory>

#include "agent/input/XorgInput.h"

class GeneralMessageThread;
class IScreenInfo;
namespace Ipc {
class PipeEndpoint;
}

class AgentControl {
public:
    using DisconnectCallback = std::function<void()>;

    AgentControl();
    ~AgentControl();  // stops and joins the control thread first
    AgentControl(const AgentControl&) = delete;
    AgentControl& operator=(const AgentControl&) = delete;

    // Called at every (re)initialisation of the capture: refreshes the input
    // geometry, and starts the control thread the first time.
    bool Init(IScreenInfo& screenInfo, Ipc::PipeEndpoint& channel, DisconnectCallback disconnect);
    // Stops and joins the control thread, then releases the keys it left
    // down and undoes its keycode bindings.
    void StopThread();

private:
    XorgInput m_input;
    std::unique_ptr<GeneralMessageThread> m_thread;
};
