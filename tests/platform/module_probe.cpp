// A small library that holds its own copy of the module directory lookup, loaded by the
// tests from a directory of its own.
#include <cstring>

#include "module_dir.h"

#if defined(_WIN32)
#define QUORVANE_PROBE_API extern "C" __declspec(dllexport)
#else
#define QUORVANE_PROBE_API extern "C" __attribute__((visibility("default")))
#endif

// Copies the library's directory with its NUL into szOut; returns its length, or -1 when it
// does not fit.
QUORVANE_PROBE_API int QuorvaneProbe_ModuleDirectory(char* szOut, int nSize) {
    const std::string& strDirectory = ModuleDirectory();
    if (szOut == nullptr || nSize <= 0 || strDirectory.size() >= static_cast<size_t>(nSize)) return -1;
    std::memcpy(szOut, strDirectory.c_str(), strDirectory.size() + 1);
    return static_cast<int>(strDirectory.size());
}
