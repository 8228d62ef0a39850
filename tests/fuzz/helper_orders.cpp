// fuzz-links: vlm_helper
// vlmhelper's update check as it reads the ComServer's reply: the reply
// comes from a stand-in ComServer, and every order in it is turned into a
// command by the real command factory, described, and never carried out
// (an order may reboot the machine or install a package). Input: the reply.
// Property: an accepted update order names an https URL and a package file.

#include <memory>

#include "common/TagText.h"
#include "helper/CommandFactory.h"
#include "helper/IDaemonCom.h"
#include "helper/IFileDownloader.h"
#include "helper/UpdateCheck.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

class ReplyComServer : public IComServer {
public:
    explicit ReplyComServer(const std::string& reply) : m_reply(reply) {}
    bool Connect(std::string& reply) override {
        reply = m_reply;
        return true;
    }
    void PrepareRequest() override {}
    void AddParameter(std::string_view, std::string_view) override {}
    void AddRawParameter(std::string_view) override {}
    bool InitConnection() override { return true; }
    bool Request(const std::vector<std::string>&, HttpReply&) override { return false; }
    bool Request(const std::string&, const std::string&, HttpReply&) override { return false; }

private:
    const std::string& m_reply;
};

class ReplyFactory : public IComServerFactory {
public:
    std::unique_ptr<IComServer> Create(bool, const std::atomic<bool>*, InstallType, ComServerOperation, bool,
                                       const std::string&, const std::string&) override {
        return std::make_unique<ReplyComServer>(reply);
    }
    std::string reply;
};

class NoDownloader : public IFileDownloader {
public:
    bool DownloadFile(const std::string&, const std::filesystem::path&, bool) override { return false; }
};

// The real factory's command, described and dropped.
class DescribingFactory : public ICommandFactory {
public:
    std::shared_ptr<ICommand> CreateCommand(std::string_view order) override {
        const auto command = m_real.CreateCommand(order);
        if (!command) return nullptr;
        (void)command->ToString();
        std::string action;
        std::string url;
        if (FindTag(order, "action", action) && action == "APPLY_UPDATE") {
            FUZZ_CHECK(FindTag(order, "url", url) && CommandFactory::IsAcceptableUrl(url) &&
                       CommandFactory::IsAcceptablePackageName(CommandFactory::PackageFileNameOf(url)));
        }
        return nullptr;
    }

private:
    CommandFactory m_real{[] { return std::make_shared<NoDownloader>(); }};
};

class IdleDaemon : public IDaemonCom {
public:
    bool Init() override { return true; }
    std::int32_t GetAmountOfActiveSessions() override { return 0; }
    void Interrupt() override {}
    void Resume() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReplyFactory comServer;
    comServer.reply.assign(reinterpret_cast<const char*>(data), size);
    DescribingFactory commands;
    IdleDaemon daemon;
    UpdateCheck check(comServer, commands, daemon);
    (void)check.PerformCheck();
    const uint64_t interval = check.PollingInterval();
    FUZZ_CHECK(interval == UpdateCheck::kInitialPollingInterval ||
               (interval >= UpdateCheck::kMinPollingInterval && interval <= UpdateCheck::kMaxPollingInterval));
    for (const std::string& order : UpdateCheck::SplitOrders(comServer.reply)) {
        FUZZ_CHECK(!order.empty() && comServer.reply.find(order) != std::string::npos);
    }
    return 0;
}
