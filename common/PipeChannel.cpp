#include "common/PipeChannel.h"

#include "BuildSettings.h"
#include "common/CLogger.h"
#include "common/Log.h"
#include "common/SelectBreaker.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

#include <openssl/crypto.h>

namespace Ipc {

namespace {

constexpr int kLevelDebug = 1;
constexpr int kLevelInfo = 2;
constexpr int kLevelWarning = 3;
constexpr int kLevelError = 4;

constexpr mode_t kFifoMode = 0600;
// Pieces in which a message is hashed while it moves, about one pipe buffer.
constexpr size_t kTagSegment = 64 * 1024;
// Asked for each FIFO; within the unprivileged per-pipe maximum.
constexpr size_t kFifoBufferSize = 1024 * 1024;
// How long Interrupt keeps releasing a Connect that is about to block.
constexpr auto kInterruptGrace = std::chrono::seconds(2);
// Pause between the attempts of a non-blocking open waiting for its reader.
constexpr auto kOpenRetryPause = std::chrono::milliseconds(10);

constexpr int HexDigit(char c)
{
    return (c >= '0' && c <= '9')   ? c - '0'
           : (c >= 'a' && c <= 'f') ? c - 'a' + 10
           : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                    : -1;
}

constexpr bool IsHexKey(const char* text)
{
    size_t n = 0;
    for (; text[n] != '\0'; ++n) {
        if (HexDigit(text[n]) < 0) {
            return false;
        }
    }
    return n == 2 * kPipeKeySize;
}

static_assert(IsHexKey(BuildSettings::VLM_PIPE_CLIENT_TAG_KEY),
              "VLM_PIPE_CLIENT_TAG_KEY must be 64 hex digits");
static_assert(IsHexKey(BuildSettings::VLM_PIPE_SERVER_TAG_KEY),
              "VLM_PIPE_SERVER_TAG_KEY must be 64 hex digits");

PipeKey ParseKey(const char* hex)
{
    PipeKey key{};
    for (size_t i = 0; i < kPipeKeySize; ++i) {
        key[i] = static_cast<uint8_t>(HexDigit(hex[2 * i]) * 16 + HexDigit(hex[2 * i + 1]));
    }
    return key;
}

std::string FifoPath(const std::string& name) { return std::string(kPipePathPrefix) + name; }

bool SameObject(const std::string& path, dev_t dev, ino_t ino)
{
    struct stat st {};
    return ino != 0 && lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode) && st.st_dev == dev &&
           st.st_ino == ino;
}

void RefuseLog(const char* function, const std::string& path, const char* what, unsigned owner)
{
    CLOG(kLevelError, "Refusing pipe \"%s\": %s (expected a FIFO owned by uid %u).", function,
         path.c_str(), what, owner);
}

}  // namespace

const PipeKey& ClientTagKey()
{
    static const PipeKey key = ParseKey(BuildSettings::VLM_PIPE_CLIENT_TAG_KEY);
    return key;
}

const PipeKey& ServerTagKey()
{
    static const PipeKey key = ParseKey(BuildSettings::VLM_PIPE_SERVER_TAG_KEY);
    return key;
}

PipeKeyState::PipeKeyState(PipeRole role)
    : m_ownKey(role == PipeRole::Client ? ClientTagKey() : ServerTagKey()),
      m_peerKey(role == PipeRole::Client ? ServerTagKey() : ClientTagKey())
{
}

PipeKeyState::~PipeKeyState()
{
    OPENSSL_cleanse(m_ownKey.data(), m_ownKey.size());
    OPENSSL_cleanse(m_peerKey.data(), m_peerKey.size());
}

PipeTagger::PipeTagger(const PipeKey& key) : m_outerPad{}, m_ctx(EVP_MD_CTX_new()), m_ok(m_ctx != nullptr)
{
    std::array<uint8_t, kPipeKeySize> innerPad{};
    for (size_t i = 0; i < kPipeKeySize; ++i) {
        innerPad[i] = key[i] ^ 0x36;
        m_outerPad[i] = key[i] ^ 0x5C;
    }
    m_ok = m_ok && EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(m_ctx, innerPad.data(), innerPad.size()) == 1;
    OPENSSL_cleanse(innerPad.data(), innerPad.size());
}

