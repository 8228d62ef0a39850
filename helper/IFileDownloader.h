#pragma once

#include <filesystem>
#include <string>

class IFileDownloader {
public:
    virtual ~IFileDownloader() = default;
    // Fetches the URL into the target; true when the transfer completed.
    virtual bool DownloadFile(const std::string& url, const std::filesystem::path& target, bool overwrite) = 0;
};
