// Debian packages: "cpack -G DEB" makes libquorvane1 (the shared library) and libquorvane-dev
// (header, .so link, pkg-config file, CMake package). Their file lists and control fields are
// read back with dpkg-deb, and the example is built and run against the unpacked pair.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Commands.h"
#include "TestFiles.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane_test;

const char* const kVersion = "1.3.0";

std::string FirstLine(const std::string& strText) { return strText.substr(0, strText.find('\n')); }

std::string Join(const std::set<std::string>& items) {
    std::ostringstream out;
    for (const std::string& strItem : items) out << strItem << "\n";
    return out.str();
}

class DebianPackages : public ::testing::Test {
protected:
    void SetUp() override {
        const CommandResult cpack = RunCommand("cpack -G DEB --config " +
                                               Quote(std::string(QUORVANE_BINARY_DIR) + "/CPackConfig.cmake") +
                                               " -B " + Quote(strDir));
        ASSERT_EQ(cpack.nExit, 0) << cpack.strOutput;
        strArch = FirstLine(RunCommand("dpkg --print-architecture").strOutput);
        strRuntime = strDir + "/libquorvane1_" + kVersion + "_" + strArch + ".deb";
        strDev = strDir + "/libquorvane-dev_" + kVersion + "_" + strArch + ".deb";
        ASSERT_TRUE(fs::is_regular_file(strRuntime)) << cpack.strOutput;
        ASSERT_TRUE(fs::is_regular_file(strDev)) << cpack.strOutput;
        strLibDir = "usr/" + InstallLibDir();
    }

    static std::string Field(const std::string& strDeb, const std::string& strName) {
        const CommandResult field = RunCommand("dpkg-deb -f " + Quote(strDeb) + " " + strName);
        EXPECT_EQ(field.nExit, 0) << field.strOutput;
        return FirstLine(field.strOutput);
    }

    // Files and links of the package, "./" removed, a link as "path -> target"; no directories.
    static std::set<std::string> Contents(const std::string& strDeb) {
        const CommandResult list = RunCommand("dpkg-deb -c " + Quote(strDeb));
        EXPECT_EQ(list.nExit, 0) << list.strOutput;
        std::set<std::string> entries;
        std::istringstream lines(list.strOutput);
        const std::regex entry(R"(^(\S)\S+\s+\S+\s+\d+\s+\S+\s+\S+\s+\./(.*)$)");
        for (std::string strLine; std::getline(lines, strLine);) {
            std::smatch match;
            if (std::regex_match(strLine, match, entry) && match[1] != "d") entries.insert(match[2]);
        }
        return entries;
    }

    // The package that owns the file (by dpkg's own record, either side of the /usr merge).
    static std::string OwningPackage(const std::string& strPath) {
        for (const std::string& strCandidate :
             {strPath, strPath.rfind("/usr/", 0) == 0 ? strPath.substr(4) : "/usr" + strPath}) {
            const CommandResult owner = RunCommand("dpkg-query -S " + Quote(strCandidate));
            if (owner.nExit == 0) return owner.strOutput.substr(0, owner.strOutput.find_first_of(":,"));
        }
        return "(no package owns " + strPath + ")";
    }

    TempDir tempDir{"quorvane-deb"};
    const std::string strDir = tempDir.Path();
    std::string strArch, strRuntime, strDev, strLibDir;
};

