/*
 * Adds a sink of its own to a named logger for as long as the object lives, then takes it out
 * again.
 */
#include "support/logcapture.hpp"

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>

#include "base/log.hpp"

namespace tolvo::testing {

LogCapture::LogCapture(std::string_view target)
    : logger_(log::get(target)), sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    sink_->set_pattern("%l %v");
    // Read before the level is opened to trace, since the destructor restores this value.
    level_ = static_cast<int>(logger_->level());
    logger_->sinks().push_back(sink_);
    logger_->set_level(spdlog::level::trace);
}

LogCapture::~LogCapture() {
    auto& sinks = logger_->sinks();
    // The sink refers to out_, so it has to leave the logger before that stream is destroyed.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    logger_->set_level(static_cast<spdlog::level::level_enum>(level_));
}

std::string LogCapture::text() const {
    logger_->flush();
    return out_.str();
}

}  // namespace tolvo::testing
