/*
 * The constructor forks the script with a pipe in each direction, starts a reader thread and
 * blocks until a READY line arrives, then picks the port numbers out of the lines collected so
 * far. From then on the reader appends complete lines to a list under the mutex and wakes waiters,
 * while test code writes commands and claims lines from that list. If start-up stops early the
 * ports stay 0, which is what Started() tests. The destructor ends the child first and joins the
 * reader after that.
 */
#pragma once
// Runs tests/support/gateway.py as a child process: control commands go to
// its standard input, its event lines (see the top of gateway.py) are
// collected from its standard output. Header-only, so that the script's path
// comes from the test program's own VLM_SUPPORT_DIR and VLM_PYTHON.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class GatewayStandIn {
public:
    // `args` are gateway.py's command-line options, e.g. {"--alt-port", "0"}.
    explicit GatewayStandIn(const std::vector<std::string>& args = {}) {
        int toChild[2];
        int fromChild[2];
        // Close-on-exec keeps the pipe ends out of the exec'd program; dup2 clears the flag on its
        // copies, so standard input and output survive.
        if (::pipe2(toChild, O_CLOEXEC) != 0) {
            return;
        }
        if (::pipe2(fromChild, O_CLOEXEC) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        std::vector<std::string> argv{VLM_PYTHON, VLM_SUPPORT_DIR "/gateway.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        // These pointers refer into the strings of argv, so argv must not change until execv has
        // used them.
        std::vector<char*> cargv;
        for (auto& a : argv) {
            cargv.push_back(a.data());
        }
        cargv.push_back(nullptr);

        m_pid = ::fork();
        // The parent closes its copies of the child's ends afterwards: while it held the write
        // end, the reader would never see end of file. If execv fails, the child's exit closes the
        // pipe and the wait for READY ends at once, not after 20 seconds.
        if (m_pid == 0) {
            ::dup2(toChild[0], STDIN_FILENO);
            ::dup2(fromChild[1], STDOUT_FILENO);
            ::execv(cargv[0], cargv.data());
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = toChild[1];
        m_out = fromChild[0];
        if (m_pid < 0) {
            return;
        }
        m_reader = std::thread([this] { ReadEvents(); });

        // Start-up lines: the ports, then READY.
        if (WaitForEvent("READY", std::chrono::seconds(20)).empty()) {
            return;
        }
        std::lock_guard lock(m_mutex);
        for (const auto& e : m_events) {
            const auto number = [&](const char* key) -> uint16_t {
                const std::string prefix = std::string(key) + " ";
                // The prefix must stand at the start: "PORT 5901" gives 5901 for the key PORT,
                // while "ALTPORT 5902" gives 0 and so leaves m_port alone.
                return e.rfind(prefix, 0) == 0 ? static_cast<uint16_t>(std::atoi(e.c_str() + prefix.size())) : 0;
            };
            if (auto p = number("PORT")) m_port = p;
            if (auto p = number("ALTPORT")) m_altPort = p;
            if (auto p = number("VIEWERPORT")) m_viewerPort = p;
        }
    }

    ~GatewayStandIn() {
        if (m_in >= 0) {
            Command("quit");
            ::close(m_in);
        }
        if (m_pid > 0) {
            int status = 0;
            bool ended = false;
            // Polls for up to about two seconds (200 times 10 ms) before the child is killed;
            // waitpid returns 0 while it still runs.
            for (int i = 0; i < 200 && !ended; ++i) {
                ended = ::waitpid(m_pid, &status, WNOHANG) == m_pid;
                if (!ended) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            if (!ended) {
                ::kill(m_pid, SIGKILL);
                ::waitpid(m_pid, &status, 0);
            }
        }
        // The child has been reaped by now, so its end of the pipe is closed and the read returns.
        // m_out is closed only after the join, so that the reader never uses a closed descriptor.
        if (m_reader.joinable()) {
            m_reader.join();
        }
        if (m_out >= 0) {
            ::close(m_out);
        }
    }

    GatewayStandIn(const GatewayStandIn&) = delete;
    GatewayStandIn& operator=(const GatewayStandIn&) = delete;

    bool Started() const { return m_port != 0; }
    uint16_t Port() const { return m_port; }
    uint16_t AltPort() const { return m_altPort; }
    uint16_t ViewerPort() const { return m_viewerPort; }

    void Command(const std::string& line) {
        const std::string text = line + "\n";
        size_t done = 0;
        // A pipe may accept only part of the text, so the rest is written in further rounds.
        while (done < text.size()) {
            const ssize_t n = ::write(m_in, text.data() + done, text.size() - done);
            if (n <= 0) {
                return;
            }
            done += static_cast<size_t>(n);
        }
    }

    // The first event beginning with `prefix` that no earlier call returned;
    // empty when none arrives in time.
    std::string WaitForEvent(const std::string& prefix, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock lock(m_mutex);
        std::string found;
        // The predicate runs with the mutex held and marks its match as taken: with "A 1" and "A
        // 2" queued, two calls for "A" return them in that order. Queued lines are searched before
        // m_ended is looked at, so they can still be claimed after the output has closed.
        m_changed.wait_for(lock, timeout, [&] {
            for (size_t i = 0; i < m_events.size(); ++i) {
                if (!m_taken[i] && m_events[i].rfind(prefix, 0) == 0) {
                    m_taken[i] = true;
                    found = m_events[i];
                    return true;
                }
            }
            return m_ended;
        });
        return found;
    }

    // Number of events so far beginning with `prefix`.
    size_t Count(const std::string& prefix) {
        std::lock_guard lock(m_mutex);
        size_t n = 0;
        // Events already returned by WaitForEvent count too.
        for (const auto& e : m_events) {
            n += e.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return n;
    }

private:
    void ReadEvents() {
        // Holds an incomplete line between reads: "REA" followed by "DY\n" becomes one event. Text
        // without its newline is not published.
        std::string pending;
        char buffer[4096];
        for (;;) {
            const ssize_t n = ::read(m_out, buffer, sizeof(buffer));
            if (n <= 0) {
                break;
            }
            pending.append(buffer, static_cast<size_t>(n));
            size_t pos;
            while ((pos = pending.find('\n')) != std::string::npos) {
                std::lock_guard lock(m_mutex);
                m_events.push_back(pending.substr(0, pos));
                // m_taken runs parallel to m_events by index, so both grow under the same lock.
                m_taken.push_back(false);
                pending.erase(0, pos + 1);
                m_changed.notify_all();
            }
        }
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_changed.notify_all();
    }

    pid_t m_pid = -1;
    int m_in = -1;
    int m_out = -1;
    uint16_t m_port = 0;
    uint16_t m_altPort = 0;
    uint16_t m_viewerPort = 0;
    std::thread m_reader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_events;
    std::vector<bool> m_taken;
    bool m_ended = false;
};
