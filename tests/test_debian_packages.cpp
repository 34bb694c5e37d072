// Debian packages: scripts/build-debs makes libquorvane1 (the shared library) and
// libquorvane-dev (header, .so link, pkg-config file, CMake package, manual pages) with
// debhelper and checks them with lintian; the ctest fixture debian.BuildPackages runs it once
// into tests/debs of the build tree. Here their control fields, control files and file lists
// are read back with dpkg-deb, and the example is built against the unpacked pair (through
// pkg-config and through CMake) and run against a local platform and broker.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "Commands.h"
#include "MosquittoBroker.h"
#include "MqttPeer.h"
#include "PlatformServer.h"
#include "TestFiles.h"
#include "TestPki.h"
#include "TestProcess.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane_test;

const char* const kVersion = "1.3.0";
const std::string kDebs = std::string(QUORVANE_BINARY_DIR) + "/tests/debs";

std::string FirstLine(const std::string& strText) { return strText.substr(0, strText.find('\n')); }

std::string Join(const std::set<std::string>& items) {
    std::ostringstream out;
    for (const std::string& strItem : items) out << strItem << "\n";
    return out.str();
}

std::set<std::string> Lines(const std::string& strText) {
    std::set<std::string> lines;
    std::istringstream in(strText);
    for (std::string strLine; std::getline(in, strLine);)
        if (!strLine.empty()) lines.insert(strLine);
    return lines;
}

class DebianPackages : public ::testing::Test {
protected:
    void SetUp() override {
        strArch = FirstLine(RunCommand("dpkg --print-architecture").strOutput);
        strMultiarch = FirstLine(RunCommand("dpkg-architecture -qDEB_HOST_MULTIARCH").strOutput);
        ASSERT_FALSE(strMultiarch.empty());
        strRuntime = kDebs + "/libquorvane1_" + kVersion + "_" + strArch + ".deb";
        strDev = kDebs + "/libquorvane-dev_" + kVersion + "_" + strArch + ".deb";
        ASSERT_TRUE(fs::is_regular_file(strRuntime)) << "run the test debian.BuildPackages first";
        ASSERT_TRUE(fs::is_regular_file(strDev));
        strLibDir = "usr/lib/" + strMultiarch;
    }

    static std::string Field(const std::string& strDeb, const std::string& strName) {
        const CommandResult field = RunCommand("dpkg-deb -f " + Quote(strDeb) + " " + strName);
        EXPECT_EQ(field.nExit, 0) << field.strOutput;
        return FirstLine(field.strOutput);
    }

