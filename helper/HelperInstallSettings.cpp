#include "helper/HelperInstallSettings.h"

#include "BuildSettings.h"
#include "helper/SigningKeyText.h"

const TrustedSigningKey& GetTrustedSigningKey()
{
    static const TrustedSigningKey key = MakeTrustedSigningKey(BuildSettings::VLM_PACKAGE_SIGNING_FINGERPRINT,
                                                               BuildSettings::VLM_PACKAGE_SIGNING_KEY);
    return key;
}

std::filesystem::path GetInstalledProgramDir()
{
    return std::filesystem::path("/opt/vlm_agent_ferrow") / "bin";
}
