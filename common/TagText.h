#pragma once
// Flat tag text: one "<name>value</name>" element per value, no attributes,
// no nesting the readers understand, no escaping. The readers find the first
// opening tag and the next closing tag behind it; an empty value counts as
// missing. On every failure the out-value keeps what it held.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

bool FindTag(std::string_view text, std::string_view name, std::string& value);
bool FindPath(std::string_view text, std::string_view name, std::filesystem::path& value);
// "true"/"1" and "false"/"0" in any letter case; anything else is logged.
bool FindBool(std::string_view text, std::string_view name, bool& value);
// Decimal, as std::stoul reads it (leading blanks, a sign, trailing junk).
bool FindInt(std::string_view text, std::string_view name, std::uint64_t& value);
// Keeps the low 32 bits of the 64-bit value.
bool FindInt(std::string_view text, std::string_view name, std::uint32_t& value);
// "0x" prefix hexadecimal, leading "0" octal, otherwise decimal.
bool FindIntAutoBase(std::string_view text, std::string_view name, std::uint64_t& value);

// Writers append "<name>value</name>" as given.
bool AddTag(std::string& text, std::string_view name, std::string_view value);
void AddBool(std::string& text, std::string_view name, bool value);
bool AddString(std::string& text, std::string_view name, const std::string& value);
bool AddInt(std::string& text, std::string_view name, std::uint64_t value);

// Inserted text is never searched again; an empty pattern changes nothing.
void ReplaceAll(std::string& text, std::string_view from, std::string_view to);

// Only the remote shell escapes: &, < and > out; &amp; &lt; &gt; &quot; and
// "&#xHH;" in. XmlUnescape and DecodeHexEntities throw std::invalid_argument
// when an "&#x" entity does not start with a hex digit.
std::string XmlEscape(std::string_view text);
std::string XmlUnescape(std::string_view text);
void DecodeHexEntities(std::string& text);
