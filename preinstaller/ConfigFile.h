#pragma once
// The pre-installer's form of ".config": the ComServer's answer as it came
// and a preinstaller element, which vlmdaemon and vlmhelper take over at
// their first load and rewrite in their own form.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

inline constexpr const char* kPreinstallerVersion = "0.00.48.5";

// The whole file text; nothing in the answer or the name is escaped.
std::string PreinstallerConfigText(std::string_view answer, std::string_view serverName);

enum class ConfigWriteResult { Written, CannotOpen, CannotWrite };

// Writes the file mode 0600 through a temporary file in the same folder,
// fsync and rename: an existing file is replaced whole or not at all.
ConfigWriteResult WriteConfigFile(const std::filesystem::path& path, std::string_view text);

// The whole file, or nothing when it cannot be opened.
std::optional<std::string> ReadConfigFile(const std::filesystem::path& path);

// The path as the messages show it: in double quotes.
std::string QuotedPath(const std::filesystem::path& path);
