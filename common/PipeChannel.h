#pragma once
// Internals shared by Ipc::PipeClient and Ipc::PipeServer: the FIFO ends,
// the tag keys and the tag of a message.
//
// A channel named N is two FIFOs: kPipePathPrefix + N + "1" carries client
// to server, kPipePathPrefix + N + "2" server to client. Each message is a
// u32 length in host order, the payload and a 32-byte tag.

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>

class SelectBreaker;
struct iovec;

namespace Ipc {

inline constexpr char kPipePathPrefix[] = "/tmp/vlm_ipc_pipe_";
// The largest payload a receiver accepts; 0 announces a disconnect.
inline constexpr uint32_t kMaxPipeMessageSize = 8388608;
inline constexpr size_t kPipeTagSize = 32;
inline constexpr size_t kPipeKeySize = 32;

using PipeKey = std::array<uint8_t, kPipeKeySize>;
using PipeTag = std::array<uint8_t, kPipeTagSize>;

enum class PipeRole { Client = 0, Server = 1 };

// Asked between attempts of a waiting open; false gives the open up.
using KeepWaiting = std::function<bool()>;

// The built-in key of each role, from the build settings.
const PipeKey& ClientTagKey();
const PipeKey& ServerTagKey();

// An endpoint tags with its own key and checks with its peer's.
class PipeKeyState {
public:
    explicit PipeKeyState(PipeRole role);
    ~PipeKeyState();
    PipeKeyState(const PipeKeyState&) = delete;
    PipeKeyState& operator=(const PipeKeyState&) = delete;

    const PipeKey& OwnKey() const { return m_ownKey; }
    const PipeKey& PeerKey() const { return m_peerKey; }

private:
    PipeKey m_ownKey;
    PipeKey m_peerKey;
};

// SHA-256(K ^ 0x5C || SHA-256(K ^ 0x36 || payload)) with the 32-byte key
// used as it is (not padded to the hash block), fed in pieces so that a
// large message is hashed while it moves through the FIFO.
class PipeTagger {
public:
    explicit PipeTagger(const PipeKey& key);
    ~PipeTagger();
    PipeTagger(const PipeTagger&) = delete;
    PipeTagger& operator=(const PipeTagger&) = delete;

    bool Update(const uint8_t* data, size_t size);
    bool Final(PipeTag& tag);

private:
    std::array<uint8_t, kPipeKeySize> m_outerPad;
    EVP_MD_CTX* m_ctx;
    bool m_ok;
};

// One-shot form of PipeTagger; false when the digest fails.
bool ComputePipeTag(const PipeKey& key, const uint8_t* data, size_t size, PipeTag& tag);

// Makes the FIFO mode 0600 when it does not exist; created tells whether
// this call made it. An existing one is left to the caller's checks.
bool CreatePipe(const std::string& path, bool& created);
bool CreatePipe(const std::string& path);

// Opens path, which must be a FIFO owned by expectedOwner, with O_NOFOLLOW;
// anything else is refused with a log line. A FIFO this call creates is
// handed to expectedOwner when that is another user. Returns the
// descriptor, or -1 with errno set (EPERM for a refused path).
int OpenOwnedFifo(const std::string& path, int flags, uid_t expectedOwner, const char* function);
// What decides after the open, on the descriptor itself (the look at the
// path before it only spares a wait on a planted object): a FIFO owned by
// expectedOwner, its mode narrowed to 0600 when it is this process's user's.
// False, logged, otherwise; the caller closes fd.
bool CheckOpenedFifo(int fd, const std::string& path, uid_t expectedOwner, const char* function);

// The end an endpoint reads from.
class ReadPipe {
public:
    ReadPipe();
    ~ReadPipe();
    ReadPipe(const ReadPipe&) = delete;
    ReadPipe& operator=(const ReadPipe&) = delete;

