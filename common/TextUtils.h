#pragma once
// Small text helpers shared by every program. The trims and Split return
// views into the caller's text; they stay valid as long as that text does.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// White space is that of isspace in the POSIX locale.
std::string_view TrimLeft(std::string_view text);
std::string_view TrimLeft(std::string_view text, std::string_view set);
std::string_view TrimRight(std::string_view text);
std::string_view TrimRight(std::string_view text, std::string_view set);
std::string_view Trim(std::string_view text);
std::string_view Trim(std::string_view text, std::string_view set);

// Text a peer sent, fit for a log line: printable ASCII only (every other
// byte, line breaks included, is left out), cut at kMaxLoggedPeerText bytes
// with "..." after a cut.
inline constexpr std::size_t kMaxLoggedPeerText = 200;
std::string PrintablePeerText(std::string_view text);

// Text from a peer or the file system (paths, names, ids) for a log line:
// control characters are written as escapes (\n, \r, \t, \xHH), so that
// one entry stays one line. Everything else is kept as it is.
std::string LogSafe(std::string_view text);

// ASCII letters only; bytes from 0x80 up stay as they are.
void ToUpper(std::string& text);
void ToLower(std::string& text);

// Two upper-case hex digits per byte, no separator.
std::string ToHex(std::span<const std::uint8_t> bytes);
std::string ToHex(std::string_view bytes);

// Decimal value of the first run of digits in the text. False when there is
// no digit or the run overflows (the largest value is stored then).
bool ParseFirstNumber(std::string_view text, std::uint64_t& value);

// For C interfaces: the view must end at a terminating NUL.
inline const char* CStr(std::string_view text) { return text.data(); }

// Every separator ends a piece; the rest after the last one is always a piece,
// even when empty. An empty text gives no pieces.
std::vector<std::string_view> Split(std::string_view text, char separator);

// UTF-8 to single bytes for the remote shell: Latin-1 keeps its byte, code
// points above U+00FF go through ToCp1251Char and keep the low byte of the
// result. Plain ASCII comes back unchanged. Throws std::range_error on
// malformed UTF-8.
std::string Utf8ToCodePage(std::string_view utf8);

// Best-fit byte of a code point above U+00FF (Windows-1251 letters and
// punctuation, accented Latin letters to their base letter, fullwidth forms,
// look-alike symbols). A code point not listed comes back unchanged.
std::uint32_t ToCp1251Char(std::uint32_t codePoint);
