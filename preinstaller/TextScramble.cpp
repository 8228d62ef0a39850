#include "preinstaller/TextScramble.h"

std::string UnscrambleText(const unsigned char* data, size_t length)
{
    std::string text(length, '\0');
    for (size_t i = 0; i < length; ++i) {
        text[i] = static_cast<char>(static_cast<unsigned char>(data[i] - (i + 1) % kScrambleCycle));
    }
    return text;
}