PipeTagger::~PipeTagger()
{
    OPENSSL_cleanse(m_outerPad.data(), m_outerPad.size());
    EVP_MD_CTX_free(m_ctx);
}

bool PipeTagger::Update(const uint8_t* data, size_t size)
{
    if (size > 0) {
        m_ok = m_ok && EVP_DigestUpdate(m_ctx, data, size) == 1;
    }
    return m_ok;
}

bool PipeTagger::Final(PipeTag& tag)
{
    std::array<uint8_t, 32> inner{};
    unsigned len = 0;
    m_ok = m_ok && EVP_DigestFinal_ex(m_ctx, inner.data(), &len) == 1 && len == inner.size() &&
           EVP_DigestInit_ex(m_ctx, EVP_sha256(), nullptr) == 1 &&
           EVP_DigestUpdate(m_ctx, m_outerPad.data(), m_outerPad.size()) == 1 &&
           EVP_DigestUpdate(m_ctx, inner.data(), inner.size()) == 1 &&
           EVP_DigestFinal_ex(m_ctx, tag.data(), &len) == 1 && len == tag.size();
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!m_ok) {
        // Fail closed: never a predictable tag.
        tag.fill(0);
    }
    return m_ok;
}

bool ComputePipeTag(const PipeKey& key, const uint8_t* data, size_t size, PipeTag& tag)
{
    PipeTagger tagger(key);
    tagger.Update(data, size);
    return tagger.Final(tag);
}

bool CreatePipe(const std::string& path, bool& created)
{
    created = false;
    // The mode is asked for exactly; the process umask is left alone (it can
    // only narrow 0600, which the owner end corrects with fchmod).
    if (mkfifo(path.c_str(), kFifoMode) == 0) {
        created = true;
        return true;
    }
    if (errno == EEXIST) {
        return true;
    }
    const int err = errno;
    CLOG(kLevelInfo, "Error creating a pipe (errno: %d).", "CreatePipe", err);
    errno = err;
    return false;
}

bool CreatePipe(const std::string& path)
{
    bool created = false;
    return CreatePipe(path, created);
}

bool CheckOpenedFifo(int fd, const std::string& path, uid_t expectedOwner, const char* function)
{
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode) || st.st_uid != expectedOwner) {
        RefuseLog(function, path, "wrong type or owner", static_cast<unsigned>(expectedOwner));
        return false;
    }
    if (st.st_uid == geteuid() && (st.st_mode & 07777) != kFifoMode && fchmod(fd, kFifoMode) != 0) {
        CLOG(kLevelWarning, "Cannot narrow the mode of pipe \"%s\" (errno: %d).", function, path.c_str(), errno);
    }
    return true;
}

namespace {

// An entry at a channel's name that is not a FIFO of its owner (a file,
// link or FIFO of another user) would keep the channel from ever coming
// up: it is removed (root may, in sticky /tmp) so that a fresh FIFO can be
// made. True when it went.
bool RemoveForeignEntry(const std::string& path, uid_t expectedOwner, const char* function)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || (S_ISFIFO(st.st_mode) && st.st_uid == expectedOwner)) {
        return false;
    }
    if (unlink(path.c_str()) != 0) {
        return false;
    }
    CLOG(kLevelWarning, "Removed \"%s\" (mode 0%o, uid %u): not a FIFO of uid %u; making the FIFO afresh.", function,
         path.c_str(), static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
         static_cast<unsigned>(expectedOwner));
    return true;
}

}  // namespace

