#pragma once
// The texts that answer the viewer's listing requests: mounted file systems,
// the folders or files of one folder, the files of a whole tree, and the
// files and folders of one folder together.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

// A listing longer than this could not travel in one frame (the codec's
// 64 MiB cap on frames and decompressed sizes, less room for the header,
// the tag and zlib's worst-case growth); it is answered with the empty
// container instead.
inline constexpr size_t kMaxListingBytes = 63u * 1024 * 1024;

// '&', '<', '>' and '"' as their entities, so that a name cannot close its
// attribute or forge an element in the viewer's list.
std::string EscapeAttribute(std::string_view text);

// The folder a LIST_FOLDERS or LIST_FILES payload names: a trailing
// "*.*" mask (the text from the last one on) is cut off first.
std::filesystem::path FolderOfMaskedRequest(std::string_view payload);

// Mount points from a mount table in the form of /proc/self/mountinfo, in
// table order, without tmpfs, squashfs, devtmpfs, kernel pseudo file systems
// and sources beginning "udev"; a device mounted more than once is listed
// once, under its shortest mount point. Empty when the table cannot be read
// or lists nothing.
std::string BuildDriveList(const std::filesystem::path& mountTable);

// One answer each; a folder that cannot be read, or an answer above
// kMaxListingBytes, gives the empty container and an error log line. An
// entry that cannot be described (FIFO, dangling link, link loop, a file
// gone meanwhile) is left out with a debug line.
std::string BuildFolderList(const std::filesystem::path& folder);
std::string BuildFileList(const std::filesystem::path& folder);
std::string BuildRecursiveFileList(const std::filesystem::path& folder);
std::string BuildItemList(const std::filesystem::path& folder);

// Splits a FILETIME into the low and high halves, each as a signed 32-bit
// decimal, and formats attributes as "0X" and eight upper-case hex digits.
std::string FileTimeLow(uint64_t fileTime);
std::string FileTimeHigh(uint64_t fileTime);
std::string AttributeText(uint32_t attributes);
