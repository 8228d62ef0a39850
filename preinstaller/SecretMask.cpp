#include "preinstaller/SecretMask.h"

#include <array>

#include <fmt/format.h>

namespace {

constexpr std::array kSecretElements = {"sk", "aak"};

std::string MaskElement(std::string_view text, std::string_view name)
{
    const std::string open = fmt::format("<{}>", name);
    const std::string close = fmt::format("</{}>", name);
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t begin = text.find(open, pos);
        if (begin == std::string_view::npos) {
            break;
        }
        const size_t valueBegin = begin + open.size();
        out.append(text.substr(pos, valueBegin - pos));
        out += kMaskedValue;
        const size_t end = text.find(close, valueBegin);
        if (end == std::string_view::npos) {
            return out;
        }
        pos = end;
        out.append(close);
        pos += close.size();
    }
    if (pos < text.size()) {
        out.append(text.substr(pos));
    }
    return out;
}

}  // namespace

std::string MaskSecrets(std::string_view text)
{
    std::string out(text);
    for (const char* name : kSecretElements) {
        out = MaskElement(out, name);
    }
    return out;
}
