// fuzz-links: vlm_common
// The messages of the daemon-agent command channel and the records they
// carry, as either end reads them after a channel message arrived: every
// record that parses serializes back to the bytes it came from.

#include <algorithm>
#include <cstring>

#include "common/GeneralMessage.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

template <typename Record>
void CheckRecord(const std::vector<uint8_t>& data) {
    const auto record = Record::Parse(data.data(), data.size());
    if (data.size() < Record::kSize) {
        FUZZ_CHECK(!record);
        return;
    }
    FUZZ_CHECK(record);
    const auto bytes = record->Serialize();
    FUZZ_CHECK(std::memcmp(bytes.data(), data.data(), Record::kSize) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto message = GeneralMessage::Parse(data, size);
    if (size < GeneralMessage::kTypeSize) {
        FUZZ_CHECK(!message);
        return 0;
    }
    FUZZ_CHECK(message && message->data.size() == size - GeneralMessage::kTypeSize);
    FUZZ_CHECK(GeneralMessage::Build(static_cast<GeneralMessageType>(message->type), message->data) ==
               std::vector<uint8_t>(data, data + size));
    (void)IsKnownGeneralMessageType(message->type);

    const std::vector<uint8_t>& body = message->data;
    switch (static_cast<GeneralMessageType>(message->type)) {
        case GeneralMessageType::Control: {
            size_t remainder = 0;
            const auto commands = ControlCommand::ParseAll(body.data(), body.size(), remainder);
            FUZZ_CHECK(remainder < ControlCommand::kSize &&
                       commands.size() * ControlCommand::kSize + remainder == body.size());
            for (size_t i = 0; i < commands.size(); ++i) {
                const auto bytes = commands[i].Serialize();
                FUZZ_CHECK(std::memcmp(bytes.data(), body.data() + i * ControlCommand::kSize, bytes.size()) == 0);
                (void)commands[i].ChecksumMatches();
            }
            break;
        }
        case GeneralMessageType::ImageFormat:
            CheckRecord<ImageRequest>(body);
            break;
        case GeneralMessageType::ImageQuality:
            CheckRecord<ImageQualityRecord>(body);
            break;
        case GeneralMessageType::Clipboard:
        case GeneralMessageType::SetClipboard:
            if (const auto clip = ClipboardRecord::Parse(body.data(), body.size())) {
                FUZZ_CHECK(body.size() == ClipboardRecord::kHeadSize + clip->text.size());
                // Build writes the text type and a zero last head word; the
                // rest of the head is what was read.
                std::vector<uint8_t> expected = body;
                std::fill(expected.begin(), expected.begin() + 4, 0);
                expected[0] = ClipboardRecord::kTypeText;
                std::fill(expected.begin() + 12, expected.begin() + 16, 0);
                FUZZ_CHECK(ClipboardRecord::Build(clip->text) == expected);
            }
            break;
        default:
            CheckRecord<ControlCommand>(body);
            CheckRecord<ImageRequest>(body);
            break;
    }
    return 0;
}
