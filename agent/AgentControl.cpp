#include "agent/AgentControl.h"

#include "agent/GeneralMessageThread.h"
#include "common/Log.h"

AgentControl::AgentControl() = default;

AgentControl::~AgentControl() { StopThread(); }

void AgentControl::StopThread()
{
    m_thread.reset();
    // The link has ended: no key stays down and no keycode stays bound.
    m_input.UndoBindings();
}

bool AgentControl::Init(IScreenInfo& screenInfo, Ipc::PipeEndpoint& channel, DisconnectCallback disconnect)
{
    if (!m_input.Init(screenInfo)) {
        LOG_ERROR("Failed to init X input.");
        return false;
    }
    if (!m_thread) {
        m_thread = std::make_unique<GeneralMessageThread>(screenInfo, m_input, channel, std::move(disconnect));
        m_thread->Start();
    }
    return true;
}
