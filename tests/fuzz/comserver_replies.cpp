// The readers of the ComServer's replies, each reached the way the daemon
// reaches it: verification (gateway values, the server password in "smp" or
// "serverpasswd"), the address report with its service orders (the tool
// stand-ins take any command they lead to), and registration, which writes
// the configuration from the reply: a registration that succeeds leaves a
// configuration that loads. Input: a byte choosing the exchange, then the
// reply body.

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "comserver/IComServer.h"
#include "comserver/IComServerFactory.h"
#include "config/ConfigManager.h"
#include "daemon/DaemonApp.h"
#include "daemon/Registration.h"
#include "tests/fuzz/FuzzSupport.h"

namespace {

std::string g_reply;
std::filesystem::path g_dir;

class ReplyComServer : public IComServer {
public:
    bool Connect(std::string& reply) override {
        reply = g_reply;
        return true;
    }
    void PrepareRequest() override {}
    void AddParameter(std::string_view, std::string_view) override {}
    void AddRawParameter(std::string_view) override {}
    bool InitConnection() override { return true; }
    bool Request(const std::vector<std::string>&, HttpReply&) override { return false; }
    bool Request(const std::string&, const std::string&, HttpReply&) override { return false; }
};

class ReplyFactory : public IComServerFactory {
public:
    std::unique_ptr<IComServer> Create(bool, const std::atomic<bool>*, InstallType, ComServerOperation, bool,
                                       const std::string&, const std::string&) override {
        return std::make_unique<ReplyComServer>();
    }
};

DaemonApp& App() {
    static DaemonApp app(false, DaemonAppOptions{
                                    std::chrono::milliseconds(1000),
                                    [](ComServerOperation, const std::atomic<bool>*) -> std::unique_ptr<IComServer> {
                                        return std::make_unique<ReplyComServer>();
                                    },
                                    GatewayTimings{}});
    return app;
}

void RemoveDir() {
    std::error_code ignored;
    std::filesystem::remove_all(g_dir, ignored);
}

}  // namespace

extern "C" void FuzzTargetSetUp() {
    std::string pattern =
        access("/dev/shm", W_OK) == 0 ? "/dev/shm/vlm-fuzz-comserver-XXXXXX" : "/tmp/vlm-fuzz-comserver-XXXXXX";
    FUZZ_CHECK(mkdtemp(pattern.data()) != nullptr);
    g_dir = pattern;
    std::atexit(RemoveDir);
    ConfigManager::GetInstance().GetConfig().serverUniqueId = "fuzz-server-id";
    App();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzReader in(data, size);
    const uint8_t exchange = in.Byte();
    g_reply.assign(in.Rest());

    switch (exchange % 4) {
        case 0:
            App().ComServerVerify();
            break;
        case 1:
            App().ComServerUpdateIp();
            break;
        case 2: {
            (void)ParseRegisterResponse(g_reply);
            (void)DaemonApp::ServerPasswordFromReply(g_reply, "fuzz-server-id");
            ConfigManager manager;
            manager.ApplyRegistrationSettings(g_reply);
            const std::string doc = ConfigManager::BuildDocument(manager.GetConfig(), false, false);
            FUZZ_CHECK(manager.GetConfig().installUniqueId.find_first_of("<>") == std::string::npos);
            (void)doc;
            break;
        }
        default: {
            RegistrationRequest request;
            request.configDir = g_dir;
            request.installType = (exchange & 4) ? "ferrow" : "corvel";
            request.computerName = "fuzz-host";
            ReplyFactory factory;
            if (RegisterToComServer(request, factory)) {
                ConfigManager loaded;
                FUZZ_CHECK(loaded.Load(g_dir));
                FUZZ_CHECK(loaded.GetConfig().serverUniqueId == ConfigManager::GetInstance().GetConfig().serverUniqueId);
            }
            ConfigManager::GetInstance().GetConfig().serverUniqueId = "fuzz-server-id";
            break;
        }
    }
    return 0;
}
