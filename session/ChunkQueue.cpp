#include "session/ChunkQueue.h"

#include <algorithm>

ChunkQueue::ChunkQueue(size_t highWaterBytes) : m_highWaterBytes(highWaterBytes) {}

ChunkQueue::~ChunkQueue() = default;

void ChunkQueue::Push(const uint8_t* data, size_t size)
{
    if (size == 0 || data == nullptr) {
        return;
    }
    {
        std::lock_guard lock(m_mutex);
        size_t offset = 0;
        if (!m_chunks.empty()) {
            auto& last = m_chunks.back();
            const size_t room = kChunkSize - std::min(kChunkSize, last.size());
            const size_t take = std::min(room, size);
            last.insert(last.end(), data, data + take);
            offset = take;
        }
        while (offset < size) {
            const size_t take = std::min(kChunkSize, size - offset);
            std::vector<uint8_t> chunk;
            chunk.reserve(kChunkSize);
            chunk.assign(data + offset, data + offset + take);
            m_chunks.push_back(std::move(chunk));
            offset += take;
        }
        m_queuedBytes += size;
        m_pushedTotal += size;
    }
    m_cond.notify_all();
}

std::vector<uint8_t> ChunkQueue::Pop()
{
    std::vector<uint8_t> chunk;
    {
        std::unique_lock lock(m_mutex);
        m_cond.wait(lock, [this] { return !m_chunks.empty() || m_wake || m_stopped; });
        if (m_wake) {
            m_wake = false;
            return chunk;
        }
        if (m_chunks.empty()) {
            return chunk;  // stopped and drained
        }
        chunk = std::move(m_chunks.front());
        m_chunks.pop_front();
        m_queuedBytes -= chunk.size();
        m_poppedTotal += chunk.size();
    }
    // Producers waiting for room may go on.
    m_cond.notify_all();
    return chunk;
}

void ChunkQueue::Wake()
{
    {
        std::lock_guard lock(m_mutex);
        m_wake = true;
    }
    m_cond.notify_all();
}

bool ChunkQueue::WaitForRoom()
{
    std::unique_lock lock(m_mutex);
    m_cond.wait(lock, [this] { return m_stopped || m_queuedBytes <= m_highWaterBytes; });
    return !m_stopped;
}

bool ChunkQueue::WaitForRoomFor(std::chrono::milliseconds maxWait)
{
    return WaitUntilAtMost(m_highWaterBytes, maxWait);
}

bool ChunkQueue::WaitUntilAtMost(size_t bytes, std::chrono::milliseconds maxWait)
{
    std::unique_lock lock(m_mutex);
    return m_cond.wait_for(lock, maxWait, [this, bytes] { return m_stopped || m_queuedBytes <= bytes; }) &&
           !m_stopped;
}

void ChunkQueue::Stop()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopped = true;
    }
    m_cond.notify_all();
}

bool ChunkQueue::IsStopped() const
{
    std::lock_guard lock(m_mutex);
    return m_stopped;
}

size_t ChunkQueue::QueuedBytes() const
{
    std::lock_guard lock(m_mutex);
    return m_queuedBytes;
}

size_t ChunkQueue::ChunkCount() const
{
    std::lock_guard lock(m_mutex);
    return m_chunks.size();
}

uint64_t ChunkQueue::PushedBytesTotal() const
{
    std::lock_guard lock(m_mutex);
    return m_pushedTotal;
}

uint64_t ChunkQueue::PoppedBytesTotal() const
{
    std::lock_guard lock(m_mutex);
    return m_poppedTotal;
}