    // A file of the package's control archive (symbols, shlibs, triggers...).
    static std::string ControlFile(const std::string& strDeb, const std::string& strName) {
        const CommandResult file = RunCommand("dpkg-deb -I " + Quote(strDeb) + " " + strName);
        EXPECT_EQ(file.nExit, 0) << strName << ": " << file.strOutput;
        return file.strOutput;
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

    // The functions the library of this build exports, one a line.
    static std::set<std::string> Exports() {
        const CommandResult nm = RunCommand("nm -D --defined-only " + Quote(QUORVANE_SHARED_LIBRARY));
        EXPECT_EQ(nm.nExit, 0) << nm.strOutput;
        std::set<std::string> names;
        const std::regex symbol(R"(^\S+ T (Quorvane_\w+)$)");
        std::istringstream lines(nm.strOutput);
        for (std::string strLine; std::getline(lines, strLine);) {
            std::smatch match;
            if (std::regex_match(strLine, match, symbol)) names.insert(match[1]);
        }
        return names;
    }

    TempDir tempDir{"quorvane-deb"};
    const std::string strDir = tempDir.Path();
    std::string strArch, strMultiarch, strRuntime, strDev, strLibDir;
};

TEST_F(DebianPackages, LintianFindsNoErrorAndNoWarning) {
    const std::string strReport = ReadFile(kDebs + "/lintian.txt");
    ASSERT_TRUE(fs::is_regular_file(kDebs + "/lintian.txt"));
    for (const std::string& strLine : Lines(strReport)) {
        EXPECT_NE(strLine.rfind("E: ", 0), 0u) << strLine;
        EXPECT_NE(strLine.rfind("W: ", 0), 0u) << strLine;
    }
    // Nothing but the two packages and the runtime's debug symbols was built.
    std::set<std::string> debs;
    for (const auto& entry : fs::directory_iterator(kDebs))
        if (entry.path().extension() == ".deb") debs.insert(entry.path().filename().string());
    const std::string strSuffix = std::string("_") + kVersion + "_" + strArch + ".deb";
    EXPECT_EQ(debs, (std::set<std::string>{"libquorvane1" + strSuffix, "libquorvane-dev" + strSuffix,
                                           "libquorvane1-dbgsym" + strSuffix}))
        << Join(debs);
}

TEST_F(DebianPackages, RuntimePackageHoldsTheLibraryWithItsSymbolsAndDependsOnWhatItLinks) {
    EXPECT_EQ(Field(strRuntime, "Package"), "libquorvane1");
    EXPECT_EQ(Field(strRuntime, "Version"), kVersion);
    EXPECT_EQ(Field(strRuntime, "Architecture"), strArch);
    EXPECT_EQ(Field(strRuntime, "Section"), "libs");
    EXPECT_EQ(Field(strRuntime, "Multi-Arch"), "same");
    EXPECT_EQ(Field(strRuntime, "Homepage"), "");  // there is no public home page
    const std::string strMaintainer = Field(strRuntime, "Maintainer");
    EXPECT_TRUE(std::regex_match(strMaintainer, std::regex(R"(.+ <[^@ ]+@[^@ ]+\.[a-z]+>)"))) << strMaintainer;
    EXPECT_EQ(strMaintainer.find(".invalid"), std::string::npos) << strMaintainer;
    EXPECT_EQ(Contents(strRuntime),
              (std::set<std::string>{strLibDir + "/libquorvane.so.1 -> libquorvane.so.1.3.0",
                                     strLibDir + "/libquorvane.so.1.3.0",
                                     "usr/share/doc/libquorvane1/changelog.gz",
                                     "usr/share/doc/libquorvane1/copyright",
                                     "usr/share/lintian/overrides/libquorvane1"}))
        << Join(Contents(strRuntime));

    // ldconfig runs through dpkg's trigger, not from a maintainer script.
    EXPECT_NE(ControlFile(strRuntime, "triggers").find("activate-noawait ldconfig"), std::string::npos);
    EXPECT_EQ(RunCommand("dpkg-deb -I " + Quote(strRuntime) + " postinst").nExit, 2);
    EXPECT_EQ(FirstLine(ControlFile(strRuntime, "shlibs")), "libquorvane 1 libquorvane1 (>= " + std::string(kVersion) + ")");

    // The symbols file lists exactly the functions the library exports.
    const std::string strSymbols = ControlFile(strRuntime, "symbols");
    EXPECT_EQ(FirstLine(strSymbols), "libquorvane.so.1 libquorvane1 #MINVER#");
    std::set<std::string> listed;
    const std::regex symbol(R"(^ (\w+)@Base \S+$)");
    std::istringstream lines(strSymbols);
    for (std::string strLine; std::getline(lines, strLine);) {
        std::smatch match;
        if (std::regex_match(strLine, match, symbol)) listed.insert(match[1]);
    }
    EXPECT_EQ(listed, Exports()) << strSymbols;

    // Every library the shared library needs, by the package that provides it here.
    const std::string strDepends = Field(strRuntime, "Depends");
    std::set<std::string> dependedOn;  // package names, versions and alternatives dropped
    std::istringstream depends(strDepends);
    for (std::string strItem; std::getline(depends, strItem, ',');) {
        const size_t nStart = strItem.find_first_not_of(' ');
        if (nStart == std::string::npos) continue;
        dependedOn.insert(strItem.substr(nStart, strItem.find_first_of(" |", nStart) - nStart));
    }
    const std::string strRoot = strDir + "/root";
    ASSERT_EQ(RunCommand("dpkg -x " + Quote(strRuntime) + " " + Quote(strRoot)).nExit, 0);
    const std::string strLib = strRoot + "/" + strLibDir + "/libquorvane.so.1.3.0";
    const CommandResult ldd = RunCommand("ldd " + Quote(strLib));
    ASSERT_EQ(ldd.nExit, 0) << ldd.strOutput;
    const std::string strNeeded = RunCommand("readelf -d " + Quote(strLib)).strOutput;
    // Built with the distribution's hardening: read-only relocations, bound at load time.
    EXPECT_NE(strNeeded.find("BIND_NOW"), std::string::npos) << strNeeded;
    std::istringstream lddLines(ldd.strOutput);
    const std::regex resolved(R"(^\s*(\S+) => (/\S+) \(0x[0-9a-f]+\)$)");
    int nNeeded = 0;
    for (std::string strLine; std::getline(lddLines, strLine);) {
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

TEST_F(DebianPackages, DevPackageHoldsTheDevelopmentFilesAndAPagePerFunction) {
    EXPECT_EQ(Field(strDev, "Package"), "libquorvane-dev");
    EXPECT_EQ(Field(strDev, "Version"), kVersion);
    EXPECT_EQ(Field(strDev, "Section"), "libdevel");
    EXPECT_EQ(Field(strDev, "Multi-Arch"), "same");
    EXPECT_EQ(Field(strDev, "Depends"), std::string("libquorvane1 (= ") + kVersion + ")");

    std::set<std::string> contents = Contents(strDev);
    std::set<std::string> pages;  // section 3, each a page or a link to the page it shares
    for (auto it = contents.begin(); it != contents.end();) {
        std::smatch match;
        if (std::regex_match(*it, match, std::regex(R"(usr/share/man/man3/(\w+)\.3\.gz( -> \w+\.3\.gz)?)"))) {
            pages.insert(match[1]);
            it = contents.erase(it);
        } else {
            ++it;
        }
    }
    EXPECT_EQ(pages, Exports());
    EXPECT_EQ(contents, (std::set<std::string>{"usr/include/quorvane.h",
                                               strLibDir + "/libquorvane.so -> libquorvane.so.1",
                                               strLibDir + "/pkgconfig/quorvane.pc",
                                               strLibDir + "/cmake/Quorvane/QuorvaneConfig.cmake",
                                               strLibDir + "/cmake/Quorvane/QuorvaneConfigVersion.cmake",
                                               strLibDir + "/cmake/Quorvane/QuorvaneTargets.cmake",
                                               strLibDir + "/cmake/Quorvane/QuorvaneTargets-none.cmake",
                                               "usr/share/man/man7/quorvane.7.gz",
                                               "usr/share/doc/libquorvane-dev/changelog.gz",
                                               "usr/share/doc/libquorvane-dev/copyright"}))
        << Join(contents);
}

// Unpacked side by side, the two packages are what an application needs to build and run:
// the example, built through pkg-config and through CMake, registers with a local platform,
// connects to the broker it assigns and receives a public push.
TEST_F(DebianPackages, UnpackedPairBuildsTheExampleWhichReceivesAPush) {
    const std::string strRoot = strDir + "/root";
    for (const std::string& strDeb : {strRuntime, strDev}) {
        const CommandResult unpack = RunCommand("dpkg -x " + Quote(strDeb) + " " + Quote(strRoot));
        ASSERT_EQ(unpack.nExit, 0) << unpack.strOutput;
    }
    const std::string strLib = strRoot + "/" + strLibDir;
    // Installed, the file's directories are the system's own, which pkg-config leaves out.
    const std::string strPcPath = "PKG_CONFIG_PATH=" + Quote(strLib + "/pkgconfig");
    EXPECT_EQ(RunCommand(strPcPath + " pkg-config --cflags --libs quorvane").strOutput, "-lquorvane \n");
    // Unpacked elsewhere, it is a system root of its own: pkg-config puts that root before them.
    const std::string strPcEnv = strPcPath + " PKG_CONFIG_SYSROOT_DIR=" + Quote(strRoot);
    const std::string strPkgConfig = strPcEnv + " pkg-config ";
    EXPECT_EQ(RunCommand(strPkgConfig + "--modversion quorvane").strOutput, std::string(kVersion) + "\n");
    const std::string strPcLibDir = FirstLine(RunCommand(strPkgConfig + "--variable=libdir quorvane").strOutput);
    EXPECT_TRUE(fs::exists(strPcLibDir) && fs::equivalent(strPcLibDir, strLib)) << strPcLibDir;

    // pkg-config gives no run path: the example finds the unpacked library as an installed
    // one would be found, through the loader's path (here LD_LIBRARY_PATH, inherited).
    ASSERT_EQ(::setenv("LD_LIBRARY_PATH", strLib.c_str(), 1), 0);
    // The packaged library is built with the distribution's flags, never with a sanitizer, so
    // the example is built without this build's flags (the last -D wins): a sanitizer's
    // runtime in the example would judge code it cannot see into.
    const std::string strPlain = Quote("-DCMAKE_C_FLAGS=");
    const std::string strThroughPkgConfig =
        BuildStandaloneExample(strDir + "/listen-pc", strPcEnv, "-DQUORVANE_USE_PKGCONFIG=ON " + strPlain);
    ExpectStandaloneExampleRuns(strThroughPkgConfig, strLib);
    const std::string strThroughCMake =
        BuildStandaloneExample(strDir + "/listen-cmake", "", "-DCMAKE_PREFIX_PATH=" + Quote(strRoot + "/usr") + " " + strPlain);
    ExpectStandaloneExampleRuns(strThroughCMake, strLib);
    if (HasFatalFailure() || HasNonfatalFailure()) return;

    MosquittoBroker broker;
    PlatformServer platform;
    UseTestCaBundle();  // inherited by the example
    platform.ScriptRegistration("deb-client", broker.TlsUri());
    const std::string strOutput = strDir + "/listen.log";
    pid_t nPid = Spawn({strThroughPkgConfig, "-n", "1", platform.BaseUrl(), platform.BaseUrl(), kTestAppKey,
                        kTestAppSecret},
                       strOutput);
    const bool bListening = WaitUntil([&] { return ReadFile(strOutput).find("listening") != std::string::npos; },
                                      std::chrono::seconds(30));
    if (!bListening) EndProcess(nPid);
    ASSERT_TRUE(bListening) << ReadFile(strOutput);
    const std::string strLoaded = ReadFile("/proc/" + std::to_string(nPid) + "/maps");
    EXPECT_NE(strLoaded.find(strLib + "/libquorvane.so.1.3.0"), std::string::npos) << strLoaded;

    PeerClient peer(broker.PlainUri(), "deb-peer", kTestAppKey, kTestAppSecret);
    EXPECT_EQ(peer.Publish(std::string("/") + kTestAppKey + "/5", "pushed to the packaged library", 1), 0);
    int nStatus = -1;
    if (!WaitForExit(nPid, std::chrono::seconds(20), &nStatus)) nStatus = EndProcess(nPid);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << ReadFile(strOutput);
    EXPECT_NE(ReadFile(strOutput).find("pushed to the packaged library"), std::string::npos) << ReadFile(strOutput);
}

}  // namespace
