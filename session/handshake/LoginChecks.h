#pragma once
// The checks that guard a viewer session after the handshake: the master
// password (kept as a PBKDF2 hash with a random salt in ".config") and the
// operating-system password (the user's shadow entry).

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/ConfigData.h"
#include "session/handshake/ShadowSource.h"

inline constexpr uint32_t kMasterPasswordIterations = 24576;
inline constexpr size_t kMasterPasswordHashBytes = 128;  // 256 hex characters
inline constexpr size_t kMasterPasswordSaltBytes = 128;  // 172 Base64 characters

// Values of ConfigData::authenticationMethod.
inline constexpr uint32_t kAuthMethodNone = 0;
inline constexpr uint32_t kAuthMethodMasterPassword = 1;
inline constexpr uint32_t kAuthMethodSystemPassword = 2;

// A fresh random salt and the upper-case hex PBKDF2 hash of the upper-case
// hex SHA-256 of the password. Always true; a failing random source or
// derivation throws, leaving hash and salt as they were.
bool HashMasterPassword(std::string_view password, std::string& hash, std::vector<uint8_t>& salt);

// Whether the candidate (the viewer's text: the upper-case hex SHA-256 of the
// master password) derives to the stored hash with the salt. Compared in
// constant time; a mismatch logs "Wrong password".
bool ValidatePassword(std::string_view candidate, std::string_view storedHash, std::span<const uint8_t> salt);

// The master-password check of a session start: ValidatePassword against
// the configuration's masterPasswordHash and the decoded masterPasswordSalt.
// False, without deriving anything, when either is empty.
bool CheckMasterPassword(const ConfigData& config, std::string_view candidate);

// Checks a user name and password against the user's shadow entry (crypt_r
// with the whole stored field as the setting, constant-time compare). An
// empty field accepts any password only when allowEmptyPassword is set.
// Safe to call from several sessions at once.
bool LoginIntoSystem(const std::string& user, std::string_view password, bool allowEmptyPassword);
bool LoginIntoSystem(IShadowSource& shadow, const std::string& user, std::string_view password,
                     bool allowEmptyPassword);

// SessionStart attempts of one viewer session with a password method: after
// more than kMaxLoginAttempts failed ones the session is refused with
// TOO_MANY_RETRIES. A correct password is accepted whatever the count.
class LoginAttempts {
public:
    static constexpr unsigned kMaxLoginAttempts = 4;

    void Count() { ++m_attempts; }
    unsigned Attempts() const { return m_attempts; }
    bool TooMany() const { return m_attempts > kMaxLoginAttempts; }

private:
    unsigned m_attempts = 0;
};
