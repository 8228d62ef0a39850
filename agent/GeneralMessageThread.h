#pragma once
// The thread "VLMa-Control": reads the daemon's general messages, applies
// the viewer's input, hands image settings to the capture's mailboxes,
// switches and lists monitors, and serves the clipboard both ways.

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/input/KeyboardTranslator.h"
#include "agent/capture/MonitorSwitcher.h"
#include "agent/input/MouseTranslator.h"
#include "common/GeneralMessage.h"

class ClipboardOwner;
class ClipboardReader;
class IControlInput;
class IScreenInfo;
namespace Ipc {
class PipeEndpoint;
}

class GeneralMessageThread {
public:
    using DisconnectCallback = std::function<void()>;

    GeneralMessageThread(IScreenInfo& screenInfo, IControlInput& input, Ipc::PipeEndpoint& channel,
                         DisconnectCallback disconnect);
    // Stops: closes the command channel (which ends a pending read), joins.
    ~GeneralMessageThread();
    GeneralMessageThread(const GeneralMessageThread&) = delete;
    GeneralMessageThread& operator=(const GeneralMessageThread&) = delete;

    void Start();
    // Handles one general message; false when the channel failed.
    bool Dispatch(const GeneralMessage& message);
    // Applies one input record after its checksum and sequence checks.
    void Process(const ControlCommand& record);
    bool GenerateAndSendMonitors();

private:
    void GmThread();
    // Hands a clipboard request to the reader's thread; false when the
    // channel has failed.
    bool GetClipboardAndSendToDaemon();
    bool SendClipboard(const std::string& text);
    void SetClipboardFromData(const std::vector<uint8_t>& data);

    DisconnectCallback m_disconnect;
    std::thread m_thread;
    std::atomic<bool> m_running{true};
    uint32_t m_lastSequence = 0;
    Ipc::PipeEndpoint& m_channel;
    KeyboardTranslator m_keyboard;
    MouseTranslator m_mouse;
    MonitorSwitcher m_monitorSwitcher;
    IScreenInfo& m_screenInfo;
    std::list<std::unique_ptr<ClipboardOwner>> m_clipboardOwners;
    std::atomic<bool> m_channelFailed{false};
    std::unique_ptr<ClipboardReader> m_clipboardReader;  // made at the first request
};
