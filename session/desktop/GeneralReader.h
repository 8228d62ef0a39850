#pragma once
// Reads the agent's general messages from the command channel on its own
// thread ("VLMd-gm_reader") and hands each one to a callback.

#include <functional>

#include "common/GeneralMessage.h"
#include "session/desktop/ChannelReader.h"

class GeneralReader {
public:
    using Callback = std::function<void(const GeneralMessage&)>;

    // The channel must outlive the reader. onEnd, when given, runs on the
    // reader's thread once it stops reading, whatever the cause.
    GeneralReader(Ipc::PipeClient& channel, Callback callback, std::function<void()> onEnd = {});
    // Disconnects the channel, which wakes the thread, and joins it.
    ~GeneralReader() = default;
    GeneralReader(const GeneralReader&) = delete;
    GeneralReader& operator=(const GeneralReader&) = delete;

    bool IsRunning() const { return m_reader.IsRunning(); }

private:
    ChannelReader m_reader;
};
