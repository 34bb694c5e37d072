#include "module_dir.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>

namespace {

std::string FindModuleDirectory();

// An address in this library's code, which is always mapped from its file.
uintptr_t AnchorAddress() { return reinterpret_cast<uintptr_t>(&FindModuleDirectory); }

// The kernel's absolute path of the file mapped at the anchor. dladdr gives the name the
// library was loaded by, which may be relative to a current directory since changed.
std::string PathFromMaps() {
    std::ifstream maps("/proc/self/maps");
    std::string strLine;
    while (std::getline(maps, strLine)) {
        uintptr_t nStart = 0;
        uintptr_t nEnd = 0;
        if (std::sscanf(strLine.c_str(), "%" SCNxPTR "-%" SCNxPTR, &nStart, &nEnd) != 2) continue;
        if (AnchorAddress() < nStart || AnchorAddress() >= nEnd) continue;
        const std::string::size_type nSlash = strLine.find('/');
        if (nSlash == std::string::npos) return std::string();
        std::string strPath = strLine.substr(nSlash);
        const std::string strDeleted = " (deleted)";
        if (strPath.size() > strDeleted.size() &&
            strPath.compare(strPath.size() - strDeleted.size(), strDeleted.size(), strDeleted) == 0)
            strPath.resize(strPath.size() - strDeleted.size());
        return strPath;
    }
    return std::string();
}

std::string PathFromDladdr() {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(AnchorAddress()), &info) == 0 || info.dli_fname == nullptr)
        return std::string();
    char szResolved[PATH_MAX] = {};
    return ::realpath(info.dli_fname, szResolved) != nullptr ? std::string(szResolved) : std::string(info.dli_fname);
}

std::string FindModuleDirectory() {
    std::string strPath = PathFromMaps();
    if (strPath.empty()) strPath = PathFromDladdr();
    const std::string::size_type nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) return std::string();
    return strPath.substr(0, nSlash);
}

}  // namespace

const std::string& ModuleDirectory() {
    static const std::string strDirectory = FindModuleDirectory();
    return strDirectory;
}