    // name is the channel name with its direction digit. Never blocks.
    bool Connect(const std::string& name, uid_t expectedOwner);
    // Exactly n bytes, or an empty vector on end of file, failure or Close.
    std::vector<uint8_t> Read(size_t n);
    bool ReadInto(uint8_t* buffer, size_t n);
    // Safe from another thread while Read waits: wakes it, then closes.
    void Close();
    // Removes the FIFO when the path still names the one this end opened.
    void UnlinkIfOurs();

private:
    std::atomic<int> m_fd{-1};
    std::mutex m_ioMutex;     // held by the reading thread while it uses the descriptor
    std::mutex m_stateMutex;  // guards the breaker, the path and the identity
    std::shared_ptr<SelectBreaker> m_breaker;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// The end an endpoint writes to. Write and Close run under the endpoint's
// send mutex; Interrupt may run on any thread at any time.
class WritePipe {
public:
    WritePipe();
    ~WritePipe();
    WritePipe(const WritePipe&) = delete;
    WritePipe& operator=(const WritePipe&) = delete;

    // Blocks until a reader opens the FIFO or Interrupt is called. With
    // keepWaiting the open never blocks: it is retried while keepWaiting
    // answers true, so a peer that never comes cannot hold the caller.
    bool Connect(const std::string& name, uid_t expectedOwner, const KeepWaiting& keepWaiting = {});
    // A deadline, when given, bounds the wait for room in the FIFO.
    using Deadline = std::chrono::steady_clock::time_point;
    bool Write(const uint8_t* data, size_t n, const Deadline* deadline = nullptr);
    bool WriteV(iovec* iov, int count, const Deadline* deadline = nullptr);
    // Writes n bytes only if they all fit at once, without waiting.
    bool TryWriteAtomic(const uint8_t* data, size_t n);
    // Ends a blocked Connect and every present or later Write until the
    // next Connect.
    void Interrupt();
    void Close();
    bool IsOpen() const { return m_fd.load() >= 0; }
    void UnlinkIfOurs();

private:
    std::shared_ptr<SelectBreaker> CurrentBreaker();

    std::atomic<int> m_fd{-1};
    std::atomic<uint64_t> m_generation{0};
    std::atomic<bool> m_connecting{false};
    std::mutex m_stateMutex;
    std::shared_ptr<SelectBreaker> m_breaker;
    std::string m_path;
    dev_t m_dev = 0;
    ino_t m_ino = 0;
};

// What PipeClient and PipeServer share; they differ in the FIFO each end
// opens, the key role and whose FIFOs they are.
class PipeEndpoint {
public:
    PipeEndpoint(const PipeEndpoint&) = delete;
    PipeEndpoint& operator=(const PipeEndpoint&) = delete;

    // The payload of the next message; empty when the channel ended or
    // failed in any way, including a message whose tag does not verify.
    std::vector<uint8_t> Receive();
    // Sends one message of 1 to kMaxPipeMessageSize bytes. With a send
    // time-out set, a peer that does not read for that long fails the send
    // (the stream is then no longer framed: the caller connects again).
    bool Send(const uint8_t* data, size_t size);
    // 0 (the default) waits for as long as the peer takes.
    void SetSendTimeout(std::chrono::milliseconds timeout) { m_sendTimeoutMs.store(timeout.count()); }
    bool Send(const std::vector<uint8_t>& data) { return Send(data.data(), data.size()); }
    // Announces the end to the peer and closes both ends; safe from another
    // thread while Connect, Receive or Send are blocked.
    void Disconnect();
    // Closes both ends without the announcement: for a peer that has ended
    // the channel itself, which may already serve a new connection on the
    // same FIFOs.
    void CloseQuietly();

protected:
    explicit PipeEndpoint(PipeRole role);
    ~PipeEndpoint();
    bool ConnectEnds(const std::string& channel, uid_t serverOwner, const KeepWaiting& keepWaiting = {});

    ReadPipe m_readPipe;
    WritePipe m_writePipe;

private:
    PipeRole m_role;
    PipeKeyState m_keys;
    std::mutex m_sendMutex;
    bool m_frameBroken = false;  // a Send stopped halfway: the stream is no longer framed
    std::atomic<int64_t> m_sendTimeoutMs{0};
};

}  // namespace Ipc