int OpenOwnedFifo(const std::string& path, int flags, uid_t expectedOwner, const char* function)
{
    RemoveForeignEntry(path, expectedOwner, function);
    bool created = false;
    if (!CreatePipe(path, created)) {
        const int err = errno;
        CLOG(kLevelError, "Error creating pipe \"%s\" (errno: %d).", function, path.c_str(), err);
        errno = err;
        return -1;
    }
    const uid_t self = geteuid();
    if (created && expectedOwner != self) {
        // The FIFO is ours until handed over; in sticky /tmp nobody else can
        // swap the entry in between, and the handle refers to it, not to the path.
        const int pathFd = open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        const bool ok = pathFd >= 0 && fstat(pathFd, &st) == 0 && S_ISFIFO(st.st_mode) && st.st_uid == self &&
                        fchownat(pathFd, "", expectedOwner, static_cast<gid_t>(-1), AT_EMPTY_PATH) == 0;
        const int err = errno;
        if (pathFd >= 0) {
            close(pathFd);
        }
        if (!ok) {
            CLOG(kLevelError, "Error handing pipe \"%s\" to uid %u (errno: %d).", function, path.c_str(),
                 static_cast<unsigned>(expectedOwner), err);
            errno = err;
            return -1;
        }
    }

    // Look before a blocking open so that a planted object is refused at once
    // instead of being waited on; the fstat below is what decides.
    struct stat before {};
    if (lstat(path.c_str(), &before) != 0 || !S_ISFIFO(before.st_mode) || before.st_uid != expectedOwner) {
        RefuseLog(function, path, S_ISLNK(before.st_mode) ? "it is a symbolic link" : "wrong type or owner",
                  static_cast<unsigned>(expectedOwner));
        errno = EPERM;
        return -1;
    }

    int fd;
    while ((fd = open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC)) < 0 && errno == EINTR) {
    }
    if (fd < 0) {
        const int err = errno;
        if (err == ELOOP) {
            RefuseLog(function, path, "it is a symbolic link", static_cast<unsigned>(expectedOwner));
            errno = EPERM;
        }
        return -1;
    }
    if (!CheckOpenedFifo(fd, path, expectedOwner, function)) {
        close(fd);
        errno = EPERM;
        return -1;
    }
    return fd;
}

// ---------------------------------------------------------------- ReadPipe

ReadPipe::ReadPipe() = default;

ReadPipe::~ReadPipe() { Close(); }

