#include "helper/DebArchive.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/Log.h"
#include "common/UniqueFd.h"

namespace {

constexpr std::string_view kArMagic = "!<arch>\n";
constexpr size_t kArHeaderSize = 60;
constexpr size_t kArNameSize = 16;
constexpr size_t kArSizeOffset = 48;
constexpr size_t kArSizeWidth = 10;
constexpr std::string_view kArHeaderEnd = "`\n";
constexpr size_t kArHeaderEndOffset = 58;
// A signature is a few hundred bytes; anything much larger is not one.
constexpr std::uint64_t kMaxSignatureBytes = 64 * 1024;
constexpr std::uint64_t kMaxDebianBinaryBytes = 64;
constexpr size_t kCopyChunk = 64 * 1024;

bool ReadAt(int fd, std::uint64_t offset, char* buffer, size_t size)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = pread(fd, buffer + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool ParseSize(std::string_view field, std::uint64_t& size)
{
    size = 0;
    bool digits = false;
    for (char c : field) {
        if (c == ' ') {
            break;
        }
        if (c < '0' || c > '9') {
            return false;
        }
        size = size * 10 + static_cast<std::uint64_t>(c - '0');
        digits = true;
    }
    return digits;
}

bool IsTarMember(std::string_view name, std::string_view stem)
{
    if (name.substr(0, stem.size()) != stem) {
        return false;
    }
    const std::string_view ext = name.substr(stem.size());
    return ext.empty() || ext == ".gz" || ext == ".xz" || ext == ".zst" || ext == ".bz2" || ext == ".lzma";
}

bool CopyRange(int from, const DebMember& member, int to)
{
    char buffer[kCopyChunk];
    std::uint64_t done = 0;
    while (done < member.size) {
        const size_t chunk = static_cast<size_t>(std::min<std::uint64_t>(sizeof(buffer), member.size - done));
        if (!ReadAt(from, member.offset + done, buffer, chunk) || !WriteAll(to, std::string_view(buffer, chunk))) {
            return false;
        }
        done += chunk;
    }
    return true;
}

UniqueFd CreatePrivateFile(const std::filesystem::path& path)
{
    return UniqueFd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
}

}  // namespace

std::optional<DebLayout> ReadDebLayout(const std::filesystem::path& path)
{
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (!fd.Valid() || fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LOG_ERROR("Cannot read package {}", path.string());
        return std::nullopt;
    }
    const std::uint64_t fileSize = static_cast<std::uint64_t>(st.st_size);
    char magic[kArMagic.size()];
    if (fileSize < kArMagic.size() || !ReadAt(fd.Get(), 0, magic, sizeof(magic)) ||
        std::string_view(magic, sizeof(magic)) != kArMagic) {
        LOG_ERROR("Package {} is not a Debian archive", path.string());
        return std::nullopt;
    }

    DebLayout layout;
    enum class Next { DebianBinary, Control, Data, Done } next = Next::DebianBinary;
    std::uint64_t offset = kArMagic.size();
    while (offset < fileSize) {
        char header[kArHeaderSize];
        if (fileSize - offset < kArHeaderSize || !ReadAt(fd.Get(), offset, header, sizeof(header)) ||
            std::string_view(header + kArHeaderEndOffset, kArHeaderEnd.size()) != kArHeaderEnd) {
            LOG_ERROR("Package {} has a damaged member header", path.string());
            return std::nullopt;
        }
        std::string_view name(header, kArNameSize);
        name = name.substr(0, name.find_last_not_of(' ') + 1);
        if (!name.empty() && name.back() == '/') {
            name.remove_suffix(1);
        }
        DebMember member;
        member.offset = offset + kArHeaderSize;
        if (!ParseSize(std::string_view(header + kArSizeOffset, kArSizeWidth), member.size) ||
            member.size > fileSize - member.offset) {
            LOG_ERROR("Package {} has a member size past its end", path.string());
            return std::nullopt;
        }

        if (name == "_gpgorigin" && next != Next::DebianBinary && !layout.hasSignature &&
            member.size <= kMaxSignatureBytes) {
            layout.signature = member;
            layout.hasSignature = true;
        } else if (next == Next::DebianBinary && name == "debian-binary" && member.size <= kMaxDebianBinaryBytes) {
            layout.debianBinary = member;
            next = Next::Control;
        } else if (next == Next::Control && IsTarMember(name, "control.tar")) {
            layout.control = member;
            next = Next::Data;
        } else if (next == Next::Data && IsTarMember(name, "data.tar")) {
            layout.data = member;
            next = Next::Done;
        } else {
            LOG_ERROR("Package {} has an unexpected, repeated or misplaced member", path.string());
            return std::nullopt;
        }
        // Members start on even offsets.
        offset = member.offset + member.size + (member.size & 1);
    }
    if (next != Next::Done) {
        LOG_ERROR("Package {} lacks a required member", path.string());
        return std::nullopt;
    }
    char version[2];
    if (layout.debianBinary.size < 2 || !ReadAt(fd.Get(), layout.debianBinary.offset, version, 2) ||
        std::string_view(version, 2) != "2.") {
        LOG_ERROR("Package {} has an unsupported format version", path.string());
        return std::nullopt;
    }
    return layout;
}

bool ExtractDebSignedParts(const std::filesystem::path& path, const DebLayout& layout,
                           const std::filesystem::path& signedData, const std::filesystem::path& signature)
{
    UniqueFd in(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    UniqueFd data = CreatePrivateFile(signedData);
    UniqueFd sig = CreatePrivateFile(signature);
    if (!in.Valid() || !data.Valid() || !sig.Valid()) {
        LOG_ERROR("Cannot prepare the signature check of {}", path.string());
        return false;
    }
    return CopyRange(in.Get(), layout.debianBinary, data.Get()) && CopyRange(in.Get(), layout.control, data.Get()) &&
           CopyRange(in.Get(), layout.data, data.Get()) && CopyRange(in.Get(), layout.signature, sig.Get());
}
