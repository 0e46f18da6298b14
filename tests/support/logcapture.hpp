#pragma once
// Catches what one logger target writes, at every level, while the capture lives.
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

namespace spdlog {
class logger;
namespace sinks {
class sink;
}
}  // namespace spdlog

namespace tolvo::testing {

class LogCapture {
public:
    /// Starts collecting the lines of `target`, its level opened to trace.
    explicit LogCapture(std::string_view target);
    /// Stops collecting and gives the logger its level back.
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// Every line so far as "{level} {message}\n" ("warning …", "debug …").
    std::string text() const;

private:
    std::ostringstream out_;
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::sink> sink_;
    int level_;
};

}  // namespace tolvo::testing
