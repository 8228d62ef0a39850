#include "preinstaller/RunCmd.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "preinstaller/Messages.h"

namespace {

constexpr size_t kReadBufferSize = 256;
// fgets keeps one byte for its NUL; one more is left unused.
constexpr int kReadChunk = kReadBufferSize - 1;

struct PipeCloser {
    void operator()(FILE* pipe) const { ::pclose(pipe); }
};

}  // namespace

bool RunCmd(const std::string& command, std::string& out)
{
    // "e": the pipe's descriptor is close-on-exec, so the command's own
    // children do not hold it.
    std::unique_ptr<FILE, PipeCloser> pipe(::popen(command.c_str(), "re"));
    if (!pipe) {
        WriteError("Could not open pipe");
        return false;
    }
    out.clear();
    bool tooLong = false;
    char buffer[kReadBufferSize];
    while (std::fgets(buffer, kReadChunk, pipe.get()) != nullptr) {
        const size_t length = std::strlen(buffer);
        if (out.size() + length > kMaxCommandOutput) {
            tooLong = true;
        }
        if (!tooLong) {
            out.append(buffer, length);
        }
    }
    pipe.reset();
    if (tooLong) {
        out.clear();
        WriteError(fmt::format("Command output longer than {} bytes", kMaxCommandOutput));
        return false;
    }
    return true;
}
