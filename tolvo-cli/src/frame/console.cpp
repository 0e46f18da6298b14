#include "frame/console.hpp"

#include <ostream>

namespace tolvo::frame {

void Console::line(std::string_view text) const { out << text << '\n' << std::flush; }

}  // namespace tolvo::frame