bool ReadPipe::Connect(const std::string& name, uid_t expectedOwner)
{
    const std::string path = FifoPath(name);
    CLOG(kLevelInfo, "Trying to connect read pipe \"%s\".", "Connect", path.c_str());
    std::shared_ptr<SelectBreaker> breaker(SelectBreaker::Create());
    if (!breaker) {
        CLOG(kLevelError, "Error initializing select breaker for pipe \"%s\"", "Connect", path.c_str());
        return false;
    }
    std::lock_guard io(m_ioMutex);
    {
        std::lock_guard state(m_stateMutex);
        m_breaker = std::move(breaker);
        m_path = path;
    }
    const int old = m_fd.exchange(-1);
    if (old >= 0) {
        close(old);
    }
    const int fd = OpenOwnedFifo(path, O_RDONLY | O_NONBLOCK, expectedOwner, "Connect");
    if (fd < 0) {
        CLOG(kLevelError, "Error connecting to pipe \"%s\".", "Connect", path.c_str());
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    {
        std::lock_guard state(m_stateMutex);
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    m_fd.store(fd);
    CLOG(kLevelInfo, "Pipe \"%s\" connected.", "Connect", path.c_str());
    return true;
}

std::vector<uint8_t> ReadPipe::Read(size_t n)
{
    std::vector<uint8_t> buffer(n);
    if (!ReadInto(buffer.data(), n)) {
        return {};
    }
    return buffer;
}

bool ReadPipe::ReadInto(uint8_t* buffer, size_t n)
{
    std::lock_guard io(m_ioMutex);
    std::shared_ptr<SelectBreaker> breaker;
    {
        std::lock_guard state(m_stateMutex);
        breaker = m_breaker;
    }
    const int fd = m_fd.load();
    if (fd < 0 || !breaker) {
        return false;
    }
    size_t done = 0;
    while (done < n) {
        if (!breaker->Wait(fd)) {
            return false;
        }
        const ssize_t got = read(fd, buffer + done, n - done);
        if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (got < 1) {
            return false;
        }
        done += static_cast<size_t>(got);
    }
    return true;
}

void ReadPipe::Close()
{
    {
        std::lock_guard state(m_stateMutex);
        if (m_breaker) {
            m_breaker->Wake();
        }
    }
    // The reader leaves its wait before the descriptor goes, so it can never
    // read from a number that the process has given to another file.
    std::lock_guard io(m_ioMutex);
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

void ReadPipe::UnlinkIfOurs()
{
    std::lock_guard state(m_stateMutex);
    if (!m_path.empty() && SameObject(m_path, m_dev, m_ino)) {
        unlink(m_path.c_str());
    }
    m_ino = 0;
}

// --------------------------------------------------------------- WritePipe

WritePipe::WritePipe() = default;

WritePipe::~WritePipe()
{
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

std::shared_ptr<SelectBreaker> WritePipe::CurrentBreaker()
{
    std::lock_guard state(m_stateMutex);
    return m_breaker;
}

bool WritePipe::Connect(const std::string& name, uid_t expectedOwner, const KeepWaiting& keepWaiting)
{
    const std::string path = FifoPath(name);
    const uint64_t generation = m_generation.load();
    m_connecting.store(true);
    struct ConnectingFlag {
        std::atomic<bool>& flag;
        ~ConnectingFlag() { flag.store(false); }
    } connecting{m_connecting};

    std::shared_ptr<SelectBreaker> breaker(SelectBreaker::Create());
    if (!breaker) {
        CLOG(kLevelError, "Error initializing select breaker for pipe \"%s\"", "Connect", path.c_str());
        return false;
    }
    {
        std::lock_guard state(m_stateMutex);
        m_breaker = std::move(breaker);
        m_path = path;
    }
    const int old = m_fd.exchange(-1);
    if (old >= 0) {
        close(old);
    }
    CLOG(kLevelInfo, "Trying to connect write pipe \"%s\".", "Connect", path.c_str());
    int fd = -1;
    if (m_generation.load() == generation && !keepWaiting) {
        // Waits until the peer opens the FIFO for reading, or Interrupt
        // opens it for a moment.
        fd = OpenOwnedFifo(path, O_WRONLY, expectedOwner, "Connect");
    }
    // Without a reader a non-blocking open fails with ENXIO: try again
    // until the reader comes or the caller gives up.
    while (keepWaiting && m_generation.load() == generation) {
        fd = OpenOwnedFifo(path, O_WRONLY | O_NONBLOCK, expectedOwner, "Connect");
        if (fd >= 0 || errno != ENXIO) {
            break;
        }
        if (!keepWaiting()) {
            CLOG(kLevelInfo, "Gave up waiting for a reader of pipe \"%s\".", "Connect", path.c_str());
            return false;
        }
        std::this_thread::sleep_for(kOpenRetryPause);
    }
    if (m_generation.load() != generation) {
        if (fd >= 0) {
            close(fd);
        }
        CLOG(kLevelInfo, "Connection process to pipe \"%s\" interrupted.", "Connect", path.c_str());
        return false;
    }
    if (fd < 0) {
        CLOG(kLevelError, "Error connecting to pipe \"%s\".", "Connect", path.c_str());
        return false;
    }
    // A larger FIFO buffer lets a big message move with fewer wake-ups;
    // where the system refuses, the default buffer still works.
    (void)fcntl(fd, F_SETPIPE_SZ, static_cast<int>(kFifoBufferSize));
    // Writes wait in poll, where Interrupt can reach them.
    const int fl = fcntl(fd, F_GETFL);
    if (fl < 0 || fcntl(fd, F_SETFL, fl | O_NONBLOCK) < 0) {
        close(fd);
        CLOG(kLevelError, "Error connecting to pipe \"%s\".", "Connect", path.c_str());
        return false;
    }
    struct stat st {};
    fstat(fd, &st);
    {
        std::lock_guard state(m_stateMutex);
        m_dev = st.st_dev;
        m_ino = st.st_ino;
    }
    m_fd.store(fd);
    CLOG(kLevelInfo, "Pipe \"%s\" connected.", "Connect", path.c_str());
    return true;
}

bool WritePipe::Write(const uint8_t* data, size_t n, const Deadline* deadline)
{
    if (n == 0) {
        return true;
    }
    iovec iov{const_cast<uint8_t*>(data), n};
    return WriteV(&iov, 1, deadline);
}

bool WritePipe::WriteV(iovec* iov, int count, const Deadline* deadline)
{
    const int fd = m_fd.load();
    const auto breaker = CurrentBreaker();
    if (fd < 0 || !breaker) {
        return false;
    }
    while (count > 0) {
        if (iov->iov_len == 0) {
            ++iov;
            --count;
            continue;
        }
        const ssize_t put = writev(fd, iov, count);
        if (put < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EAGAIN) {
                if (deadline == nullptr) {
                    if (!breaker->WaitWritable(fd)) {
                        return false;
                    }
                    continue;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline -
                                                                              std::chrono::steady_clock::now());
                if (left.count() <= 0 || !breaker->WaitWritable(fd, static_cast<int>(left.count()))) {
                    if (left.count() <= 0 || !breaker->IsWoken()) {
                        std::string path;
                        {
                            std::lock_guard state(m_stateMutex);
                            path = m_path;
                        }
                        CLOG(kLevelError, "Peer of pipe \"%s\" took no data in time.", "Send", path.c_str());
                    }
                    return false;
                }
                continue;
            }
            return false;
        }
        if (put == 0) {
            return false;
        }
        size_t left = static_cast<size_t>(put);
        while (count > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --count;
        }
        if (count > 0) {
            iov->iov_base = static_cast<uint8_t*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

bool WritePipe::TryWriteAtomic(const uint8_t* data, size_t n)
{
    const int fd = m_fd.load();
    if (fd < 0) {
        return false;
    }
    ssize_t put;
    while ((put = write(fd, data, n)) < 0 && errno == EINTR) {
    }
    return put == static_cast<ssize_t>(n);
}

void WritePipe::Interrupt()
{
    m_generation.fetch_add(1);
    std::string path;
    {
        std::lock_guard state(m_stateMutex);
        if (m_breaker) {
            m_breaker->Wake();
        }
        path = m_path;
    }
    // A reader that exists for a moment lets a blocked open(O_WRONLY)
    // return; repeat it while a Connect may still be on its way into open.
    const auto deadline = std::chrono::steady_clock::now() + kInterruptGrace;
    while (m_connecting.load() && std::chrono::steady_clock::now() < deadline) {
        if (!path.empty()) {
            const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                close(fd);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard state(m_stateMutex);
        path = m_path;
    }
    if (m_connecting.load()) {
        CLOG(kLevelWarning, "Connection process to pipe \"%s\" did not stop.", "Disconnect", path.c_str());
    }
}

void WritePipe::Close()
{
    const int fd = m_fd.exchange(-1);
    if (fd >= 0) {
        close(fd);
    }
}

void WritePipe::UnlinkIfOurs()
{
    std::lock_guard state(m_stateMutex);
    if (!m_path.empty() && SameObject(m_path, m_dev, m_ino)) {
        unlink(m_path.c_str());
    }
    m_ino = 0;
}

// ------------------------------------------------------------ PipeEndpoint

PipeEndpoint::PipeEndpoint(PipeRole role) : m_role(role), m_keys(role) {}

PipeEndpoint::~PipeEndpoint()
{
    m_writePipe.Close();
    m_readPipe.Close();
}

bool PipeEndpoint::ConnectEnds(const std::string& channel, uid_t serverOwner, const KeepWaiting& keepWaiting)
{
    const bool client = m_role == PipeRole::Client;
    {
        // A write descriptor of an earlier connection goes under the send
        // lock, so that no Send is using it at that moment.
        std::lock_guard lock(m_sendMutex);
        m_writePipe.Close();
    }
    if (!m_readPipe.Connect(channel + (client ? "2" : "1"), serverOwner)) {
        return false;
    }
    {
        std::lock_guard lock(m_sendMutex);
        m_frameBroken = false;
    }
    return m_writePipe.Connect(channel + (client ? "1" : "2"), serverOwner, keepWaiting);
}

std::vector<uint8_t> PipeEndpoint::Receive()
{
    uint32_t length = 0;
    if (!m_readPipe.ReadInto(reinterpret_cast<uint8_t*>(&length), sizeof(length)) || length == 0) {
        CLOG(kLevelWarning, "Packet size of 0 bytes came in - endpoint is probably dead.", "Receive");
        return {};
    }
    if (length > kMaxPipeMessageSize) {
        CLOG(kLevelError, "Wrong packet size (too big - 0x%08X) came in.", "Receive", length);
        return {};
    }
    std::vector<uint8_t> payload(length);
    PipeTagger tagger(m_keys.PeerKey());
    for (size_t done = 0; done < length;) {
        const size_t piece = std::min(kTagSegment, length - done);
        if (!m_readPipe.ReadInto(payload.data() + done, piece)) {
            return {};
        }
        tagger.Update(payload.data() + done, piece);
        done += piece;
    }
    PipeTag received{};
    PipeTag expected{};
    if (!m_readPipe.ReadInto(received.data(), received.size()) || !tagger.Final(expected) ||
        CRYPTO_memcmp(received.data(), expected.data(), expected.size()) != 0) {
        return {};
    }
    return payload;
}

bool PipeEndpoint::Send(const uint8_t* data, size_t size)
{
    if (data == nullptr || size == 0 || size > kMaxPipeMessageSize) {
        // A zero length would tell the peer that we are gone; a larger one
        // it would refuse.
        CLOG(kLevelError, "Refusing to send a message of %zu bytes.", "Send", size);
        return false;
    }
    uint32_t length = static_cast<uint32_t>(size);
    PipeTagger tagger(m_keys.OwnKey());
    std::lock_guard lock(m_sendMutex);
    if (m_frameBroken) {
        return false;
    }
    const int64_t timeoutMs = m_sendTimeoutMs.load();
    const WritePipe::Deadline deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    const WritePipe::Deadline* bound = timeoutMs > 0 ? &deadline : nullptr;
    bool ok = true;
    bool first = true;
    for (size_t done = 0; ok && done < size;) {
        const size_t piece = std::min(kTagSegment, size - done);
        ok = tagger.Update(data + done, piece);
        iovec iov[2] = {{&length, sizeof(length)}, {const_cast<uint8_t*>(data + done), piece}};
        ok = ok && (first ? m_writePipe.WriteV(iov, 2, bound) : m_writePipe.WriteV(iov + 1, 1, bound));
        first = false;
        done += piece;
    }
    PipeTag tag{};
    ok = ok && tagger.Final(tag) && m_writePipe.Write(tag.data(), tag.size(), bound);
    if (!ok) {
        m_frameBroken = true;
    }
    return ok;
}

void PipeEndpoint::Disconnect()
{
    // Release a blocked Connect or Send first, so that the lock below is
    // never held for long.
    m_writePipe.Interrupt();
    // The read end goes before the peer learns of the end: a peer that
    // connects again at once must wait for the next reader rather than open
    // its write end against this one, which would keep the FIFO, and the
    // peer's own end-of-channel word in it, for that next reader to take.
    m_readPipe.Close();
    {
        std::lock_guard lock(m_sendMutex);
        if (!m_frameBroken) {
            const uint32_t endOfChannel = 0;
            m_writePipe.TryWriteAtomic(reinterpret_cast<const uint8_t*>(&endOfChannel), sizeof(endOfChannel));
        }
        m_frameBroken = true;
        m_writePipe.Close();
    }
}

void PipeEndpoint::CloseQuietly()
{
    m_writePipe.Interrupt();
    {
        std::lock_guard lock(m_sendMutex);
        m_frameBroken = true;
        m_writePipe.Close();
    }
    m_readPipe.Close();
}

}  // namespace Ipc
