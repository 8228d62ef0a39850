#pragma once
// What the pre-installer's black-box tests share: running the built program
// with the tool stand-ins first on PATH, and reading the curl stand-in's
// record of how it was called.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "BuildSettings.h"
#include "tests/support/ProgramRun.h"

namespace preinstaller_test {

namespace fs = std::filesystem;
using Env = std::vector<std::pair<std::string, std::string>>;

inline const std::string kProgram = std::string(VLM_BIN_DIR) + "/preinstaller";

inline std::string ComServerHost()
{
    return std::string(BuildSettings::VLM_COMSERVER_PROD_LABEL) + "." + BuildSettings::VLM_COMSERVER_LEGACY_DOMAIN;
}

inline std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

inline ProgramResult RunPreinstaller(const std::vector<std::string>& args, const fs::path& workDir, Env env)
{
    const char* path = std::getenv("PATH");
    env.emplace_back("PATH", std::string(VLM_SUPPORT_DIR) + "/bin:" + (path != nullptr ? path : "/usr/bin:/bin"));
    return RunProgram(kProgram, args, workDir.string(), env);
}

// One recorded call of a stand-in: its words, unquoted the way the
// stand-in quoted them (plain, or in single quotes with '\'' inside).
inline std::vector<std::string> SplitRecordedCall(const std::string& line)
{
    std::vector<std::string> words;
    std::string word;
    bool inWord = false;
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ') {
            if (inWord) {
                words.push_back(word);
            }
            word.clear();
            inWord = false;
        } else if (c == '\'') {
            inWord = true;
            const size_t end = line.find('\'', i + 1);
            word += line.substr(i + 1, end - i - 1);
            i = end;
        } else if (c == '\\' && i + 1 < line.size()) {
            inWord = true;
            word += line[++i];
        } else {
            inWord = true;
            word += c;
        }
    }
    if (inWord) {
        words.push_back(word);
    }
    return words;
}

inline std::vector<std::vector<std::string>> RecordedCalls(const fs::path& log)
{
    std::vector<std::vector<std::string>> calls;
    std::istringstream lines(ReadAll(log));
    std::string line;
    while (std::getline(lines, line)) {
        calls.push_back(SplitRecordedCall(line));
    }
    return calls;
}

}  // namespace preinstaller_test
