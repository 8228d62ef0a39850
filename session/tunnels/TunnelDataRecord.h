#pragma once
// The record that carries a tunnel's bytes both ways: signature, a word not
// examined, the id length, the data length, the id and the data
// (little-endian).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

inline constexpr uint32_t kTunnelDataSignature = 0x01004142;
inline constexpr size_t kTunnelDataHeadSize = 16;
// Longest magic id a record may name.
inline constexpr size_t kTunnelMaxIdLength = 1024;

struct TunnelData {
    std::string id;  // empty when the record was not valid
    std::span<const uint8_t> data;
};

// Checks a received record. Its data are every byte behind the id; the data
// length field only has to fit inside the payload.
TunnelData ParseTunnelData(std::span<const uint8_t> payload);

std::vector<uint8_t> BuildTunnelData(std::string_view id, std::span<const uint8_t> bytes);
