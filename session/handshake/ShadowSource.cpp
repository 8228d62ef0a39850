#include "session/handshake/ShadowSource.h"

#include <errno.h>
#include <shadow.h>

#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "common/SecretText.h"
#include "config/ConfigManager.h"

namespace {

// getspnam_r's buffer starts here and doubles on ERANGE up to the cap; no
// real shadow line comes near it.
constexpr size_t kShadowBufferStart = 1024;
constexpr size_t kShadowBufferCap = 1024 * 1024;

// Wipes the buffer that held a shadow line when it goes.
class WipedBuffer {
public:
    explicit WipedBuffer(size_t size) : m_bytes(size) {}
    ~WipedBuffer() { OPENSSL_cleanse(m_bytes.data(), m_bytes.size()); }
    WipedBuffer(const WipedBuffer&) = delete;
    WipedBuffer& operator=(const WipedBuffer&) = delete;
    char* Data() { return m_bytes.data(); }
    size_t Size() const { return m_bytes.size(); }

private:
    std::vector<char> m_bytes;
};

}  // namespace

std::optional<std::string> SystemShadowSource::PasswordField(const std::string& user) {
    for (size_t size = kShadowBufferStart; size <= kShadowBufferCap; size *= 2) {
        WipedBuffer buffer(size);
        struct spwd entry {};
        struct spwd* found = nullptr;
        const int rc = getspnam_r(user.c_str(), &entry, buffer.Data(), buffer.Size(), &found);
        if (rc == ERANGE) continue;
        if (rc != 0 || found == nullptr || found->sp_pwdp == nullptr) return std::nullopt;
        return std::string(found->sp_pwdp);
    }
    return std::nullopt;
}

std::optional<std::string> ShadowFileSource::PasswordField(const std::string& user) {
    std::string content = ConfigManager::ReadFile(m_path);
    std::optional<std::string> field;
    std::string_view rest(content);
    while (!rest.empty() && !field) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        const size_t nameEnd = line.find(':');
        if (nameEnd == std::string_view::npos || line.substr(0, nameEnd) != user) continue;
        std::string_view password = line.substr(nameEnd + 1);
        password = password.substr(0, password.find(':'));
        field = std::string(password);
    }
    WipeSecret(content);
    return field;
}

namespace {

std::unique_ptr<IShadowSource>& InstalledShadowSource() {
    static std::unique_ptr<IShadowSource> source;
    return source;
}

}  // namespace

IShadowSource& DefaultShadowSource() {
    static SystemShadowSource system;
    IShadowSource* installed = InstalledShadowSource().get();
    return installed != nullptr ? *installed : system;
}

void UseShadowSource(std::unique_ptr<IShadowSource> source) { InstalledShadowSource() = std::move(source); }
