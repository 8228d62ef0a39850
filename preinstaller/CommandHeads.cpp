#include "preinstaller/CommandHeads.h"

#include "BuildSettings.h"
#include "preinstaller/TextScramble.h"

namespace {

constexpr auto kRegistrationHead = ScrambleText(BuildSettings::VLM_PREINSTALLER_REGISTRATION_HEAD);
constexpr auto kUnregistrationHead = ScrambleText(BuildSettings::VLM_PREINSTALLER_UNREGISTRATION_HEAD);

}  // namespace

std::string RegistrationHead()
{
    return UnscrambleText(kRegistrationHead.data(), kRegistrationHead.size());
}

std::string UnregistrationHead()
{
    return UnscrambleText(kUnregistrationHead.data(), kUnregistrationHead.size());
}
