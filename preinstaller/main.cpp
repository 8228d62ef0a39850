#include <exception>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "preinstaller/CommandHeads.h"
#include "preinstaller/Messages.h"
#include "preinstaller/Preinstaller.h"
#include "preinstaller/PreinstallerOptions.h"
#include "preinstaller/RunCmd.h"

int main(int argc, char** argv)
{
    try {
        std::vector<std::string> words;
        for (int i = 1; i < argc; ++i) {
            words.emplace_back(argv[i]);
        }
        Preinstaller preinstaller(RunCmd, RegistrationHead(), UnregistrationHead());
        return preinstaller.Run(ScanOptions(words));
    } catch (const std::exception& e) {
        WriteError(fmt::format("Unexpected failure: {}", e.what()));
        return kExitGeneralError;
    }
}
