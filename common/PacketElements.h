#pragma once
// Element readers and writers of the viewer protocol's text payloads. Unlike
// the configuration file's tag helpers, the readers take a self-closing
// element as an empty value, and the writers can add one attribute. Nothing
// is escaped and elements do not nest.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

std::string_view ToView(const std::vector<uint8_t>& bytes);
std::string_view ToView(const std::string& text);

// False (output untouched) when neither <name> nor <name/> occurs.
bool GetElementValue(std::string_view text, std::string_view name, std::string& out, bool lowerCase = false);
// out is set to the default first; a found value is read with strtol in
// base 10 (an empty or non-numeric value gives 0).
bool GetElementInt(std::string_view text, std::string_view name, int32_t& out, int32_t defaultValue);
bool GetElementInt64(std::string_view text, std::string_view name, int64_t& out, int64_t defaultValue);
// out is set to the default first and becomes true for "TRUE" in any case
// or "1"; any other value leaves the default.
bool GetElementBool(std::string_view text, std::string_view name, bool& out, bool defaultValue);

void WriteStartElement(std::string& out, std::string_view name);
void WriteEndElement(std::string& out, std::string_view name);
void WriteEmptyElement(std::string& out, std::string_view name);
void WriteElement(std::string& out, std::string_view name, std::string_view value);
void WriteEmptyElementWithAttribute(std::string& out, std::string_view name, std::string_view attribute,
                                    std::string_view value);
void WriteEmptyElementWithBoolAttribute(std::string& out, std::string_view name, std::string_view attribute,
                                        bool value);
void WriteStartElementWithBoolAttribute(std::string& out, std::string_view name, std::string_view attribute,
                                        bool value, bool empty);
