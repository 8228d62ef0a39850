#include "daemon/LogBudget.h"

bool LogBudget::Allow(Clock::time_point now) {
    if (!m_anyEvent || now - m_secondStart >= std::chrono::seconds(1)) {
        m_anyEvent = true;
        m_secondStart = now;
        m_inSecond = 0;
    }
    if (m_inSecond < m_perSecond) {
        ++m_inSecond;
        return true;
    }
    if (m_suppressed == 0) {
        m_firstSuppressed = now;
    }
    ++m_suppressed;
    return false;
}

uint64_t LogBudget::TakeSummary(Clock::time_point now) {
    if (m_suppressed == 0 || now - m_firstSuppressed < m_summaryInterval) {
        return 0;
    }
    const uint64_t n = m_suppressed;
    m_suppressed = 0;
    return n;
}

std::optional<LogBudget::Clock::time_point> LogBudget::SummaryDue() const {
    if (m_suppressed == 0) {
        return std::nullopt;
    }
    return m_firstSuppressed + m_summaryInterval;
}
