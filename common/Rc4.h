#pragma once
// RC4, kept for the formats that use it (the stored authorization key, the
// secure string). Each Crypt call starts its indices at 0 on the current state.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

class Rc4 {
public:
    static constexpr size_t kMaxKeyLength = 256;

    Rc4() = default;
    ~Rc4();
    Rc4(const Rc4& other) = default;
    Rc4& operator=(const Rc4& other) = default;
    Rc4(Rc4&& other) noexcept;
    Rc4& operator=(Rc4&& other) noexcept;

    // Zeroes the state, then runs the key schedule. Keys of 1 to 256 bytes;
    // any other length is refused and leaves the state unkeyed.
    bool Init(std::span<const uint8_t> key);
    bool KeySchedule(std::span<const uint8_t> key);
    // XORs n bytes of keystream from in to out (may be the same buffer).
    // Refused on an unkeyed state, which would pass the input through.
    bool Crypt(const uint8_t* in, uint8_t* out, size_t n);
    // Overwrites the state; also run on destruction.
    void Wipe();
    bool IsKeyed() const { return m_keyed; }

private:
    std::array<uint8_t, 256> m_state{};
    bool m_keyed = false;
};
