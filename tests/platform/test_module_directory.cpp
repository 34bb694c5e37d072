// The directory of the file that holds the library's code: this test program (the platform
// layer is linked into it) and a library loaded from a directory of its own, each found from
// its own module.
#include <gtest/gtest.h>

#include <string>

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "PlatformChild.h"
#include "module_dir.h"

using quorvane_test::DirectoryOf;
using quorvane_test::kPathSeparator;
using quorvane_test::OwnExecutablePath;

namespace {

using ProbeFunction = int (*)(char*, int);

// The probe library, loaded for the test's length.
class LoadedProbe {
public:
    explicit LoadedProbe(const std::string& strPath) {
#if defined(_WIN32)
        hModule = LoadLibraryA(strPath.c_str());
        if (hModule != nullptr)
            fnDirectory = reinterpret_cast<ProbeFunction>(
                reinterpret_cast<void*>(GetProcAddress(hModule, "QuorvaneProbe_ModuleDirectory")));
#else
        hModule = dlopen(strPath.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (hModule != nullptr)
            fnDirectory = reinterpret_cast<ProbeFunction>(dlsym(hModule, "QuorvaneProbe_ModuleDirectory"));
#endif
    }
    ~LoadedProbe() {
#if defined(_WIN32)
        if (hModule != nullptr) FreeLibrary(hModule);
#else
        if (hModule != nullptr) dlclose(hModule);
#endif
    }
    LoadedProbe(const LoadedProbe&) = delete;
    LoadedProbe& operator=(const LoadedProbe&) = delete;

    ProbeFunction Function() const { return fnDirectory; }

private:
#if defined(_WIN32)
    HMODULE hModule = nullptr;
#else
    void* hModule = nullptr;
#endif
    ProbeFunction fnDirectory = nullptr;
};

}  // namespace

TEST(ModuleDirectory, ProgramFindsTheDirectoryOfItsOwnFile) {
    const std::string strProgramDir = DirectoryOf(OwnExecutablePath());
    ASSERT_FALSE(strProgramDir.empty());
    EXPECT_EQ(ModuleDirectory(), strProgramDir);
    EXPECT_NE(ModuleDirectory().back(), kPathSeparator);
}

TEST(ModuleDirectory, LibraryFindsItsOwnDirectoryNotTheProgramsOne) {
    const std::string strProbeDir = DirectoryOf(OwnExecutablePath()) + kPathSeparator + QUORVANE_PROBE_DIR_NAME;
    LoadedProbe probe(strProbeDir + kPathSeparator + QUORVANE_PROBE_FILE_NAME);
    ASSERT_NE(probe.Function(), nullptr) << strProbeDir;
    char szDirectory[1024] = {};
    ASSERT_GT(probe.Function()(szDirectory, sizeof(szDirectory)), 0);
    EXPECT_EQ(std::string(szDirectory), strProbeDir);
    EXPECT_NE(std::string(szDirectory), ModuleDirectory());
}
