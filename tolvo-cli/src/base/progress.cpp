#include "base/progress.hpp"

#include <stop_token>
#include <utility>

#include "base/signals.hpp"

namespace tolvo::progress {

Delayed::Delayed(std::chrono::milliseconds delay, std::function<void()> notice)
    : thread_([delay, notice = std::move(notice)](const std::stop_token& stop) {
          // Ends early, without the notice, once the step is done (a stop is requested).
          if (signals::sleep_for(delay, stop)) notice();
      }) {}

}  // namespace tolvo::progress
