#include "daemon/FairAdmission.h"

std::optional<size_t> FairAdmission::PickLeastAdvanced(std::span<const Candidate> candidates) {
    std::optional<size_t> best;
    for (size_t i = 0; i < candidates.size(); ++i) {
        const Candidate& c = candidates[i];
        if (!best) {
            best = i;
            continue;
        }
        const Candidate& b = candidates[*best];
        if (c.progress < b.progress || (c.progress == b.progress && c.since < b.since)) {
            best = i;
        }
    }
    return best;
}

bool FairAdmission::NoteEviction(Clock::time_point now) {
    const bool newBurst = !m_inBurst || now - m_lastEviction >= kBurstQuiet;
    const bool due = newBurst || now - m_lastLine >= kBurstLogInterval;
    m_inBurst = true;
    m_lastEviction = now;
    if (due) {
        m_evictionsBefore = m_sinceLine;
        m_sinceLine = 1;
        m_lastLine = now;
        return true;
    }
    ++m_sinceLine;
    return false;
}
