// scripts/dev-platform, as the README's quick start uses it: the printed base URL, app key,
// secret and CA are enough for the library to register, connect and receive the push that
// the printed curl command sends; Ctrl-C stops the broker and the emulator and removes the
// files.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>

#include "Commands.h"
#include "LoopbackPorts.h"
#include "MqttPeer.h"
#include "TestFiles.h"
#include "TestProcess.h"
#include "quorvane.h"

namespace {

namespace fs = std::filesystem;
using namespace quorvane_test;

// Spawn gets this path as the first element of its argument list, so the tests run the script from
// the source tree, not an installed copy.
const std::string kScript = std::string(QUORVANE_SOURCE_DIR) + "/scripts/dev-platform";

// The script, started without building, its output in a file of its own.
class DevPlatform {
public:
    // strOutput is built from tempDir's path, which works because tempDir is declared before it.
    // The build directory reaches the script through the environment, and setenv leaves it set for
    // the rest of this process.
    explicit DevPlatform(const std::vector<std::string>& vecArgs) : strOutput(tempDir.Path() + "/output.log") {
        setenv("QUORVANE_BUILD_DIR", QUORVANE_BINARY_DIR, 1);
        std::vector<std::string> vecFull = {kScript, "--no-build"};
        vecFull.insert(vecFull.end(), vecArgs.begin(), vecArgs.end());
        nPid = Spawn(vecFull, strOutput);
    }
    // Only a pid that nobody has waited for is ended here: whoever reaps the process sets nPid to
    // -1, otherwise a number the system has since reused could be signalled. This body runs before
    // tempDir is destroyed, so the script is ended while its output file's directory still exists.
    ~DevPlatform() {
        if (nPid > 0) EndProcess(nPid);
    }
    // Copying is ruled out because two objects would hold the same pid and both would end it.
    DevPlatform(const DevPlatform&) = delete;
    DevPlatform& operator=(const DevPlatform&) = delete;

    std::string Output() const { return ReadFile(strOutput); }
    // Polls the output file until the curl heading appears, for at most 60 seconds. Settings() is
    // meant to be called only after this has returned true.
    bool WaitForReady() const {
        return WaitUntil([this] { return Output().find("Send a push with curl") != std::string::npos; },
                         std::chrono::seconds(60), std::chrono::milliseconds(50));
    }
    // The first capture group of the pattern in the output, or the empty text.
    std::string Find(const std::string& strPattern) const {
        // The output needs a named copy: smatch keeps iterators into the searched string, and
        // regex_search does not accept a temporary together with a match object.
        const std::string strOut = Output();
        std::smatch match;
        return std::regex_search(strOut, match, std::regex(strPattern)) ? match[1].str() : std::string();
    }
    // What it printed for the application, once ready.
    struct Printed {
        std::string strUrl, strKey, strSecret, strCa, strCurl, strAppLine;
        int nBrokerPort = 0;
    };
    // Each value comes from its own Find, which reads the file again. A line that was not printed
    // gives an empty text, and a missing broker address gives port 0, since atoi of an empty text
    // is 0; callers have to check before they use a value.
    Printed Settings() const {
        Printed printed;
        printed.strUrl = Find(R"(Base URLs \(both arguments of Quorvane_init_ex\): *(\S+))");
        printed.strKey = Find(R"(App key and app secret \(Quorvane_register\): *(\S+) )");
        // The key pattern above stops at the first blank, and this one skips that word and takes
        // the next. From "myapp abc" after the label, the first yields "myapp" and the second
        // "abc".
        printed.strSecret = Find(R"(App key and app secret \(Quorvane_register\): *\S+ (\S+))");
        printed.strCa = Find(R"(export QUORVANE_CA_BUNDLE=(\S+))");
        // Only a line indented by exactly two blanks matches, so a curl mentioned in running text
        // is not taken. The capture ends at the closing quote after public=1.
        printed.strCurl = Find(R"(\n  (curl [^\n]*public=1'))");
        printed.strAppLine = Find(R"(\n  (\./app [^\n]*))");
        printed.nBrokerPort = std::atoi(Find(R"(ssl://127\.0\.0\.1:(\d+))").c_str());
        return printed;
    }
    // Sends the signal and waits (bounded) for the exit; the wait status, or -1.
    int Signal(int nSignal) {
        ::kill(nPid, nSignal);
        int nStatus = -1;
        // nPid is cleared only when the exit was seen. After a timeout it keeps its value, so the
        // destructor still ends the process.
        if (WaitForExit(nPid, std::chrono::seconds(20), &nStatus)) nPid = -1;
        return nStatus;
    }

