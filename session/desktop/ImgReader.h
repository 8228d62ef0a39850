#pragma once
// Reads the agent's encoded frames from the image channel on its own thread
// ("VLMd-img_reader") and hands each whole message (frame header first) to
// a callback, which may block while the viewer's image window is full.

#include <cstddef>
#include <cstdint>
#include <functional>

#include "session/desktop/ChannelReader.h"

class ImgReader {
public:
    using Callback = std::function<void(uint8_t* frame, size_t size)>;

    // A frame is its 60-byte header and at least one byte of data.
    static constexpr size_t kFrameHeaderSize = 60;

    // The channel must outlive the reader. onEnd, when given, runs on the
    // reader's thread once it stops reading, whatever the cause.
    ImgReader(Ipc::PipeClient& channel, Callback callback, std::function<void()> onEnd = {});
    // Disconnects the channel, which wakes the thread, and joins it.
    ~ImgReader() = default;
    ImgReader(const ImgReader&) = delete;
    ImgReader& operator=(const ImgReader&) = delete;

    bool IsRunning() const { return m_reader.IsRunning(); }

private:
    ChannelReader m_reader;
};
