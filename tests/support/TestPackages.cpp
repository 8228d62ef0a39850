#include "tests/support/TestPackages.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "common/UniqueFd.h"
#include "tests/support/ProgramRun.h"

namespace {

std::string ReadText(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

TestPackages Make()
{
    const std::filesystem::path dir = std::filesystem::path(VLM_BIN_DIR) / ".." / "tests" / "helper-packages";
    std::filesystem::create_directories(dir.parent_path());
    const std::filesystem::path lockPath = dir.string() + ".lock";
    UniqueFd lock(::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!lock.Valid() || ::flock(lock.Get(), LOCK_EX) != 0) {
        throw std::runtime_error("cannot lock " + lockPath.string());
    }
    if (!std::filesystem::exists(dir / "complete")) {
        const std::filesystem::path work = dir.string() + ".tmp";
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        const ProgramResult result =
            RunProgram(VLM_PYTHON, {VLM_SUPPORT_DIR "/packages.py", work.string()}, work.string());
        if (result.exitCode != 0) {
            throw std::runtime_error("packages.py failed: " + result.err);
        }
        std::ofstream(work / "complete") << "1";
        std::filesystem::remove_all(dir);
        std::filesystem::rename(work, dir);
    }
    TestPackages packages;
    packages.dir = std::filesystem::canonical(dir);
    packages.trustedFingerprint = ReadText(dir / "trusted.fpr");
    packages.foreignFingerprint = ReadText(dir / "foreign.fpr");
    packages.haveRpm = std::filesystem::exists(dir / "good.rpm");
    return packages;
}

}  // namespace

const TestPackages& GetTestPackages()
{
    static const TestPackages packages = Make();
    return packages;
}
