#include "common/Rc4.h"

#include <openssl/crypto.h>

#include <utility>

Rc4::~Rc4() {
    Wipe();
}

Rc4::Rc4(Rc4&& other) noexcept : m_state(other.m_state), m_keyed(other.m_keyed) {
    other.Wipe();
}

Rc4& Rc4::operator=(Rc4&& other) noexcept {
    if (this != &other) {
        m_state = other.m_state;
        m_keyed = other.m_keyed;
        other.Wipe();
    }
    return *this;
}

bool Rc4::Init(std::span<const uint8_t> key) {
    Wipe();
    return KeySchedule(key);
}

bool Rc4::KeySchedule(std::span<const uint8_t> key) {
    if (key.empty() || key.size() > kMaxKeyLength) return false;
    for (size_t i = 0; i < m_state.size(); ++i) m_state[i] = static_cast<uint8_t>(i);
    uint8_t j = 0;
    for (size_t i = 0; i < m_state.size(); ++i) {
        j = static_cast<uint8_t>(j + m_state[i] + key[i % key.size()]);
        std::swap(m_state[i], m_state[j]);
    }
    m_keyed = true;
    return true;
}

bool Rc4::Crypt(const uint8_t* in, uint8_t* out, size_t n) {
    if (!m_keyed) return false;
    uint8_t i = 0;
    uint8_t j = 0;
    for (size_t k = 0; k < n; ++k) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + m_state[i]);
        std::swap(m_state[i], m_state[j]);
        out[k] = in[k] ^ m_state[static_cast<uint8_t>(m_state[i] + m_state[j])];
    }
    return true;
}

void Rc4::Wipe() {
    OPENSSL_cleanse(m_state.data(), m_state.size());
    m_keyed = false;
}
