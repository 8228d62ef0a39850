#include "daemon/SessionsWatch.h"

#include <sys/inotify.h>

#include <array>
#include <cerrno>
#include <utility>

#include "common/Log.h"

namespace {

// What logind does to the files of its folder: writes a temporary file and
// renames it over the session's, and removes the file when a session ends.
constexpr uint32_t kFolderEvents = IN_CREATE | IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM | IN_CLOSE_WRITE | IN_MODIFY |
                                   IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

SessionsWatch::SessionsWatch(std::filesystem::path folder, AddWatch addWatch)
    : m_addWatch(addWatch ? std::move(addWatch) : AddWatch(&inotify_add_watch)),
      m_folder(std::move(folder)),
      m_fd(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (!m_fd.Valid()) {
        LOG_WARNING("Cannot watch the login sessions for changes (inotify: errno {}); they are looked at regularly.",
                    errno);
        return;
    }
    Arm();
}

void SessionsWatch::Arm() {
    if (m_wd >= 0) {
        inotify_rm_watch(m_fd.Get(), m_wd);
        m_wd = -1;
    }
    m_watched.clear();
    for (std::filesystem::path folder = m_folder; !folder.empty(); folder = folder.parent_path()) {
        m_wd = m_addWatch(m_fd.Get(), folder.c_str(), kFolderEvents);
        if (m_wd >= 0) {
            m_watched = folder;
            break;
        }
        if (folder == folder.root_path()) {
            break;
        }
    }
    if (m_wd < 0) {
        // Tried again at every look; said once.
        if (!std::exchange(m_warned, true)) {
            LOG_WARNING("Cannot watch {} nor a folder above it (errno {}); the login sessions are looked at regularly.",
                        m_folder.string(), errno);
        }
        return;
    }
    m_warned = false;
    if (m_watched != m_folder) {
        LOG_DEBUG("{} does not exist; watching {} until it does.", m_folder.string(), m_watched.string());
    }
}

bool SessionsWatch::TakeChanges() {
    bool changed = std::exchange(m_first, false) || !m_fd.Valid() || m_wd < 0;
    if (!m_fd.Valid()) {
        return changed;
    }
    bool rearm = false;
    alignas(inotify_event) std::array<char, 4096> buffer{};
    for (;;) {
        const ssize_t got = read(m_fd.Get(), buffer.data(), buffer.size());
        if (got <= 0) {
            break;
        }
        for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer.data() + at);
            // Events of a watch given up already (its removal's IN_IGNORED
            // among them) say nothing.
            changed = changed || event->wd == m_wd;
            if (event->wd == m_wd && (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0) {
                rearm = true;
            }
            // A folder on the way down has appeared.
            if (event->wd == m_wd && m_watched != m_folder && (event->mask & (IN_CREATE | IN_MOVED_TO)) != 0) {
                rearm = true;
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    if (rearm || m_wd < 0) {
        Arm();
    }
    return changed;
}
