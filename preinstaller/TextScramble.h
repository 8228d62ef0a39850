#pragma once
// Built-in command texts are kept scrambled, so that the program file does
// not show them as plain text: each byte is raised by (its position + 1)
// mod 6, so the steps run 1, 2, 3, 4, 5, 0, 1, 2 and so on.

#include <array>
#include <cstddef>
#include <string>

inline constexpr unsigned kScrambleCycle = 6;

// The plain text of `length` scrambled bytes.
std::string UnscrambleText(const unsigned char* data, size_t length);

// Scrambles a text at compile time; the plain text stays out of the program
// file as long as nothing else takes its address.
template <size_t N>
consteval std::array<unsigned char, N - 1> ScrambleText(const char (&text)[N])
{
    std::array<unsigned char, N - 1> out{};
    for (size_t i = 0; i + 1 < N; ++i) {
        out[i] = static_cast<unsigned char>(static_cast<unsigned char>(text[i]) + (i + 1) % kScrambleCycle);
    }
    return out;
}
