#pragma once
// Builds the shell commands of registration and unregistration. Outside
// values (PIN, computer name, server unique id) only ever land inside the
// single-quoted word that the command head opens, with each apostrophe
// written as '\'' so that it cannot end the word.

#include <string>
#include <string_view>
#include <vector>

struct FormParameter {
    std::string name;
    std::string value;
};

// False for a value holding '&', '=' or '%' (it would add or garble form
// fields) or a control character.
bool IsSendableValue(std::string_view value);

// The value with every apostrophe written as apostrophe, backslash,
// apostrophe, apostrophe.
std::string QuoteInWord(std::string_view value);

// The head, one "&name=value" per parameter in order, and the closing "'".
std::string BuildRegistrationCommand(std::string_view head, const std::vector<FormParameter>& parameters);

// Every byte but letters, digits and "-._~" as %XX (upper-case hex).
std::string PercentEncode(std::string_view value);

// The head, the server unique id percent-encoded (it lands in the query of
// the unregistration URL, where '&', '#' or '%' would change what the
// ComServer reads) and the closing "'".
std::string BuildUnregistrationCommand(std::string_view head, std::string_view serverUniqueId);
