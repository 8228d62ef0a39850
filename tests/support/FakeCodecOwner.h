#pragma once
// The Session's part in the packet codec, for tests of the codec alone.

#include "session/codec/IPacketCodecOwner.h"

class FakeCodecOwner : public IPacketCodecOwner {
public:
    uint32_t GetSessionStartAttempts() const override { return sessionStartAttempts; }
    void AddImageBytesInFlight(uint64_t n) override { imageBytesInFlight += n; }
    bool IsHmacRequired() const override { return hmacRequired; }
    void SetHmacRequired(bool on) override { hmacRequired = on; }
    const std::vector<uint8_t>& GetReceiveHmacKey() const override { return receiveKey; }
    void SetReceiveHmacKey(std::vector<uint8_t> key) override { receiveKey = std::move(key); }

    uint32_t sessionStartAttempts = 0;
    uint64_t imageBytesInFlight = 0;
    bool hmacRequired = false;
    std::vector<uint8_t> receiveKey;
};
