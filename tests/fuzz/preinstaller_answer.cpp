// fuzz-links: vlm_preinstaller
// The pre-installer's registration as it reads the ComServer's answer: the
// registration command (behind the runner seam) answers with the fuzzer's
// text, which the tag view reads; a registered answer writes the
// configuration file, into a scratch folder, and a refused one unregisters,
// which reads that file back. Input: a byte (the registration command
// fails; a configuration file from an earlier run is kept), a record naming
// one element to read through each of the view's readers, then the answer.

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "preinstaller/ConfigFile.h"
#include "preinstaller/Preinstaller.h"
#include "preinstaller/XmlTagView.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::filesystem::path g_folder;
FILE* g_null = nullptr;

void RemoveFolder() { std::filesystem::remove_all(g_folder); }

}  // namespace

extern "C" void FuzzTargetSetUp() {
    char path[] = "/tmp/vlm-fuzz-preinstaller-XXXXXX";
    FUZZ_CHECK(mkdtemp(path) != nullptr);
    g_folder = path;
    std::atexit(RemoveFolder);
    // The pre-installer's console messages, a few per input, would drown
    // the fuzzer's own report; libFuzzer and the sanitizers keep theirs.
    g_null = std::fopen("/dev/null", "w");
    FUZZ_CHECK(g_null != nullptr);
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t settings = in.Byte();
    const std::string name(in.Record());
    const std::string answer(in.Rest());

    const XmlTagView view(answer);
    std::string value;
    bool flag = false;
    int64_t number = 0;
    if (view.FindTag(name, value)) FUZZ_CHECK(answer.find("<" + name + ">" + value + "</" + name + ">") != std::string::npos);
    (void)view.FindBool(name, flag);
    (void)view.FindHexInt(name, number);

    const std::filesystem::path config = g_folder / ".config";
    if (!(settings & 2)) std::filesystem::remove(config);
    const bool runs = !(settings & 1);
    std::vector<std::string> commands;
    Preinstaller preinstaller(
        [&](const std::string& command, std::string& out) {
            commands.push_back(command);
            out = answer;
            return runs;
        },
        "register-head", "unregister-head");
    PreinstallerOptions options;
    options.mode = PreinstallerMode::Register;
    options.configPath = config;
    options.serverName = "fuzz-host";
    FILE* console = stderr;
    stderr = g_null;
    const int status = preinstaller.Run(options);
    stderr = console;
    FUZZ_CHECK(!commands.empty());
    if (status == kExitOk) {
        const auto text = ReadConfigFile(config);
        FUZZ_CHECK(text.has_value());
    }
    return 0;
}
