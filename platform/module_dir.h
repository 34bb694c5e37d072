// The directory of the library's own file, without a trailing separator: on Windows from
// GetModuleHandleExA with the address of one of its functions and GetModuleFileNameA (a path
// that does not fit the 512-byte buffer counts as not found); on Linux from the file mapped at
// that address. Empty when it cannot be found.
#pragma once

#include <string>

// Computed on the first call and kept for the life of the process.
const std::string& ModuleDirectory();
