// The signature checks against packages signed at test time: only the
// trusted key's signature over the untouched parts passes.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "common/CommandRunner.h"
#include "helper/DebArchive.h"
#include "helper/PackageSignature.h"
#include "helper/SigningKeyText.h"
#include "tests/support/StubTools.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestPackages.h"

namespace {

std::vector<uint8_t> ReadBytes(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TrustedSigningKey TrustedKey()
{
    const TestPackages& packages = GetTestPackages();
    TrustedSigningKey key = MakeTrustedSigningKey(packages.trustedFingerprint, "");
    key.publicKey = ReadBytes(packages.KeyFile());
    return key;
}

const std::string kFpr = "0123456789ABCDEF0123456789ABCDEF01234567";

}  // namespace

TEST(HelperSignatureStatus, GpgStatusLines)
{
    const std::string valid = "[GNUPG:] VALIDSIG AAAA 2026-12-17 1797510279 0 4 0 1 10 00 " + kFpr;
    struct Case {
        std::vector<std::string> lines;
        bool accepted;
    } cases[] = {
        {{"[GNUPG:] GOODSIG 89ABCDEF01234567 t", valid}, true},
        {{"[GNUPG:] GOODSIG 89ABCDEF01234567 t", "[GNUPG:] VALIDSIG AAAA 2026 1 0 4 0 1 10 00 " +
                                                      std::string(40, 'F')},
         false},
        // A long or short key id in place of the fingerprint never passes.
        {{"[GNUPG:] VALIDSIG AAAA 2026 1 0 4 0 1 10 00 89ABCDEF01234567"}, false},
        {{valid, "[GNUPG:] BADSIG 89ABCDEF01234567 t"}, false},
        {{"[GNUPG:] ERRSIG 89ABCDEF01234567 1 10 00 1 9", valid}, false},
        {{valid, "[GNUPG:] EXPKEYSIG 89ABCDEF01234567 t"}, false},
        {{valid, "[GNUPG:] REVKEYSIG 89ABCDEF01234567 t"}, false},
        {{"[GNUPG:] NO_PUBKEY 89ABCDEF01234567", valid}, false},
        {{"VALIDSIG AAAA 2026 1 0 4 0 1 10 00 " + kFpr}, false},
        {{}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PackageSignature::GpgStatusAccepts(c.lines, kFpr), c.accepted) << ::testing::PrintToString(c.lines);
    }
}

TEST(HelperSignatureStatus, RpmCheckLines)
{
    struct Case {
        std::vector<std::string> lines;
        bool accepted;
    } cases[] = {
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature, key ID 01234567: OK", "    Header SHA256 digest: OK"}, true},
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature, key ID 89abcdef: OK"}, false},
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature, key ID 01234567: NOKEY"}, false},
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature, key ID 01234567: NOTTRUSTED"}, false},
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature, key ID 01234567: OK", "    Payload SHA256 digest: BAD"},
         false},
        // Digests alone are no signature.
        {{"/x/p.rpm:", "    Header SHA256 digest: OK", "    Payload SHA256 digest: OK", "    MD5 digest: OK"}, false},
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature, key ID 567: OK"}, false},
        // A signature line that names no key.
        {{"/x/p.rpm:", "    Header V4 RSA/SHA512 Signature: OK"}, false},
        {{"/x/p.rpm:", "    something unexpected"}, false},
        // rpm 4.8 to 4.14 (recorded): digests with their value in brackets,
        // and the header and the whole-package signature.
        {{"/x/p.rpm:", "    Header V4 RSA/SHA256 Signature, key ID 01234567: OK",
          "    Header SHA1 digest: OK (1c5b4d3c6e0e8a1cdd6c3e1b4f5e0f3d2c1b0a99)",
          "    V4 RSA/SHA256 Signature, key ID 01234567: OK", "    MD5 digest: OK (3c2f0e1d4b5a69788796a5b4c3d2e1f0)"},
         true},
        {{"/x/p.rpm:", "    Header V4 RSA/SHA256 Signature, key ID 01234567: OK",
          "    Header SHA1 digest: BAD (Expected 1c5b4d3c != 00000000)",
          "    V4 RSA/SHA256 Signature, key ID 01234567: OK"},
         false},
        // rpm 4.4 (recorded): the status before the key.
        {{"/x/p.rpm:", "    Header V3 DSA signature: OK, key ID 01234567",
          "    Header SHA1 digest: OK (0123456789abcdef0123456789abcdef01234567)",
          "    MD5 digest: OK (0123456789abcdef0123456789abcdef)", "    V3 DSA signature: OK, key ID 01234567"},
         true},
        {{"/x/p.rpm:", "    Header V3 DSA signature: NOKEY, key ID 01234567"}, false},
        {{"/x/p.rpm:", "    Header V3 DSA signature: OK, key ID 89abcdef"}, false},
        // rpm 4.20 and 6 (recorded): the signer's whole fingerprint, or a
        // 16-digit key id.
        {{"/x/p.rpm:", "    Header OpenPGP V4 RSA/SHA256 signature, key fingerprint: " + kFpr + ": OK",
          "    Header SHA256 digest: OK", "    Payload SHA256 digest: OK"},
         true},
        {{"/x/p.rpm:", "    Header OpenPGP V4 RSA/SHA256 signature, key fingerprint: " + std::string(40, 'A') + ": OK"},
         false},
        {{"/x/p.rpm:", "    Header OpenPGP V4 EdDSA/SHA512 signature, key ID 89abcdef01234567: OK"}, true},
        {{"/x/p.rpm:", "    Header OpenPGP V4 EdDSA/SHA512 signature, key ID 89abcdef01234567: NOKEY"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PackageSignature::RpmCheckAccepts(c.lines, kFpr), c.accepted) << ::testing::PrintToString(c.lines);
    }
}

// The lines Debian's own rpmkeys prints for packages signed at test time.
TEST(HelperSignatureStatus, RpmCheckLinesOfThisSystemsRpmkeys)
{
    const TestPackages& packages = GetTestPackages();
    if (!packages.haveRpm) {
        GTEST_SKIP() << "rpmbuild and rpmsign are not installed";
    }
    TempDir work;
    const auto database = work.Path() / "rpmdb";
    const auto armored = work.Path() / "trusted.asc";
    std::filesystem::create_directories(database);
    std::ofstream(armored) << ArmorPublicKey(ReadBytes(packages.KeyFile()));
    ASSERT_TRUE(RunCommand({"rpmkeys", "--dbpath", database.string(), "--import", armored.string()}).Succeeded());
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"good.rpm", true}, {"unsigned.rpm", false}, {"foreign.rpm", false}};
    for (const Case& c : cases) {
        const CommandResult result =
            RunCommand({"rpmkeys", "--dbpath", database.string(), "--checksig", "-v", "--", (packages / c.name).string()});
        ASSERT_TRUE(result.started);
        EXPECT_EQ(PackageSignature::RpmCheckAccepts(result.lines, packages.trustedFingerprint), c.accepted)
            << c.name << ": " << result.output;
        EXPECT_FALSE(PackageSignature::RpmCheckAccepts(result.lines, packages.foreignFingerprint))
            << c.name << ": " << result.output;
    }
}

