#pragma once
// Run ids: the names of run directories and the key of every run record.
#include <string>

namespace tolvo::run {

/// A new run id: exactly 16 lower-case hexadecimal digits, distinct within the process and
/// unlikely to repeat across processes (time, process id and a counter mixed).
std::string new_run_id();

}  // namespace tolvo::run
