#pragma once
// Tells when logind's session folder (one file per login session, written
// on every change of a session) may have changed, through inotify, so that
// loginctl is asked only then.
//
// When the folder does not exist (logind not started yet, or not there at
// all), the nearest folder above it that exists is watched instead, and the
// watch moves down as the folders appear; a folder that goes moves it up
// again. Every such move counts as a change.

#include <cstdint>
#include <filesystem>
#include <functional>

#include "common/UniqueFd.h"

class SessionsWatch {
public:
    static constexpr char kDefaultFolder[] = "/run/systemd/sessions";

    // inotify_add_watch; tests stand in one that fails.
    using AddWatch = std::function<int(int fd, const char* path, uint32_t mask)>;

    explicit SessionsWatch(std::filesystem::path folder = kDefaultFolder, AddWatch addWatch = {});
    SessionsWatch(const SessionsWatch&) = delete;
    SessionsWatch& operator=(const SessionsWatch&) = delete;

    // Readable when events wait; -1 when inotify is not available.
    int Fd() const { return m_fd.Get(); }
    // Changes are told: inotify works and a folder on the way is watched.
    // Without, TakeChanges always says "may have changed" and the caller
    // must look regularly.
    bool Watching() const { return m_fd.Valid() && m_wd >= 0; }
    // Reads every waiting event without blocking; true when something may
    // have changed (also the first call, and every call without inotify).
    bool TakeChanges();
    // The folder itself is watched (not one above it).
    bool WatchesFolder() const { return m_watched == m_folder; }

private:
    // Watches the folder, or the nearest one above it that exists.
    void Arm();

    AddWatch m_addWatch;
    std::filesystem::path m_folder;
    std::filesystem::path m_watched;
    UniqueFd m_fd;
    int m_wd = -1;
    bool m_first = true;
    bool m_warned = false;  // about having no watch, once until one is set
};
