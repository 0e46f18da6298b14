/*
 * Sends a command's text to its output stream and flushes after each call; show() filters the text
 * only for a terminal.
 */
#include "frame/console.hpp"

#include <ostream>
#include <string>

#include "records/transcript.hpp"

namespace tolvo::frame {

void Console::line(std::string_view text) const { out << text << '\n' << std::flush; }

void Console::show(std::string_view text) const {
    if (out_is_terminal) {
        out << transcript::terminal_safe(text);
    } else {
        out << text;
    }
    out << std::flush;
}

}  // namespace tolvo::frame
