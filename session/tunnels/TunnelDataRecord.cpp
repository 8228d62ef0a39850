#include "session/tunnels/TunnelDataRecord.h"

#include "common/LittleEndian.h"

TunnelData ParseTunnelData(std::span<const uint8_t> payload) {
    TunnelData out;
    if (payload.size() < kTunnelDataHeadSize || LoadLe32(payload.data()) != kTunnelDataSignature) {
        return out;
    }
    const uint64_t idLength = LoadLe32(payload.data() + 8);
    const uint64_t dataLength = LoadLe32(payload.data() + 12);
    // 64-bit sums: two lengths near 2^32 must not wrap round to a fit.
    if (idLength > kTunnelMaxIdLength || kTunnelDataHeadSize + idLength + dataLength > payload.size()) {
        return out;
    }
    const size_t dataStart = kTunnelDataHeadSize + static_cast<size_t>(idLength);
    out.id.assign(reinterpret_cast<const char*>(payload.data() + kTunnelDataHeadSize),
                  static_cast<size_t>(idLength));
    out.data = payload.subspan(dataStart);
    return out;
}

std::vector<uint8_t> BuildTunnelData(std::string_view id, std::span<const uint8_t> bytes) {
    std::vector<uint8_t> record(kTunnelDataHeadSize + id.size() + bytes.size());
    StoreLe32(record.data(), kTunnelDataSignature);
    StoreLe32(record.data() + 4, 0);
    StoreLe32(record.data() + 8, static_cast<uint32_t>(id.size()));
    StoreLe32(record.data() + 12, static_cast<uint32_t>(bytes.size()));
    std::copy(id.begin(), id.end(), record.begin() + kTunnelDataHeadSize);
    std::copy(bytes.begin(), bytes.end(), record.begin() + static_cast<std::ptrdiff_t>(kTunnelDataHeadSize + id.size()));
    return record;
}
