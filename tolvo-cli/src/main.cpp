/*
 * Passes the process's arguments to `frame::entry` and exits with its result.
 */
#include "frame/entry.hpp"

int main(int argc, char** argv) { return tolvo::frame::entry(argc, argv); }
