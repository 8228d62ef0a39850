#include "session/handshake/LoginChecks.h"

#include <crypt.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include <openssl/crypto.h>

#include "common/Base64.h"
#include "common/Digests.h"
#include "common/Log.h"
#include "common/Random.h"
#include "common/TextUtils.h"
#include "common/SecretText.h"

namespace {

// crypt(3) settings hold "$id$salt$hash" or "$id$rounds=N$salt$hash" (and
// "$id$param$salt$hash" for yescrypt).
constexpr long kMinSettingDollars = 3;
constexpr long kMaxSettingDollars = 4;

// Overwrites a byte vector that held key material before it is released.
void WipeBytes(std::vector<uint8_t>& bytes) {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
    bytes.clear();
}

// Upper-case hex of the PBKDF2 output for the master password; the
// intermediate key bytes are wiped.
std::string DeriveMasterHash(std::string_view text, std::span<const uint8_t> salt) {
    std::vector<uint8_t> key =
        Pbkdf2(text, salt, kMasterPasswordIterations, static_cast<int64_t>(kMasterPasswordHashBytes));
    std::string hex = ToHex(key);
    WipeBytes(key);
    return hex;
}

// crypt_r's work area: large, so on the heap, and wiped afterwards as it
// held the password and its hash.
struct CryptArea {
    CryptArea() : data(std::make_unique<crypt_data>()) {}
    ~CryptArea() { OPENSSL_cleanse(data.get(), sizeof(crypt_data)); }
    CryptArea(const CryptArea&) = delete;
    CryptArea& operator=(const CryptArea&) = delete;
    std::unique_ptr<crypt_data> data;
};

}  // namespace

bool HashMasterPassword(std::string_view password, std::string& hash, std::vector<uint8_t>& salt) {
    std::vector<uint8_t> newSalt(kMasterPasswordSaltBytes);
    RandomFill(newSalt.data(), newSalt.size());

    std::optional<Sha256Digest> digest = Sha256(AsBytes(password));
    if (!digest) throw std::runtime_error("SHA-256 of the master password failed");
    std::string digestHex = ToHex(*digest);
    OPENSSL_cleanse(digest->data(), digest->size());

    std::string newHash;
    try {
        newHash = DeriveMasterHash(digestHex, newSalt);
    } catch (...) {
        WipeSecret(digestHex);
        throw;
    }
    WipeSecret(digestHex);

    WipeSecret(hash);
    hash = std::move(newHash);
    WipeBytes(salt);
    salt = std::move(newSalt);
    return true;
}

bool ValidatePassword(std::string_view candidate, std::string_view storedHash, std::span<const uint8_t> salt) {
    std::string computed = DeriveMasterHash(candidate, salt);
    const bool match =
        computed.size() == storedHash.size() && ConstantTimeEquals(computed.data(), storedHash.data(), computed.size());
    WipeSecret(computed);
    if (!match) {
        LOG_INFO("Wrong password");
        return false;
    }
    return true;
}

bool CheckMasterPassword(const ConfigData& config, std::string_view candidate) {
    if (config.masterPasswordHash.empty() || config.masterPasswordSalt.empty()) return false;
    std::string saltText = Base64DecodeText(config.masterPasswordSalt);
    const std::span<const uint8_t> salt(reinterpret_cast<const uint8_t*>(saltText.data()), saltText.size());
    bool ok = false;
    try {
        ok = ValidatePassword(candidate, config.masterPasswordHash, salt);
    } catch (...) {
        WipeSecret(saltText);
        throw;
    }
    WipeSecret(saltText);
    return ok;
}

bool LoginIntoSystem(const std::string& user, std::string_view password, bool allowEmptyPassword) {
    return LoginIntoSystem(DefaultShadowSource(), user, password, allowEmptyPassword);
}

bool LoginIntoSystem(IShadowSource& shadow, const std::string& user, std::string_view password,
                     bool allowEmptyPassword) {
    std::optional<std::string> field = shadow.PasswordField(user);
    if (!field) {
        LOG_ERROR("Shadow password not read");
        return false;
    }
    LOG_TRACE("Shadowed password read");

    struct FieldWipe {
        std::string& text;
        ~FieldWipe() { WipeSecret(text); }
    } fieldWipe{*field};
    const std::string& stored = *field;

    if (stored.empty()) {
        if (allowEmptyPassword) {
            LOG_INFO("User doesn't require password and empty password login is allowed.");
            return true;
        }
        LOG_ERROR("Login without password is not allowed");
        return false;
    }

    // Locked ("!...", "*") and old DES entries carry no "$id$salt$" part.
    const auto dollars = std::count(stored.begin(), stored.end(), '$');
    if (dollars < kMinSettingDollars || dollars > kMaxSettingDollars) {
        LOG_ERROR("Not able to find salt in provided entry");
        return false;
    }

    // The whole field is the setting: crypt reads the method, its parameters
    // and the salt from it and ignores the stored hash. (Cutting the field at
    // its last '$' would leave bcrypt without its salt.)
    std::string candidate(password);
    CryptArea area;
    const char* result = crypt_r(candidate.c_str(), stored.c_str(), area.data.get());
    WipeSecret(candidate);
    if (result == nullptr || result[0] == '*') {
        LOG_ERROR("Crypt failed. Login for user {} wasn't successful", PrintablePeerText(user));
        return false;
    }

    const std::string_view computed(result);
    if (computed.size() == stored.size() && ConstantTimeEquals(computed.data(), stored.data(), stored.size())) {
        LOG_INFO("Login for user {} was successful", PrintablePeerText(user));
        return true;
    }
    LOG_INFO("Login for user {} wasn't successful", PrintablePeerText(user));
    return false;
}
