#pragma once
// HTTPS download of an update package. The target is created anew
// (O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600), so an entry planted at its name
// is never written through; the transfer is HTTPS only, redirects included,
// with the ComServer's CA settings, a size cap and time limits.

#include <cstdint>

#include "comserver/CurlEasyHandle.h"
#include "helper/IFileDownloader.h"

class FileDownloader : public IFileDownloader {
public:
    explicit FileDownloader(std::uint64_t maxBytes = kDefaultMaxBytes);

    bool DownloadFile(const std::string& url, const std::filesystem::path& target, bool overwrite) override;

    static const std::uint64_t kDefaultMaxBytes;
    // True for a URL whose scheme is https (any letter case).
    static bool IsHttpsUrl(const std::string& url);

private:
    CurlEasyHandle m_handle;
    std::uint64_t m_maxBytes;
};
