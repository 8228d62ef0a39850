#pragma once
// Reads elements of a flat tag text (the ComServer's answer, the
// configuration file) without copying it. Unlike the other programs' tag
// readers, an element with an empty value counts as found, and numbers are
// read in base 16.

#include <cstdint>
#include <string>
#include <string_view>

class XmlTagView {
public:
    explicit XmlTagView(std::string_view text) : m_text(text) {}

    // The text between the first "<name>" and the first "</name>", both
    // searched from the start; found only when the opening tag comes first.
    bool FindTag(std::string_view name, std::string& value) const;
    // "1", "true", "TRUE" or "0", "false", "FALSE"; any other value is
    // reported as a warning and counts as not found.
    bool FindBool(std::string_view name, bool& value) const;
    // strtol in base 16: optional sign and "0x", stops at the first
    // character that is not a hexadecimal digit, 0 when there is none.
    bool FindHexInt(std::string_view name, int64_t& value) const;

private:
    std::string_view m_text;
};
