/*
 * Probes candidate paths in order and returns the first that names a regular file and opens for
 * reading; the probe's stream is closed again at once.
 */
#include "ravetta_config.h"

#include <sys/stat.h>

#include <fstream>

namespace {

#if defined(_WIN32)
constexpr const char* kDirectoryMarks = "/\\:";
constexpr char kSeparator = '\\';
#else
constexpr const char* kDirectoryMarks = "/";
constexpr char kSeparator = '/';
#endif

bool IsReadableFile(const std::string& strPath) {
    struct stat st {};
    // The type is checked before opening, because on Linux a directory can open as a stream too.
    if (::stat(strPath.c_str(), &st) != 0 || (st.st_mode & S_IFMT) != S_IFREG) return false;
    return std::ifstream(strPath, std::ios::binary).is_open();
}

}  // namespace

std::string FindRavettaConfigFile(const std::string& strName, const std::string& strModuleDir) {
    if (strName.empty()) return std::string();
    // A name with a directory part gets one try and never falls back to strModuleDir.
    if (strName.find_first_of(kDirectoryMarks) != std::string::npos)
        return IsReadableFile(strName) ? strName : std::string();
    if (IsReadableFile(strName)) return strName;
    if (!strModuleDir.empty()) {
        const std::string strBeside = strModuleDir + kSeparator + strName;
        if (IsReadableFile(strBeside)) return strBeside;
    }
    return std::string();
}