    // Public because a test that waits for the exit itself has to set it to -1 afterwards.
    pid_t nPid = -1;

private:
    // Has to stay above strOutput, whose initializer calls Path() on it.
    TempDir tempDir{"quorvane-devplatform"};
    std::string strOutput;
};

}  // namespace

TEST(DevPlatform, PrintedSettingsAndCurlCommandDeliverAPushUntilCtrlC) {
    DevPlatform platform({"--app-key", "myapp"});
    ASSERT_TRUE(platform.WaitForReady()) << platform.Output();

    const DevPlatform::Printed printed = platform.Settings();
    const std::string& strUrl = printed.strUrl;
    const std::string& strKey = printed.strKey;
    const std::string& strSecret = printed.strSecret;
    const std::string& strCa = printed.strCa;
    const std::string& strCurl = printed.strCurl;
    const int nBrokerPort = printed.nBrokerPort;
    // rfind with position 0 can match only at the start, so this is a prefix test.
    ASSERT_EQ(strUrl.rfind("https://127.0.0.1:", 0), 0u) << platform.Output();
    EXPECT_EQ(strKey, "myapp");
    ASSERT_FALSE(strSecret.empty());
    ASSERT_TRUE(fs::is_regular_file(strCa)) << platform.Output();
    ASSERT_FALSE(strCurl.empty()) << platform.Output();
    // Shows that the port was open while the script ran; without it, the check after Ctrl-C that
    // the port is closed would also pass for a broker that never started.
    EXPECT_TRUE(PortAccepts(nBrokerPort));

    // The application's side, with nothing but what was printed.
    setenv("QUORVANE_CA_BUNDLE", strCa.c_str(), 1);
    ASSERT_EQ(Quorvane_init_ex(strUrl.c_str(), strUrl.c_str()), QUORVANE_OK);
    ASSERT_EQ(Quorvane_register(strKey.c_str(), strSecret.c_str()), QUORVANE_OK);
    AppCallbacks app;
    const ClientCallbacks callbacks = app.Record();
    {
        // The guard's block ends before app goes out of scope and before Quorvane_finish, so the
        // recorder behind the callbacks outlives the channel.
        ChannelGuard channel;
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK);
        ASSERT_EQ(Quorvane_subscribePublic(), QUORVANE_OK);

        // The printed command runs as it is, with options appended that silence the progress meter
        // and bound the request to 20 seconds. Its exit code speaks for the transfer, so the
        // status in the answer is checked separately.
        const CommandResult push = RunCommand(strCurl + " --silent --show-error --max-time 20");
        EXPECT_EQ(push.nExit, 0) << push.strOutput;
        EXPECT_NE(push.strOutput.find("\"status\":200"), std::string::npos) << push.strOutput;
        // The push arrives asynchronously, hence the wait. ASSERT ends the test on a timeout,
        // before element 0 of a possibly empty list is read.
        ASSERT_TRUE(app.messages.WaitForPayload("Hello from dev-platform")) << platform.Output();
        EXPECT_EQ(app.messages.Messages()[0].strTopic, "/myapp/5");
    }
    Quorvane_finish();

    // Ctrl-C is the normal end: everything it started is gone, its files too.
    const int nStatus = platform.Signal(SIGINT);
    // A status of -1 from a timeout fails here as well, because WIFEXITED is false for it.
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << platform.Output();
    EXPECT_FALSE(PortAccepts(nBrokerPort));
    EXPECT_FALSE(PortAccepts(std::atoi(strUrl.substr(strUrl.rfind(':') + 1).c_str())));
    // The directory two levels above the CA file must be gone: for /tmp/x/pki/ca.pem that would be
    // /tmp/x.
    EXPECT_FALSE(fs::exists(fs::path(strCa).parent_path().parent_path()));
}

TEST(DevPlatform, RefusesBadArgumentsBeforeStartingAnything) {
    // The cases are a key with a blank, a key with a slash, a secret with a colon, an option
    // without its value and an unknown option. Each must end with exit status 2.
    for (const std::vector<std::string>& vecArgs : std::vector<std::vector<std::string>>{
             {"--app-key", "my app"}, {"--app-key", "a/b"}, {"--app-secret", "s:t"}, {"--app-key"}, {"--bogus"}}) {
        DevPlatform platform(vecArgs);
        int nStatus = -1;
        ASSERT_TRUE(WaitForExit(platform.nPid, std::chrono::seconds(20), &nStatus)) << vecArgs[0];
        // The process has been reaped, so the destructor must not touch this pid. If the wait
        // above fails, nPid stays set and the destructor ends the script.
        platform.nPid = -1;
        EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 2) << vecArgs[0] << ": " << platform.Output();
        EXPECT_EQ(platform.Output().find("Starting"), std::string::npos) << platform.Output();
    }
}

