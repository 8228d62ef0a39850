#pragma once
// The pre-installer's command line: single-letter options read in order
// while words begin with '-'.

#include <filesystem>
#include <string>
#include <vector>

#include "preinstaller/CommandText.h"

enum class PreinstallerMode { None, Register, Unregister };

struct PreinstallerOptions {
    PreinstallerMode mode = PreinstallerMode::None;
    std::filesystem::path configPath = ".config";
    std::string serverName;
    // "pincode" and "ComputerName" parameters in command-line order.
    std::vector<FormParameter> parameters;
};

inline constexpr const char* kConfigFileName = ".config";

// `words` are the words after the program name.
PreinstallerOptions ScanOptions(const std::vector<std::string>& words);
