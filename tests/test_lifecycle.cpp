// The initialisation counter: nesting, null arguments, finishing without initialising, and a
// new initialisation after the counter returned to 0. Whether the log is open is seen through
// a real log4cxx file appender configured from the test's own current directory.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "LogCapture.h"
#include "LogPrint.h"
#include "SdkContext.h"
#include "TestFiles.h"
#include "quorvane.h"

using quorvane_test::LogCapture;

namespace {

// A fresh temporary current directory; WriteLogConfig puts a log4cxx.properties there
// whose file appender writes to appender.log beside it.
class LifecycleTest : public quorvane_test::TempCurrentDirTest {
protected:
    LifecycleTest() : TempCurrentDirTest("quorvane-lifecycle") {}

    // Reads the file anew on each call, so lines written since the last call are seen.
    std::string AppenderText() const { return quorvane_test::ReadFile(AppenderPath()); }
    bool AppenderHas(const std::string& strText) const { return AppenderText().find(strText) != std::string::npos; }

    // Counts the line an initialisation writes about opening the log, with "OK" or "ERROR" as the
    // state. It is filed under Quorvane_init_ex, also when the call came through Quorvane_init.
    static size_t LogStarts(const std::string& strState) {
        return LogCapture::Instance().Count("INFO", "Quorvane_init_ex", "Ravetta_ocx_init is :" + strState);
    }
};

}  // namespace

TEST_F(LifecycleTest, NullArgumentsAreRefusedWithoutEffect) {
    struct Case {
        const char* szPlatform;
        const char* szPush;
    };
    const Case cases[] = {{nullptr, "https://push"}, {"https://client", nullptr}, {nullptr, nullptr}};
    // The configuration is put in place so that the missing appender file at the end means
    // something: the log could have been opened, but was not.
    WriteLogConfig();
    for (const Case& c : cases) {
        EXPECT_EQ(Quorvane_init_ex(c.szPlatform, c.szPush), QUORVANE_E_NULL_ARGUMENT);
        // A refused call is not counted, so it needs no matching finish.
        EXPECT_EQ(InitCount(), 0);
    }
    // Neither URL is kept from a refused pair, not even the one that was not null.
    EXPECT_EQ(GetSdkContext().strPlatformDomain, "");
    EXPECT_EQ(GetSdkContext().strPushDomain, "");
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    // Finishing at 0 succeeds and leaves the counter at 0 instead of taking it to -1, which would
    // swallow the next initialisation.
    EXPECT_EQ(InitCount(), 0);
    EXPECT_TRUE(LogCapture::Instance().Lines().empty()) << LogCapture::Instance().Dump();
    EXPECT_FALSE(std::filesystem::exists(AppenderPath()));
}

TEST_F(LifecycleTest, FinishWithoutInitDoesNothing) {
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 0);
    EXPECT_TRUE(LogCapture::Instance().Lines().empty());
}

TEST_F(LifecycleTest, NestedInitKeepsFirstUrlsAndOpensLogOnce) {
    WriteLogConfig();
    EXPECT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    EXPECT_EQ(Quorvane_init_ex("https://c.example", "https://d.example"), QUORVANE_OK);
    // The second call succeeds and is counted, yet its URLs are dropped: the ones that took the
    // counter from 0 to 1 stay in force.
    EXPECT_EQ(InitCount(), 2);
    EXPECT_EQ(GetSdkContext().strPlatformDomain, "https://a.example");
    EXPECT_EQ(GetSdkContext().strPushDomain, "https://b.example");
    EXPECT_EQ(LogStarts("OK"), 1u) << LogCapture::Instance().Dump();
    // One line in total, so the nested call writes nothing at all, not even under another text.
    EXPECT_EQ(LogCapture::Instance().Lines().size(), 1u);

    // The first finish only counts: the log stays open.
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 1);
    QV_LOG_INFO("Probe", "after the first finish");
    EXPECT_TRUE(AppenderHas("after the first finish")) << AppenderText();

    // The second closes it; later lines reach the debugger output only.
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 0);
    QV_LOG_INFO("Probe", "after the second finish");
    EXPECT_FALSE(AppenderHas("after the second finish")) << AppenderText();
    EXPECT_TRUE(LogCapture::Instance().Has("INFO", "Probe", "after the second finish"));

    // One finish more than there were initialisations: still accepted, and the counter stays at 0.
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 0);
}

TEST_F(LifecycleTest, InitAfterCountReturnedToZeroStoresNewUrlsAndReopensLog) {
    WriteLogConfig();
    EXPECT_EQ(Quorvane_init_ex("https://a.example", "https://b.example"), QUORVANE_OK);
    // What a successful registration leaves behind.
    UpdateSdkContext([](SdkContext& context) {
        context.strAppKey = "K";
        context.strAppSecret = "S";
        context.strClientId = "client-1";
        context.strServerURI = "ssl://broker.example:8883";
    });
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    // Written between the two initialisations. Its absence from the appender file is checked after
    // the log is open again, which also shows that such lines are not held back and filed later.
    QV_LOG_INFO("Probe", "while closed");

    EXPECT_EQ(Quorvane_init_ex("https://c.example", "https://d.example"), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 1);
    // Taken after the second initialisation, so the registration fields compared at the end have
    // been through both the finish and the new start.
    const SdkContext context = GetSdkContext();
    EXPECT_EQ(context.strPlatformDomain, "https://c.example");
    EXPECT_EQ(context.strPushDomain, "https://d.example");
    // One start line per opening, so the log was opened a second time and not left open.
    EXPECT_EQ(LogStarts("OK"), 2u) << LogCapture::Instance().Dump();
    QV_LOG_INFO("Probe", "after the new init");
    EXPECT_TRUE(AppenderHas("after the new init")) << AppenderText();
    EXPECT_FALSE(AppenderHas("while closed"));

    // Registration results survive finishing and initialising again.
    EXPECT_EQ(context.strAppKey, "K");
    EXPECT_EQ(context.strAppSecret, "S");
    EXPECT_EQ(context.strClientId, "client-1");
    EXPECT_EQ(context.strServerURI, "ssl://broker.example:8883");
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
}

TEST_F(LifecycleTest, InitUsesBuiltInHttpsDefaults) {
    // No log configuration is written in this test, so opening the log fails. The call still
    // returns QUORVANE_OK and counts; the failure appears only as the "ERROR" start line checked
    // below.
    EXPECT_EQ(Quorvane_init(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 1);
    // The braced list holds its own two strings, which live until the loop ends.
    for (const std::string& strUrl : {GetSdkContext().strPlatformDomain, GetSdkContext().strPushDomain}) {
        // rfind with position 0 can match only at the start, so this tests for a prefix.
        EXPECT_EQ(strUrl.rfind("https://", 0), 0u) << strUrl;
        EXPECT_GT(strUrl.size(), std::string("https://").size()) << strUrl;
        EXPECT_NE(strUrl.back(), '/') << strUrl;
    }
    // Nested: counts like Quorvane_init_ex.
    EXPECT_EQ(Quorvane_init(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 2);
    // Still one after two calls: the nested one does not try again to open the log, even though
    // the first attempt failed.
    EXPECT_EQ(LogStarts("ERROR"), 1u);
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(Quorvane_finish(), QUORVANE_OK);
    EXPECT_EQ(InitCount(), 0);
}
