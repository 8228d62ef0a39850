// The test build of vlmhelper: the same program, except that it trusts the
// throw-away key a test made (VLM_TEST_SIGNING_FINGERPRINT, and the binary
// public key in the file VLM_TEST_SIGNING_KEY_FILE) and looks for the
// installed programs in VLM_TEST_PROGRAM_DIR. It is linked in place of the
// library's build-setting version and is never installed.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "helper/HelperInstallSettings.h"
#include "helper/SigningKeyText.h"

namespace {
std::string Variable(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}
}  // namespace

const TrustedSigningKey& GetTrustedSigningKey()
{
    static const TrustedSigningKey key = [] {
        TrustedSigningKey result = MakeTrustedSigningKey(Variable("VLM_TEST_SIGNING_FINGERPRINT"), "");
        std::ifstream in(Variable("VLM_TEST_SIGNING_KEY_FILE"), std::ios::binary);
        result.publicKey.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        return result;
    }();
    return key;
}

std::filesystem::path GetInstalledProgramDir()
{
    return Variable("VLM_TEST_PROGRAM_DIR");
}
