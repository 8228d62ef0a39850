#pragma once
// Random values for challenges, salts, IVs, session ids and random texts.
// Everything is drawn from OpenSSL's RAND_bytes; ranges use rejection
// sampling so that every value of a range is equally likely. A failing
// generator throws std::runtime_error; nothing falls back to a weaker source.

#include <cstddef>
#include <cstdint>
#include <string>

inline constexpr char RandomStringAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// Fills the buffer; throws std::runtime_error "RAND_pseudo_bytes failed: <code>".
void RandomFill(void* buffer, size_t length);
// n characters of RandomStringAlphabet.
std::string RandomString(size_t n);
// Each byte uniform in [low, high]; low above high throws std::invalid_argument.
void RandomBytesInRange(uint8_t* buffer, size_t length, uint8_t low, uint8_t high);
void RandomBytes(uint8_t* buffer, size_t length);
// RandomBytes, then number uniform in [0, maximum].
void RandomBytesAndNumber(uint8_t* buffer, size_t length, uint32_t maximum, uint32_t& number);
// Uniform in [low, high]; low above high throws std::invalid_argument.
uint32_t RandomUInt32(uint32_t low, uint32_t high);
uint64_t RandomUInt64(uint64_t low, uint64_t high);
