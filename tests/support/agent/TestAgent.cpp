// A stand-in for vlmagent in the agent-keeping tests. It takes the real
// agent's arguments and picks its behaviour from the session id after
// "--sid", the one thing a test controls:
//   ...die...       makes its two channels' FIFOs, then exits at once;
//   ...stubborn...  ignores SIGTERM and waits until killed;
//   anything else   waits until a signal ends it.
// A waiting one names itself "agent-waiting": its start-up (the loader's
// and a sanitizer's files) is over by then.

#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    std::string sid;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--sid") == 0) {
            sid = argv[i + 1];
        }
    }
    if (sid.find("die") != std::string::npos) {
        const std::string pid = std::to_string(getpid());
        for (const char* channel : {"ferrowcommand_", "ferrowimages_"}) {
            for (const char* end : {"1", "2"}) {
                mkfifo((std::string("/tmp/vlm_ipc_pipe_") + channel + pid + end).c_str(), 0600);
            }
        }
        return 0;
    }
    if (sid.find("stubborn") != std::string::npos) {
        signal(SIGTERM, SIG_IGN);
    }
    prctl(PR_SET_NAME, "agent-waiting");
    for (;;) {
        pause();
    }
}
