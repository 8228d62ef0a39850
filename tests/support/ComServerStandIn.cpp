#include "tests/support/ComServerStandIn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Lower(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

}  // namespace

std::vector<std::string> RecordedRequest::HeaderLines() const
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < headers.size()) {
        size_t end = headers.find("\r\n", start);
        if (end == std::string::npos) {
            end = headers.size();
        }
        lines.push_back(headers.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string RecordedRequest::Header(const std::string& name) const
{
    const std::string wanted = Lower(name) + ":";
    for (const auto& line : HeaderLines()) {
        if (Lower(line.substr(0, wanted.size())) == wanted) {
            std::string value = line.substr(wanted.size());
            return value.starts_with(' ') ? value.substr(1) : value;
        }
    }
    return {};
}

bool RecordedRequest::HasHeader(const std::string& name) const
{
    const std::string wanted = Lower(name) + ":";
    for (const auto& line : HeaderLines()) {
        if (Lower(line.substr(0, wanted.size())) == wanted) {
            return true;
        }
    }
    return false;
}

ComServerStandIn::ComServerStandIn(Options options)
{
    std::string pattern = (fs::temp_directory_path() / "vlm-comserver-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    m_dir = pattern;

    std::vector<std::string> args = {options.python, options.script, "--dir", m_dir, "--port", std::to_string(options.port), "--key",
                                     options.key};
    for (const auto& name : options.dnsNames) {
        args.push_back("--san");
        args.push_back(name);
    }
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    int rc = posix_spawn(&m_pid, options.python.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        fs::remove_all(m_dir);
        throw std::runtime_error("cannot start the ComServer stand-in");
    }

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        std::string port = ReadAll(fs::path(m_dir) / "port");
        if (!port.empty()) {
            m_port = std::stoi(port);
            return;
        }
        int status = 0;
        if (waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    Shutdown();
    throw std::runtime_error("the ComServer stand-in did not start");
}

ComServerStandIn::~ComServerStandIn()
{
    Shutdown();
}

void ComServerStandIn::Shutdown()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status = 0;
        bool ended = false;
        for (int i = 0; i < 200 && !ended; ++i) {
            ended = waitpid(m_pid, &status, WNOHANG) == m_pid;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!ended) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, &status, 0);
        }
        m_pid = -1;
    }
    if (!m_dir.empty()) {
        std::error_code ec;
        fs::remove_all(m_dir, ec);
        m_dir.clear();
    }
}

void ComServerStandIn::WriteControl(const std::string& relative, const std::string& text)
{
    const fs::path target = fs::path(m_dir) / relative;
    const fs::path tmp = target.string() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
    }
    fs::rename(tmp, target);
}

void ComServerStandIn::SetMode(const std::string& mode)
{
    WriteControl("control/mode", mode);
}

void ComServerStandIn::SetStallSeconds(int seconds)
{
    WriteControl("control/stall", std::to_string(seconds));
}

void ComServerStandIn::SetKey(const std::string& key)
{
    WriteControl("control/key", key);
}

void ComServerStandIn::SetReply(const std::string& name, const std::string& body)
{
    WriteControl("replies/" + name, body);
}

std::vector<RecordedRequest> ComServerStandIn::Requests() const
{
    std::vector<fs::path> folders;
    for (const auto& entry : fs::directory_iterator(fs::path(m_dir) / "requests")) {
        if (entry.is_directory() && entry.path().extension() != ".tmp") {
            folders.push_back(entry.path());
        }
    }
    std::sort(folders.begin(), folders.end());
    std::vector<RecordedRequest> out;
    for (const auto& f : folders) {
        RecordedRequest r;
        r.method = ReadAll(f / "method");
        r.path = ReadAll(f / "path");
        r.host = ReadAll(f / "host");
        r.headers = ReadAll(f / "headers");
        r.body = ReadAll(f / "body");
        r.auth = ReadAll(f / "auth");
        r.user = ReadAll(f / "user");
        out.push_back(std::move(r));
    }
    return out;
}

void ComServerStandIn::ClearRequests()
{
    for (const auto& entry : fs::directory_iterator(fs::path(m_dir) / "requests")) {
        std::error_code ec;
        fs::remove_all(entry.path(), ec);
    }
}
