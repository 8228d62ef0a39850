// fuzz-links: vlm_config
// The configuration loader, on real files: ".config" (the pre-installer's
// form too), ".daemon" and ".platform" from the fuzzer's bytes. Whatever
// loads saves to a file that loads again to the same values. Input: a byte
// saying which of ".daemon" and ".platform" to write, their records, then
// ".config".

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include "config/ConfigManager.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::filesystem::path g_dir;

void RemoveDir() {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

void Put(const char* name, std::string_view text) {
    std::filesystem::remove(g_dir / name);
    if (!text.empty()) FUZZ_CHECK(ConfigManager::WriteFile(g_dir / name, text));
}

}  // namespace

extern "C" void FuzzTargetSetUp() {
    // On tmpfs where there is one: every save syncs its file and folder.
    std::string pattern = access("/dev/shm", W_OK) == 0 ? "/dev/shm/vlm-fuzz-config-XXXXXX" : "/tmp/vlm-fuzz-config-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    g_dir = pattern;
    std::atexit(RemoveDir);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t which = in.Byte();
    const std::string_view daemonKey = (which & 1) ? in.Record() : std::string_view();
    const std::string_view platform = (which & 2) ? in.Record() : std::string_view();
    Put(".daemon", daemonKey);
    Put(".platform", platform);
    Put(".config", in.Rest());

    ConfigManager first;
    if (!first.Load(g_dir)) return 0;
    FUZZ_CHECK(first.Save());
    const std::string saved = ConfigManager::ReadFile(g_dir / ".config");

    ConfigManager second;
    FUZZ_CHECK(second.Load(g_dir));
    FUZZ_CHECK(ConfigManager::BuildDocument(first.GetConfig(), false, false) ==
               ConfigManager::BuildDocument(second.GetConfig(), false, false));
    FUZZ_CHECK(second.Save());
    FUZZ_CHECK(ConfigManager::ReadFile(g_dir / ".config") == saved);
    return 0;
}
