#include "frame/entry.hpp"

int main(int argc, char** argv) { return tolvo::main::entry(argc, argv); }
