/*
 * Checks a run id's length and characters; upper-case hex digits are refused.
 */
#include "runid.hpp"

#include <algorithm>

namespace tolvo::runid {

bool is_valid(std::string_view text) noexcept {
    return text.size() == kLength && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace tolvo::runid
