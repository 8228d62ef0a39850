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

// Bumped whenever packages.py makes new files, so that a build tree made
// before remakes them.
constexpr const char kPackageSetVersion[] = "2";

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
    if (ReadText(dir / "complete") != kPackageSetVersion) {
        const std::filesystem::path work = dir.string() + ".tmp";
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        const ProgramResult result =
            RunProgram(VLM_PYTHON, {VLM_SUPPORT_DIR "/packages.py", work.string()}, work.string());
        if (result.exitCode != 0) {
            throw std::runtime_error("packages.py failed: " + result.err);
        }
        std::ofstream(work / "complete") << kPackageSetVersion;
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
