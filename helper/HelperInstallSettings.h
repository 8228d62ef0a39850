#pragma once
// What vlmhelper trusts and where the installed programs live. Read from
// the build settings; the black-box tests link a program of their own that
// supplies a throw-away key instead, so the shipped program has no way to
// change either at run time.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

struct TrustedSigningKey {
    std::string fingerprint;            // 40 upper-case hex digits
    std::vector<std::uint8_t> publicKey;  // binary OpenPGP transferable public key
    bool IsUsable() const;
};

const TrustedSigningKey& GetTrustedSigningKey();

// Folder of the installed programs ("/opt/vlm_agent_ferrow/bin").
std::filesystem::path GetInstalledProgramDir();
