#pragma once
// Who makes room when the connections waiting for authentication fill
// their cap. Closing the newcomer would let anyone who opens connections
// faster than the handshake deadline ends them keep every technician out;
// closing the least advanced waiting connection instead (fewest handshake
// steps passed, then the oldest) means a viewer that talks at once and
// answers promptly is never the one closed while silent or stalled
// connections hold places.
//
// The choice itself is pure; the object only remembers the eviction bursts,
// so that a flood costs the log one line per burst, not one per eviction.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

class FairAdmission {
public:
    using Clock = std::chrono::steady_clock;

    // How far a waiting connection has come. A listening port that nobody
    // has connected to yet, and a connection that has sent nothing, are at
    // kNothingReceived; bytes that passed no step are kBytesReceived; each
    // handshake packet accepted raises it to kBytesReceived + its place in
    // the handshake (Hello 1, AuthStage1 2, ...).
    static constexpr int kNothingReceived = 0;
    static constexpr int kBytesReceived = 1;

    struct Candidate {
        int progress = kNothingReceived;
        // When the connection came (a direct port: when it was opened).
        Clock::time_point since{};
    };

    // Evictions closer together than this belong to one burst.
    static constexpr std::chrono::seconds kBurstQuiet{10};
    // A burst that goes on longer than this is logged again, with its count.
    static constexpr std::chrono::seconds kBurstLogInterval{60};

    // Index of the candidate to close: the lowest progress, among those the
    // earliest `since` (the first listed on a tie). None when `candidates`
    // is empty.
    static std::optional<size_t> PickLeastAdvanced(std::span<const Candidate> candidates);

    // Counts an eviction at `now`. True when it begins a new burst (or a
    // long burst is due to be logged again): the caller then writes its one
    // line, with EvictionsBefore() as the count since the last such line.
    bool NoteEviction(Clock::time_point now);
    // Evictions counted since the last line, not counting the one that
    // NoteEviction just reported as due.
    uint64_t EvictionsBefore() const { return m_evictionsBefore; }

private:
    bool m_inBurst = false;
    Clock::time_point m_lastEviction{};
    Clock::time_point m_lastLine{};
    uint64_t m_sinceLine = 0;
    uint64_t m_evictionsBefore = 0;
};