TEST(HelperSignatureKey, SettingsAndArmour)
{
    EXPECT_FALSE(MakeTrustedSigningKey("", "").IsUsable());
    EXPECT_FALSE(MakeTrustedSigningKey("0123", "AAAA").IsUsable());
    EXPECT_FALSE(MakeTrustedSigningKey(kFpr, "").IsUsable());
    EXPECT_FALSE(MakeTrustedSigningKey(kFpr, "not base64!").IsUsable());
    const TrustedSigningKey key = MakeTrustedSigningKey("0123456789abcdef0123456789abcdef01234567", "AQID");
    ASSERT_TRUE(key.IsUsable());
    EXPECT_EQ(key.fingerprint, kFpr);
    EXPECT_EQ(key.publicKey, (std::vector<uint8_t>{1, 2, 3}));
    // CRC-24 of the bytes 1 2 3 with the OpenPGP parameters; rpmkeys
    // importing the armoured key checks the same in the rpm tests.
    EXPECT_EQ(ArmorPublicKey({1, 2, 3}),
              "-----BEGIN PGP PUBLIC KEY BLOCK-----\n\nAQID\n=Z2GT\n-----END PGP PUBLIC KEY BLOCK-----\n");
}

TEST(HelperSignatureDeb, LayoutOfEachVariant)
{
    const TestPackages& packages = GetTestPackages();
    const auto good = ReadDebLayout(packages / "good.deb");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->hasSignature);
    const auto unsigned_ = ReadDebLayout(packages / "unsigned.deb");
    ASSERT_TRUE(unsigned_);
    EXPECT_FALSE(unsigned_->hasSignature);
    EXPECT_FALSE(ReadDebLayout(packages / "extra.deb"));
    EXPECT_FALSE(ReadDebLayout(packages / "duplicate.deb"));
    EXPECT_FALSE(ReadDebLayout(packages / "twosigs.deb"));
    EXPECT_FALSE(ReadDebLayout(packages / "good.rpm"));
}

TEST(HelperSignatureDeb, OnlyTheTrustedSignatureOverIntactPartsPasses)
{
    const TestPackages& packages = GetTestPackages();
    const TrustedSigningKey key = TrustedKey();
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"good.deb", true},     {"unsigned.deb", false}, {"foreign.deb", false},
                 {"tampered.deb", false}, {"extra.deb", false},    {"duplicate.deb", false},
                 {"twosigs.deb", false}};
    for (const Case& c : cases) {
        TempDir work;
        PackageSignature signature(key, work.Path());
        EXPECT_EQ(signature.ValidateDebSignature(packages / c.name), c.accepted) << c.name;
    }
    // The same good package under another trusted fingerprint is refused.
    TempDir work;
    TrustedSigningKey other = key;
    other.fingerprint = packages.foreignFingerprint;
    EXPECT_FALSE(PackageSignature(other, work.Path()).ValidateDebSignature(packages / "good.deb"));
    // A build without a configured key refuses everything.
    TempDir work2;
    const TrustedSigningKey none = MakeTrustedSigningKey("", "");
    EXPECT_FALSE(PackageSignature(none, work2.Path()).ValidateDebSignature(packages / "good.deb"));
}

TEST(HelperSignatureRpm, OnlyTheTrustedSignaturePasses)
{
    const TestPackages& packages = GetTestPackages();
    if (!packages.haveRpm) {
        GTEST_SKIP() << "rpmbuild and rpmsign are not installed";
    }
    const TrustedSigningKey key = TrustedKey();
    struct Case {
        const char* name;
        bool accepted;
    } cases[] = {{"good.rpm", true}, {"unsigned.rpm", false}, {"foreign.rpm", false}, {"good.deb", false}};
    for (const Case& c : cases) {
        TempDir work;
        PackageSignature signature(key, work.Path());
        EXPECT_EQ(signature.ValidateRpmSignature(packages / c.name), c.accepted) << c.name;
    }
}