TEST_F(DebianPackages, RuntimePackageHoldsTheLibraryAndDependsOnWhatItLinks) {
    EXPECT_EQ(Field(strRuntime, "Package"), "libquorvane1");
    EXPECT_EQ(Field(strRuntime, "Version"), kVersion);
    EXPECT_EQ(Field(strRuntime, "Architecture"), strArch);
    EXPECT_EQ(Field(strRuntime, "Section"), "libs");
    EXPECT_NE(Field(strRuntime, "Maintainer"), "");
    EXPECT_EQ(Contents(strRuntime), (std::set<std::string>{strLibDir + "/libquorvane.so.1 -> libquorvane.so.1.3.0",
                                                           strLibDir + "/libquorvane.so.1.3.0"}))
        << Join(Contents(strRuntime));

    // Every library the shared library needs, by the package that provides it here.
    const std::string strDepends = Field(strRuntime, "Depends");
    std::set<std::string> dependedOn;  // package names, versions and alternatives dropped
    std::istringstream depends(strDepends);
    for (std::string strItem; std::getline(depends, strItem, ',');) {
        const size_t nStart = strItem.find_first_not_of(' ');
        if (nStart == std::string::npos) continue;
        dependedOn.insert(strItem.substr(nStart, strItem.find_first_of(" |", nStart) - nStart));
    }
    const CommandResult ldd = RunCommand("ldd " + Quote(std::string(QUORVANE_BINARY_DIR) + "/libquorvane.so.1.3.0"));
    ASSERT_EQ(ldd.nExit, 0) << ldd.strOutput;
    std::istringstream lines(ldd.strOutput);
    const std::regex resolved(R"(^\s*(\S+) => (/\S+) \(0x[0-9a-f]+\)$)");
    int nNeeded = 0;
    const std::string strNeeded = RunCommand("readelf -d " + Quote(std::string(QUORVANE_BINARY_DIR) +
                                                                   "/libquorvane.so.1.3.0")).strOutput;
    for (std::string strLine; std::getline(lines, strLine);) {
        std::smatch match;
        if (!std::regex_match(strLine, match, resolved)) continue;
        if (strNeeded.find("[" + match[1].str() + "]") == std::string::npos) continue;  // only direct needs
        ++nNeeded;
        const std::string strPackage = OwningPackage(match[2]);
        EXPECT_EQ(dependedOn.count(strPackage), 1u)
            << match[1] << " comes from " << strPackage << ", Depends: " << strDepends;
    }
    EXPECT_GE(nNeeded, 5) << ldd.strOutput;  // paho, curl, log4cxx, crypto, jsoncpp, C and C++ runtimes
}

TEST_F(DebianPackages, DevPackageHoldsTheDevelopmentFilesAndDependsOnTheSameVersion) {
    EXPECT_EQ(Field(strDev, "Package"), "libquorvane-dev");
    EXPECT_EQ(Field(strDev, "Version"), kVersion);
    EXPECT_EQ(Field(strDev, "Section"), "libdevel");
    EXPECT_EQ(Field(strDev, "Depends"), std::string("libquorvane1 (= ") + kVersion + ")");

    std::set<std::string> contents = Contents(strDev);
    // The per-configuration targets file is named after the build type.
    size_t nConfigTargets = 0;
    for (auto it = contents.begin(); it != contents.end();) {
        if (std::regex_match(*it, std::regex(strLibDir + "/cmake/Quorvane/QuorvaneTargets-\\w+\\.cmake"))) {
            ++nConfigTargets;
            it = contents.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(nConfigTargets, 1u);
    EXPECT_EQ(contents, (std::set<std::string>{"usr/include/quorvane.h",
                                               strLibDir + "/libquorvane.so -> libquorvane.so.1",
                                               strLibDir + "/pkgconfig/quorvane.pc",
                                               strLibDir + "/cmake/Quorvane/QuorvaneConfig.cmake",
                                               strLibDir + "/cmake/Quorvane/QuorvaneConfigVersion.cmake",
                                               strLibDir + "/cmake/Quorvane/QuorvaneTargets.cmake"}))
        << Join(contents);
}

// Unpacked side by side, the two packages are what an application needs to build and run.
TEST_F(DebianPackages, UnpackedPairBuildsAndRunsTheExample) {
    const std::string strRoot = strDir + "/root";
    for (const std::string& strDeb : {strRuntime, strDev}) {
        const CommandResult unpack = RunCommand("dpkg-deb -x " + Quote(strDeb) + " " + Quote(strRoot));
        ASSERT_EQ(unpack.nExit, 0) << unpack.strOutput;
    }
    const std::string strLib = strRoot + "/" + strLibDir;
    const std::string strBinary =
        BuildStandaloneExample(strDir + "/listen", "", "-DCMAKE_PREFIX_PATH=" + Quote(strRoot + "/usr"));
    ExpectStandaloneExampleRuns(strBinary, strLib);

    const std::string strPkgConfig = "PKG_CONFIG_PATH=" + Quote(strLib + "/pkgconfig") + " pkg-config ";
    EXPECT_EQ(RunCommand(strPkgConfig + "--modversion quorvane").strOutput, std::string(kVersion) + "\n");
    const std::string strPcLibDir = FirstLine(RunCommand(strPkgConfig + "--variable=libdir quorvane").strOutput);
    EXPECT_TRUE(fs::exists(strPcLibDir) && fs::equivalent(strPcLibDir, strLib)) << strPcLibDir;
}

}  // namespace