// The README's quick start, followed to the letter: its C program, built against this tree's
// library, receives the push that dev-platform's printed curl command sends, and ends on Ctrl-C.
TEST(DevPlatform, ReadmeQuickStartProgramReceivesThePrintedPush) {
    const std::string strReadme = ReadFile(std::string(QUORVANE_SOURCE_DIR) + "/README.md");
    const size_t nSection = strReadme.find("\n## Quick start\n");
    ASSERT_NE(nSection, std::string::npos);
    const size_t nStart = strReadme.find("```c\n", nSection);
    // The 5 is the length of the opening fence with its newline. Had that fence not been found,
    // npos + 5 would wrap round to 4, still a valid start for the search, and the next line
    // reports the failure.
    const size_t nEnd = strReadme.find("```\n", nStart + 5);
    ASSERT_TRUE(nStart != std::string::npos && nEnd != std::string::npos);
    TempDir dir("quorvane-quickstart");
    const std::string strSource = dir.Path() + "/app.c";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the compiler reads it.
    std::ofstream(strSource) << strReadme.substr(nStart + 5, nEnd - nStart - 5);
    const std::string strApp = dir.Path() + "/app";
    // The run path lets the program find this tree's library without LD_LIBRARY_PATH, and -Werror
    // makes a warning in the README's code fail the test.
    const CommandResult build =
        RunCommand(Quote(QUORVANE_TEST_C_COMPILER) + " " + Quote(strSource) + " -o " + Quote(strApp) + " " +
                   QUORVANE_TEST_C_FLAGS + " -Wall -Wextra -Werror -I " +
                   Quote(std::string(QUORVANE_SOURCE_DIR) + "/include") + " -L " + Quote(QUORVANE_BINARY_DIR) +
                   " -Wl,-rpath," + Quote(QUORVANE_BINARY_DIR) + " -lquorvane");
    ASSERT_EQ(build.nExit, 0) << build.strOutput;

    DevPlatform platform({});
    ASSERT_TRUE(platform.WaitForReady()) << platform.Output();
    const DevPlatform::Printed printed = platform.Settings();
    EXPECT_EQ(printed.strKey, "devapp");
    // The command line the README says to copy is printed, with these values.
    EXPECT_EQ(printed.strAppLine, "./app " + printed.strUrl + " " + printed.strKey + " " + printed.strSecret)
        << platform.Output();

    // The environment is how the program learns of the CA, so this must come before Spawn.
    setenv("QUORVANE_CA_BUNDLE", printed.strCa.c_str(), 1);
    unsetenv("QUORVANE_DEBUG_OUTPUT");
    const std::string strAppOutput = dir.Path() + "/app.log";
    const pid_t nApp = Spawn({strApp, printed.strUrl, printed.strKey, printed.strSecret}, strAppOutput);
    // The result is kept, not asserted at once: nApp is a bare pid without a destructor, so an
    // early return would leave the program running. The verdicts follow once it has been signalled
    // and waited for.
    const bool bListening = WaitUntil(
        [&] { return ReadFile(strAppOutput).find("listening; Ctrl-C stops") != std::string::npos; },
        std::chrono::seconds(30));
    bool bArrived = false;
    if (bListening) {
        const CommandResult push = RunCommand(printed.strCurl + " --silent --show-error --max-time 20");
        EXPECT_NE(push.strOutput.find("\"status\":200"), std::string::npos) << push.strOutput;
        bArrived = WaitUntil(
            [&] {
                return ReadFile(strAppOutput).find("push on /devapp/5 (QoS 1): Hello from dev-platform") !=
                       std::string::npos;
            },
            std::chrono::seconds(10));
    }
    ::kill(nApp, SIGINT);
    int nStatus = -1;
    // A program that ignores Ctrl-C for 20 seconds is ended by force, and the status then comes
    // from EndProcess.
    if (!WaitForExit(nApp, std::chrono::seconds(20), &nStatus)) nStatus = EndProcess(nApp);
    EXPECT_TRUE(bListening) << ReadFile(strAppOutput);
    // The program names the library it loaded.
    EXPECT_NE(ReadFile(strAppOutput).find("using Quorvane " QUORVANE_VERSION_STRING "\n"), std::string::npos)
        << ReadFile(strAppOutput);
    EXPECT_TRUE(bArrived) << ReadFile(strAppOutput);
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << nStatus << "\n" << ReadFile(strAppOutput);
}
