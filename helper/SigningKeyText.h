#pragma once
// Text forms of the trusted signing key: the Base64 of its build setting,
// and the ASCII armour that rpmkeys imports.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "helper/HelperInstallSettings.h"

// Standard Base64 ('=' padding, no line breaks inside); none when malformed.
std::optional<std::vector<std::uint8_t>> DecodeStandardBase64(std::string_view text);

// A key from its settings: the fingerprint upper-cased; a fingerprint that
// is not 40 hex digits or a key that does not decode leaves it unusable.
TrustedSigningKey MakeTrustedSigningKey(std::string_view fingerprint, std::string_view base64Key);

// "-----BEGIN PGP PUBLIC KEY BLOCK-----" armour with its CRC-24 line.
std::string ArmorPublicKey(const std::vector<std::uint8_t>& key);

// True for exactly 40 hex digits (any case).
bool IsFullFingerprint(std::string_view text);
