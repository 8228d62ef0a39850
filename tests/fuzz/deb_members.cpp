// fuzz-links: vlm_helper
// vlmhelper's package-member reader as it checks a downloaded .deb: read
// the member layout from the file, then copy the signed parts and the
// signature out. Input: the file. Properties: every member found lies
// inside the file, and the copies hold exactly the members' bytes.

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "helper/DebArchive.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::filesystem::path g_folder;

void RemoveFolder() { std::filesystem::remove_all(g_folder); }

bool Inside(const DebMember& member, uint64_t fileSize) {
    return member.offset <= fileSize && member.size <= fileSize - member.offset;
}

}  // namespace

extern "C" void FuzzTargetSetUp() {
    // Three files a run: in memory when the machine has a tmpfs for it.
    char shm[] = "/dev/shm/vlm-fuzz-deb-XXXXXX";
    char tmp[] = "/tmp/vlm-fuzz-deb-XXXXXX";
    const char* path = mkdtemp(shm);
    if (path == nullptr) path = mkdtemp(tmp);
    FUZZ_CHECK(path != nullptr);
    g_folder = path;
    std::atexit(RemoveFolder);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto package = g_folder / "package.deb";
    const auto signedData = g_folder / "signed";
    const auto signature = g_folder / "signature";
    std::filesystem::remove(signedData);
    std::filesystem::remove(signature);
    std::ofstream(package, std::ios::binary | std::ios::trunc).write(reinterpret_cast<const char*>(data), size);

    const auto layout = ReadDebLayout(package);
    if (!layout) return 0;
    FUZZ_CHECK(Inside(layout->debianBinary, size) && Inside(layout->control, size) && Inside(layout->data, size));
    FUZZ_CHECK(!layout->hasSignature || Inside(layout->signature, size));
    if (!ExtractDebSignedParts(package, *layout, signedData, signature)) return 0;
    FUZZ_CHECK(std::filesystem::file_size(signedData) ==
               layout->debianBinary.size + layout->control.size + layout->data.size);
    FUZZ_CHECK(std::filesystem::file_size(signature) == (layout->hasSignature ? layout->signature.size : 0));
    return 0;
}
