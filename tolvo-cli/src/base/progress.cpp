#include "base/progress.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace tolvo::progress {

Delayed::Delayed(std::chrono::milliseconds delay, std::function<void()> notice)
    : thread_([delay, notice = std::move(notice)](const std::stop_token& stop) {
          std::mutex m;
          std::condition_variable_any cv;
          std::unique_lock lock(m);
          // Ends early, without the notice, once the step is done (a stop is requested).
          if (!cv.wait_for(lock, stop, delay, [] { return false; }) && !stop.stop_requested()) notice();
      }) {}

}  // namespace tolvo::progress
