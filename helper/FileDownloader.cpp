#include "helper/FileDownloader.h"

#include <cerrno>
#include <chrono>
#include <strings.h>

#include <fcntl.h>
#include <unistd.h>

#include "BuildSettings.h"
#include "common/Log.h"
#include "common/UniqueFd.h"
#include "config/ConfigManager.h"

const std::uint64_t FileDownloader::kDefaultMaxBytes = BuildSettings::VLM_UPDATE_MAX_PACKAGE_BYTES;

namespace {
constexpr const char kHttpsScheme[] = "https://";
}

FileDownloader::FileDownloader(std::uint64_t maxBytes) : m_maxBytes(maxBytes) {}

bool FileDownloader::IsHttpsUrl(const std::string& url)
{
    return url.size() > sizeof(kHttpsScheme) - 1 && strncasecmp(url.c_str(), kHttpsScheme, sizeof(kHttpsScheme) - 1) == 0;
}

bool FileDownloader::DownloadFile(const std::string& url, const std::filesystem::path& target, bool overwrite)
{
    if (!IsHttpsUrl(url)) {
        LOG_ERROR("Refusing to download from a non-HTTPS address");
        return false;
    }
    m_handle.Reset();
    if (!m_handle.IsValid()) {
        LOG_ERROR("Invalid curl handle, was it initialized?");
        return false;
    }
    std::error_code ec;
    if (std::filesystem::symlink_status(target, ec).type() != std::filesystem::file_type::not_found) {
        if (!overwrite) {
            LOG_ERROR("Cannot create file {} (already exists)", target.string());
            return false;
        }
        // Only the caller's private folder holds the target: removing what is
        // there (never following it) is safe.
        if (unlink(target.c_str()) != 0) {
            LOG_ERROR("Cannot open file {}", target.string());
            return false;
        }
    }
    UniqueFd fd(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.Valid()) {
        LOG_ERROR("Cannot open file {} (errno={})", target.string(), errno);
        return false;
    }

    std::uint64_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    m_handle.SetWriteFunction([&](std::string_view data) {
        received += data.size();
        if (received > m_maxBytes) {
            tooLarge = true;
            return false;
        }
        if (!WriteAll(fd.Get(), data)) {
            writeFailed = true;
            return false;
        }
        return true;
    });
    m_handle.SetHeaderFunction([](std::string_view) { return true; });
    m_handle.SetCaCertFile(ConfigManager::GetInstance().GetConfig().caCertFile.string());
    m_handle.SetTimeouts(std::chrono::milliseconds(BuildSettings::VLM_UPDATE_CONNECT_TIMEOUT_MS),
                         std::chrono::milliseconds(BuildSettings::VLM_UPDATE_DOWNLOAD_TIMEOUT_MS));
    m_handle.SetDownloadMode(BuildSettings::VLM_UPDATE_LOW_SPEED_BYTES,
                             std::chrono::seconds(BuildSettings::VLM_UPDATE_LOW_SPEED_SECONDS));
    const std::error_code result = m_handle.Perform(url);
    LOG_TRACE("DownloadFile finished with CURL code: {}", result.value());
    m_handle.SetWriteFunction({});
    m_handle.SetHeaderFunction({});
    if (tooLarge) {
        LOG_ERROR("Download is larger than the allowed {} bytes", m_maxBytes);
    } else if (writeFailed) {
        LOG_ERROR("Cannot write file {}", target.string());
    } else if (result) {
        LOG_ERROR("Download failed: {}", result.message());
    }
    if (fsync(fd.Get()) != 0 && !result) {
        LOG_ERROR("Cannot write file {}", target.string());
        return false;
    }
    return !result && !tooLarge && !writeFailed;
}
