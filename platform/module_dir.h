// The directory of the library's own file, without a trailing separator (the stand-in for
// GetModuleHandleA and GetModuleFileNameA). Empty when it cannot be found.
#pragma once

#include <string>

// Computed on the first call and kept for the life of the process.
const std::string& ModuleDirectory();
