#include "session/desktop/GeneralReader.h"

GeneralReader::GeneralReader(Ipc::PipeClient& channel, Callback callback, std::function<void()> onEnd)
    : m_reader(
          channel, "GM reader", "VLMd-gm_reader",
          [callback = std::move(callback)](std::vector<uint8_t>& message) {
              // Shorter than the type word: nothing to hand on.
              if (const auto parsed = GeneralMessage::Parse(message)) {
                  callback(*parsed);
              }
          },
          std::move(onEnd)) {}
