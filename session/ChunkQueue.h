#pragma once
// Outgoing bytes of one viewer connection, cut into chunks of at most
// kChunkSize bytes so that the writer thread can send them in few writes.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

class ChunkQueue {
public:
    static constexpr size_t kChunkSize = 4096;
    // Producers that may wait (agent readers, shell, tunnels) hold back
    // while more than this is queued, so a viewer that stops reading cannot
    // grow the daemon without bound.
    static constexpr size_t kDefaultHighWaterBytes = 16u * 1024u * 1024u;

    explicit ChunkQueue(size_t highWaterBytes = kDefaultHighWaterBytes);
    virtual ~ChunkQueue();
    ChunkQueue(const ChunkQueue&) = delete;
    ChunkQueue& operator=(const ChunkQueue&) = delete;

    // Never waits: the session's own reader pushes its replies through here.
    virtual void Push(const uint8_t* data, size_t size);

    // Oldest chunk; blocks while the queue is empty. Empty result once per
    // Wake, and whenever the queue is stopped and drained.
    std::vector<uint8_t> Pop();

    // Makes the next (or the current) Pop return an empty vector once.
    void Wake();

    // Blocks while more than the high-water mark is queued. False when the
    // queue was stopped (the caller should drop what it meant to send).
    bool WaitForRoom();
    // As WaitForRoom, but gives up after `maxWait`: true only when there is
    // room, so that a producer can look at its own stop flag in between.
    bool WaitForRoomFor(std::chrono::milliseconds maxWait);
    // As WaitForRoomFor with a mark of the caller's own: true once at most
    // `bytes` are queued, false on time-out or stop.
    bool WaitUntilAtMost(size_t bytes, std::chrono::milliseconds maxWait);

    // Releases every producer waiting for room and every Pop on an empty
    // queue, now and later.
    void Stop();
    bool IsStopped() const;

    size_t QueuedBytes() const;
    size_t ChunkCount() const;
    // Bytes pushed since construction; with the writer's own count it tells
    // when everything queued up to some moment has gone out.
    uint64_t PushedBytesTotal() const;
    // Bytes the writer has taken since construction: every byte pushed
    // before position PoppedBytesTotal() has left the queue.
    uint64_t PoppedBytesTotal() const;

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_cond;
    std::deque<std::vector<uint8_t>> m_chunks;
    bool m_wake = false;
    bool m_stopped = false;
    size_t m_queuedBytes = 0;
    uint64_t m_pushedTotal = 0;
    uint64_t m_poppedTotal = 0;
    const size_t m_highWaterBytes;
};
