#pragma once
// Reads the members of a .deb (an ar archive) the way dpkg expects them:
// "debian-binary" first, then "control.tar[.ext]", then "data.tar[.ext]",
// and the detached signature "_gpgorigin" anywhere after "debian-binary".
// Any other member, a member twice, a member out of order or a size that
// runs past the file refuses the archive.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

struct DebMember {
    std::uint64_t offset = 0;  // of the member's data in the file
    std::uint64_t size = 0;
};

struct DebLayout {
    DebMember debianBinary;
    DebMember control;
    DebMember data;
    DebMember signature;
    bool hasSignature = false;
};

// The layout, or none with a log line naming what is wrong.
std::optional<DebLayout> ReadDebLayout(const std::filesystem::path& path);

// Copies debian-binary, control and data, in that order, into `signedData`
// (created, mode 0600) and the signature into `signature`: the text that
// the signature covers and the signature itself.
bool ExtractDebSignedParts(const std::filesystem::path& path, const DebLayout& layout,
                           const std::filesystem::path& signedData, const std::filesystem::path& signature);
