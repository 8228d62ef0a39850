#include "helper/PackageSignature.h"

#include <fcntl.h>

#include <regex>

#include <fmt/format.h>

#include "common/CommandRunner.h"
#include "common/Log.h"
#include "common/TextUtils.h"
#include "common/UniqueFd.h"
#include "helper/DebArchive.h"
#include "helper/SigningKeyText.h"

namespace {

constexpr std::string_view kStatusPrefix = "[GNUPG:] ";
// The fingerprint of the primary key is the tenth field of VALIDSIG.
constexpr size_t kValidSigPrimaryField = 10;

std::vector<std::string> Words(std::string_view line)
{
    std::vector<std::string> words;
    for (std::string_view word : Split(line, ' ')) {
        if (!word.empty()) {
            words.emplace_back(word);
        }
    }
    return words;
}

std::string Upper(std::string text)
{
    ToUpper(text);
    return text;
}

std::string JoinForLog(const std::vector<std::string>& argv)
{
    return fmt::format("{}", fmt::join(argv, " "));
}

CommandResult RunLogged(const std::vector<std::string>& argv)
{
    LOG_INFO("Executing: {}", JoinForLog(argv));
    return RunCommand(argv);
}

bool Verdict(const std::filesystem::path& package, bool accepted)
{
    if (accepted) {
        LOG_INFO("Package {} is signed by trusted source", package.string());
    } else {
        LOG_INFO("Package {} is NOT signed by trusted source.", package.string());
    }
    return accepted;
}

}  // namespace

PackageSignature::PackageSignature(const TrustedSigningKey& key, std::filesystem::path workDir)
    : m_key(key), m_workDir(std::move(workDir))
{
}

bool PackageSignature::GpgStatusAccepts(const std::vector<std::string>& lines, const std::string& fingerprint)
{
    bool valid = false;
    for (const std::string& line : lines) {
        if (line.compare(0, kStatusPrefix.size(), kStatusPrefix) != 0) {
            continue;
        }
        const std::vector<std::string> words = Words(std::string_view(line).substr(kStatusPrefix.size()));
        if (words.empty()) {
            continue;
        }
        const std::string& keyword = words[0];
        if (keyword == "BADSIG" || keyword == "ERRSIG" || keyword == "EXPKEYSIG" || keyword == "REVKEYSIG" ||
            keyword == "NO_PUBKEY" || keyword == "EXPSIG" || keyword == "FAILURE") {
            return false;
        }
        if (keyword == "VALIDSIG" && words.size() > kValidSigPrimaryField &&
            IsFullFingerprint(words[kValidSigPrimaryField]) && Upper(words[kValidSigPrimaryField]) == fingerprint) {
            valid = true;
        }
    }
    return valid;
}

bool PackageSignature::RpmCheckAccepts(const std::vector<std::string>& lines, const std::string& fingerprint)
{
    // rpm versions word their lines differently:
    //   "Header V4 RSA/SHA512 Signature, key ID f002903a: OK"          (4.6 and later)
    //   "Header OpenPGP V4 RSA/SHA256 signature, key fingerprint: <40 hex>: OK"  (4.20, 6)
    //   "Header V3 DSA signature: OK, key ID 307e3d54"                  (4.4)
    //   "Header SHA1 digest: OK (d6f8...)", "MD5 digest: OK"            (digests)
    // What stays is one line per check, its status as the first word after
    // the last ": ", and a signature's key as hex after "key ID" or
    // "key fingerprint".
    static const std::regex keyPattern("key (?:id|fingerprint):? ([0-9a-f]+)", std::regex::icase);
    bool signedOk = false;
    for (const std::string& raw : lines) {
        const std::string line(Trim(raw));
        // The first line names the package and ends with a colon.
        if (line.empty() || line.back() == ':') {
            continue;
        }
        const size_t colon = line.rfind(": ");
        if (colon == std::string::npos) {
            return false;
        }
        const std::string_view rest = TrimLeft(std::string_view(line).substr(colon + 2));
        const std::string_view status = rest.substr(0, rest.find_first_of(" ,("));
        if (status != "OK") {
            return false;
        }
        std::string lowered = line;
        ToLower(lowered);
        if (lowered.find("signature") == std::string::npos) {
            continue;
        }
        std::smatch match;
        if (!std::regex_search(line, match, keyPattern)) {
            return false;
        }
        const std::string keyId = Upper(match[1].str());
        // A short id alone does not tie the signature to the trusted key: the
        // private database that holds only that key does, and the id must agree.
        if (keyId.size() < 8 || keyId.size() > fingerprint.size() ||
            fingerprint.compare(fingerprint.size() - keyId.size(), keyId.size(), keyId) != 0) {
            return false;
        }
        signedOk = true;
    }
    return signedOk;
}

bool PackageSignature::WriteKeyFile(const std::filesystem::path& path, const std::string& bytes)
{
    UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid() || !WriteAll(fd.Get(), bytes)) {
        LOG_ERROR("Cannot write the trusted key for the signature check");
        return false;
    }
    return true;
}

bool PackageSignature::ValidateDebSignature(const std::filesystem::path& package)
{
    if (!m_key.IsUsable()) {
        LOG_ERROR("No trusted package-signing key is configured in this build");
        return false;
    }
    const auto layout = ReadDebLayout(package);
    if (!layout) {
        return false;
    }
    if (!layout->hasSignature) {
        LOG_ERROR("Package {} carries no signature", package.string());
        return false;
    }
    const std::filesystem::path keyring = m_workDir / "trusted.gpg";
    const std::filesystem::path home = m_workDir / "gnupg";
    const std::filesystem::path signedData = m_workDir / "signed-data";
    const std::filesystem::path signature = m_workDir / "signature";
    std::error_code ec;
    if (!std::filesystem::create_directory(home, ec) ||
        !WriteKeyFile(keyring, std::string(m_key.publicKey.begin(), m_key.publicKey.end())) ||
        !ExtractDebSignedParts(package, *layout, signedData, signature)) {
        return false;
    }
    std::filesystem::permissions(home, std::filesystem::perms::owner_all, ec);
    const CommandResult result = RunLogged({"gpgv", "--homedir", home.string(), "--keyring", keyring.string(),
                                            "--status-fd", "1", signature.string(), signedData.string()});
    std::filesystem::remove(signedData, ec);
    if (!result.started || result.lines.empty()) {
        return false;
    }
    return Verdict(package, result.Succeeded() && GpgStatusAccepts(result.lines, m_key.fingerprint));
}

bool PackageSignature::ValidateRpmSignature(const std::filesystem::path& package)
{
    if (!m_key.IsUsable()) {
        LOG_ERROR("No trusted package-signing key is configured in this build");
        return false;
    }
    const std::filesystem::path armored = m_workDir / "trusted.asc";
    const std::filesystem::path database = m_workDir / "rpmdb";
    std::error_code ec;
    if (!std::filesystem::create_directory(database, ec) || !WriteKeyFile(armored, ArmorPublicKey(m_key.publicKey))) {
        return false;
    }
    const CommandResult imported = RunLogged({"rpmkeys", "--dbpath", database.string(), "--import", armored.string()});
    if (!imported.Succeeded()) {
        LOG_ERROR("Cannot import the trusted key for the signature check");
        return false;
    }
    const CommandResult result =
        RunLogged({"rpmkeys", "--dbpath", database.string(), "--checksig", "-v", "--", package.string()});
    if (!result.started || result.lines.empty()) {
        return false;
    }
    return Verdict(package, result.Succeeded() && RpmCheckAccepts(result.lines, m_key.fingerprint));
}
