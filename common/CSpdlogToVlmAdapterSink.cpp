#include "common/CSpdlogToVlmAdapterSink.h"

#include <spdlog/spdlog.h>

#include <memory>

#include "common/CLogger.h"

namespace {
constexpr int kMaxLevel = 5;
constexpr int kFallbackLevel = 2;
}  // namespace

int SpdlogLevelToVlm(int level) { return level > kMaxLevel ? kFallbackLevel : level; }

void CSpdlogToVlmAdapterSink::sink_it_(const spdlog::details::log_msg& msg) {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    // The pattern "%v" yields the message and spdlog's end of line; drop the latter.
    size_t size = formatted.size();
    if (size > 0) --size;
    std::string text(formatted.data(), size);
    CLogger::Instance().Log(SpdlogLevelToVlm(static_cast<int>(msg.level)), "%s", msg.source.funcname, text.c_str());
}

void CSpdlogToVlmAdapterSink::flush_() {}

void SetSpdlogLevel(int level) {
    spdlog::set_level(static_cast<spdlog::level::level_enum>(SpdlogLevelToVlm(level)));
}

void InitSpdlogBridge(int level) {
    // One "root" logger for the whole process, never destroyed: threads that
    // still log while static objects are torn down at exit keep a live target.
    static auto* const root = [] {
        auto sink = std::make_shared<CSpdlogToVlmAdapterSink>();
        sink->set_pattern("%v");
        return new std::shared_ptr<spdlog::logger>(std::make_shared<spdlog::logger>("root", sink));
    }();
    (*root)->set_level(static_cast<spdlog::level::level_enum>(SpdlogLevelToVlm(level)));
    spdlog::set_default_logger(*root);
}
