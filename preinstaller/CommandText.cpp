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

std::string BuildUnregistrationCommand(std::string_view head, std::string_view serverUniqueId)
{
    std::string command(head);
    command += QuoteInWord(serverUniqueId);
    command += '\'';
    return command;
}
