#pragma once
// Whether an update package is signed by the trusted key. Both checks are
// cryptographic, against a keyring that holds the trusted key alone, and
// both tie the signature to the trusted key's fingerprint; a key id on its
// own, or "digests OK" without a signature, never passes.
//
//   .deb: the detached signature in the "_gpgorigin" member over
//         debian-binary, control.tar.* and data.tar.*, checked by gpgv;
//         only VALIDSIG whose primary-key fingerprint is the trusted one.
//   .rpm: rpmkeys --checksig against a private database holding only the
//         trusted key; a signature line that is OK and whose key id is the
//         end of the trusted fingerprint, and no failing line.

#include <filesystem>
#include <string>
#include <vector>

#include "helper/HelperInstallSettings.h"

class PackageSignature {
public:
    // `workDir` is a private folder (PrivateTempDir) for keyrings and parts.
    PackageSignature(const TrustedSigningKey& key, std::filesystem::path workDir);

    bool ValidateDebSignature(const std::filesystem::path& package);
    bool ValidateRpmSignature(const std::filesystem::path& package);

    // gpgv's status lines: true only for a VALIDSIG whose primary-key
    // fingerprint equals `fingerprint` and no refusing status.
    static bool GpgStatusAccepts(const std::vector<std::string>& lines, const std::string& fingerprint);
    // rpmkeys --checksig -v lines, in the wordings of old and new rpm
    // versions: true only when a signature line is OK with a key id (or
    // fingerprint) that ends `fingerprint`, and every line is OK.
    static bool RpmCheckAccepts(const std::vector<std::string>& lines, const std::string& fingerprint);

private:
    bool WriteKeyFile(const std::filesystem::path& path, const std::string& bytes);

    const TrustedSigningKey& m_key;
    std::filesystem::path m_workDir;
};
