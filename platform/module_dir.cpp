#include "module_dir.h"

#include <dlfcn.h>

namespace {

// Any address inside this library will do for dladdr to name the file it came from.
char cModuleAnchor;

std::string FindModuleDirectory() {
    Dl_info info{};
    if (dladdr(&cModuleAnchor, &info) == 0 || info.dli_fname == nullptr) return std::string();
    std::string strPath(info.dli_fname);
    const std::string::size_type nSlash = strPath.find_last_of('/');
    if (nSlash == std::string::npos) return std::string();
    return strPath.substr(0, nSlash);
}

}  // namespace

const std::string& ModuleDirectory() {
    static const std::string strDirectory = FindModuleDirectory();
    return strDirectory;
}
