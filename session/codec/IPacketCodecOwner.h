#pragma once
// What the packet codec needs from the Session that owns it: the receive
// key and tag requirement live in the Session, the encoder reports image
// bytes for the flow-control window and reads the password-attempt count.

#include <cstdint>
#include <vector>

class IPacketCodecOwner {
public:
    virtual ~IPacketCodecOwner() = default;

    virtual uint32_t GetSessionStartAttempts() const = 0;
    virtual void AddImageBytesInFlight(uint64_t n) = 0;
    virtual bool IsHmacRequired() const = 0;
    virtual void SetHmacRequired(bool on) = 0;
    virtual const std::vector<uint8_t>& GetReceiveHmacKey() const = 0;
    virtual void SetReceiveHmacKey(std::vector<uint8_t> key) = 0;
};
