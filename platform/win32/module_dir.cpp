#include "module_dir.h"

#include <windows.h>

#include <cstring>

namespace {

// The path buffer and its limit: the last byte always stays NUL.
constexpr DWORD kPathBufferSize = 512;
constexpr DWORD kPathLimit = kPathBufferSize - 1;

std::string FindModuleDirectory() {
    // The module that holds this function: Quorvane.dll, or the program it is linked into.
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&FindModuleDirectory), &hModule))
        return std::string();
    char szPath[kPathBufferSize];
    std::memset(szPath, 0, sizeof(szPath));
    const DWORD nLen = GetModuleFileNameA(hModule, szPath, kPathLimit);
    // A path that fills the limit was cut short; a directory taken from it would be wrong.
    if (nLen == 0 || nLen >= kPathLimit) return std::string();
    const std::string strPath(szPath, nLen);
    const std::string::size_type nSeparator = strPath.find_last_of("\\/");
    if (nSeparator == std::string::npos) return std::string();
    return strPath.substr(0, nSeparator);
}

}  // namespace

const std::string& ModuleDirectory() {
    static const std::string strDirectory = FindModuleDirectory();
    return strDirectory;
}
