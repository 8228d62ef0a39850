#pragma once
// The system's Base64 dialect: RFC 4648 alphabet, but '-' pads and ends the
// text. Every peer pads with '-'; '=' and white space are skipped on reading.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// No input gives "---".
std::string Base64Encode(std::span<const std::uint8_t> bytes);
std::string Base64Encode(std::string_view bytes);

// Never fails: unknown bytes are skipped, the first '-' ends the text, a group
// that no '-' closes is dropped. Returns the number of bytes, also out's size.
std::size_t Base64Decode(std::string_view text, std::vector<std::uint8_t>& out);

// Trims white space first; the decoded bytes as a string.
std::string Base64DecodeText(std::string_view text);
