#include "preinstaller/Messages.h"

#include <cstdio>

#include <fmt/format.h>

namespace {

void WriteMessage(std::string_view prefix, std::string_view text)
{
    fmt::print(stderr, "{}{}", prefix, text);
    std::fputs("\n", stderr);
}

}  // namespace

std::string BlankControls(std::string_view text, std::string_view keep)
{
    constexpr unsigned char kDelete = 0x7F;
    constexpr unsigned char kC1Lead = 0xC2;  // U+0080 to U+009F in UTF-8
    constexpr unsigned char kC1First = 0x80;
    constexpr unsigned char kC1Last = 0x9F;
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        if ((u < 0x20 || u == kDelete) && keep.find(text[i]) == std::string_view::npos) {
            out += ' ';
        } else if (u == kC1Lead && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= kC1First &&
                   static_cast<unsigned char>(text[i + 1]) <= kC1Last) {
            out += ' ';
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

void WriteInfo(std::string_view text)
{
    WriteMessage("(info) ", text);
}

void WriteWarning(std::string_view text)
{
    WriteMessage("(warning) ", text);
}

void WriteError(std::string_view text)
{
    WriteMessage("(error) ", text);
}
