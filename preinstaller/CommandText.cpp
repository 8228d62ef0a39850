#include "preinstaller/CommandText.h"

#include <algorithm>

bool IsSendableValue(std::string_view value)
{
    return std::none_of(value.begin(), value.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return c == '&' || c == '=' || c == '%' || u < 0x20 || u == 0x7F;
    });
}

std::string QuoteInWord(std::string_view value)
{
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out;
}

std::string BuildRegistrationCommand(std::string_view head, const std::vector<FormParameter>& parameters)
{
    std::string command(head);
    for (const FormParameter& parameter : parameters) {
        command += '&';
        command += parameter.name;
        command += '=';
        command += QuoteInWord(parameter.value);
    }
    command += '\'';
    return command;
}

std::string PercentEncode(std::string_view value)
{
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (char c : value) {
        const auto u = static_cast<unsigned char>(c);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out += c;
        } else {
            out += '%';
            out += kHex[u >> 4];
            out += kHex[u & 0x0F];
        }
    }
    return out;
}

std::string BuildUnregistrationCommand(std::string_view head, std::string_view serverUniqueId)
{
    std::string command(head);
    // Encoded, it holds no apostrophe; quoted all the same.
    command += QuoteInWord(PercentEncode(serverUniqueId));
    command += '\'';
    return command;
}
