#pragma once
// Turns one order of the ComServer's update-check reply into a command.
// An update order is accepted only for an https URL of plain characters
// whose last segment is a package file name (letters, digits, '.', '_',
// '+', '~', '-'; at most 128; ending in .deb or .rpm in any letter case).

#include <functional>
#include <memory>
#include <string>

#include "helper/ICommandFactory.h"
#include "helper/IFileDownloader.h"

class CommandFactory : public ICommandFactory {
public:
    using DownloaderMaker = std::function<std::shared_ptr<IFileDownloader>()>;

    CommandFactory();
    // Tests hand in their own downloader.
    explicit CommandFactory(DownloaderMaker makeDownloader);

    std::shared_ptr<ICommand> CreateCommand(std::string_view order) override;

    // The package file name of a URL: after its last '/', "tempfile" without one.
    static std::string PackageFileNameOf(const std::string& url);
    static bool IsAcceptablePackageName(const std::string& name);
    static bool IsAcceptableUrl(const std::string& url);

private:
    std::shared_ptr<ICommand> CreateApplyUpdate(std::string_view order, const std::string& cmdid);

    DownloaderMaker m_makeDownloader;
};
