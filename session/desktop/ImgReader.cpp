#include "session/desktop/ImgReader.h"

#include "common/Log.h"

ImgReader::ImgReader(Ipc::PipeClient& channel, Callback callback, std::function<void()> onEnd)
    : m_reader(
          channel, "Image reader", "VLMd-img_reader",
          [callback = std::move(callback)](std::vector<uint8_t>& frame) {
              // A header without data is one bad message, not a broken
              // channel: the next frame is still framed correctly, so
              // reading goes on and the desktop does not freeze.
              if (frame.size() <= kFrameHeaderSize) {
                  LOG_ERROR("Corrupted image data received from IPC.");
                  return;
              }
              callback(frame.data(), frame.size());
          },
          std::move(onEnd)) {}
