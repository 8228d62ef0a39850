#include "comserver/ComServerForm.h"

#include <algorithm>

bool IsPlainFormValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '&' || c == '=' || c == '%' || u < 0x20 || u == 0x7F;
    });
}

std::string HeaderSafe(std::string_view value)
{
    std::string out(value);
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F) {
            c = ' ';
        }
    }
    return out;
}
