#pragma once
// The distribution vlmhelper runs on, as os-release(5) names it: the ID and
// the ID_LIKE list decide which package tool installs an .rpm.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct OsRelease {
    std::string id;
    std::vector<std::string> idLike;

    // openSUSE and SLES in all their variants ("opensuse-leap", "sles",
    // "sle-micro", or anything that is like "suse").
    bool IsSuse() const;

    // KEY=VALUE lines, values plain or in single or double quotes; other
    // lines and keys are ignored.
    static OsRelease Parse(std::string_view text);
    // The file at `path`, following links (on most systems /etc/os-release
    // is one); none when it cannot be read as a regular file.
    static std::optional<OsRelease> Read(const std::filesystem::path& path);
};
