#include "preinstaller/PreinstallerOptions.h"

PreinstallerOptions ScanOptions(const std::vector<std::string>& words)
{
    PreinstallerOptions options;
    size_t i = 0;
    while (i < words.size() && !words[i].empty() && words[i][0] == '-') {
        const char letter = words[i].size() > 1 ? words[i][1] : '\0';
        const bool hasNext = i + 1 < words.size();
        if (letter == 'v') {
            options.mode = PreinstallerMode::None;
            ++i;
            continue;
        }
        // Every other option, the ignored letters included, ends the scan as
        // the last word without being acted on.
        if (!hasNext) {
            break;
        }
        switch (letter) {
        case 'p':
            options.mode = PreinstallerMode::Register;
            options.parameters.push_back({"pincode", words[i + 1]});
            i += 2;
            break;
        case 'c':
            options.parameters.push_back({"ComputerName", words[i + 1]});
            options.serverName = words[i + 1];
            i += 2;
            break;
        case 'd':
            options.configPath = std::filesystem::path(words[i + 1]) / kConfigFileName;
            i += 2;
            break;
        case 'u':
            options.mode = PreinstallerMode::Unregister;
            ++i;
            break;
        default:
            ++i;
            break;
        }
    }
    return options;
}
