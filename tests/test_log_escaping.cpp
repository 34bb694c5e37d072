// Texts from outside in the log: a topic from the broker and an answer from the platform that
// hold line feeds, carriage returns or other control bytes each give one line, with those
// bytes escaped, and no line that reads like one of the library's own. The application still
// gets the topic as it arrived. Against the fake broker (which sends any topic) and the HTTPS
// test platform.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "ChannelTest.h"
#include "FakeBroker.h"
#include "LogCapture.h"
#include "PlatformFixture.h"
#include "TestProcess.h"
#include "quorvane.h"

using namespace quorvane_test;

namespace {

struct EscapeCase {
    const char* szName;
    std::string strRaw;    // the text from outside
    std::string strShown;  // how a line shows it
};

// A forged line would begin after a line feed with the library's prefix.
const std::string kForgedLine = "[1] PUSH   ERROR\t<Quorvane_register>\t<1>,forged";
const std::string kForgedShown = "[1] PUSH   ERROR\\t<Quorvane_register>\\t<1>,forged";

const EscapeCase kCases[] = {
    {"line feed", "a\nb", "a\\nb"},
    {"carriage return", "a\rb", "a\\rb"},
    {"CR LF and a forged line", "x\r\n" + kForgedLine, "x\\r\\n" + kForgedShown},
    {"other control bytes", "\x01\x1b[2J\x7f\t", "\\x01\\x1B[2J\\x7F\\t"},
};

// The whole log holds the same number of line feeds as lines, and none of them is forged.
void ExpectNoForgedLine(const LogCapture& log) {
    const std::string strAll = log.Dump();
    EXPECT_EQ(static_cast<size_t>(std::count(strAll.begin(), strAll.end(), '\n')), log.Lines().size()) << strAll;
    for (const LogLine& line : log.Lines()) EXPECT_NE(line.strMessage, "forged") << strAll;
}

class TopicEscaping : public ChannelTest {};

class AnswerEscaping : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        InitAndRegister();
    }
};

}  // namespace

TEST_F(TopicEscaping, ArrivingTopicsAreEscapedInTheirLine) {
    FakeBroker fake;
    Connect(fake.Uri());
    ASSERT_TRUE(WaitUntil([&] { return fake.ClientConnected(); }, std::chrono::seconds(10)));
    int nPacketId = 10;
    for (const EscapeCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        const std::string strTopic = "/K/5/" + c.strRaw;
        const size_t nCaseMark = Log().Mark();
        const size_t nMessages = app.messages.Count();
        fake.SendPublish(strTopic, c.szName, 1, ++nPacketId);
        ASSERT_TRUE(fake.WaitForPubAck(nPacketId)) << Log().Dump();
        ASSERT_TRUE(app.messages.WaitForCount(nMessages + 1));
        EXPECT_EQ(app.messages.Messages().back().strTopic, strTopic);  // the application's copy is untouched
        // The MQTT library gives the length 0 for a topic without a NUL byte.
        const std::string strLine = "messageArrived topicName = [/K/5/" + c.strShown + "], topicLen = 0";
        ASSERT_TRUE(WaitForLogText(strLine)) << Log().Dump();
        const std::vector<LogLine> lines = Log().LinesSince(nCaseMark);
        ASSERT_EQ(lines.size(), 1u) << Log().Dump();
        EXPECT_EQ(lines[0].strFunction, "CMQTTClientWrapper::on_messageArrived");
        EXPECT_EQ(lines[0].strMessage, strLine);
    }
    ExpectNoForgedLine(Log());
}

// The answer goes whole into the check's line: a refusal with the bytes in a comment (which
// the platform's JSON may hold), and an error page that is no JSON at all.
TEST_F(AnswerEscaping, AnswersAreEscapedInTheCheckLine) {
    for (const EscapeCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        struct Route {
            const char* szPath;
            std::string strAnswer;
            std::string strLineStart;  // the check's line up to the answer
            std::string strLineEnd;    // after it
        };
        const std::string strRefusal = "{\"status\":401,/*" + c.strRaw + "*/\"message\":\"no\"}";
        const Route routes[] = {
            {"/v1/setAlias", strRefusal, "Check Platform Response failed,szInfo = ", ", nRet = 40401 "},
            {"/api/push/start", "<html>" + c.strRaw + "</html>", "Parse Platform Reponse Failed! szInfo = ", ""},
        };
        for (const Route& route : routes) {
            server->ScriptJson(route.szPath, route.strAnswer);
            const size_t nCaseMark = log->Mark();
            if (std::string(route.szPath) == "/v1/setAlias") {
                EXPECT_EQ(Quorvane_setAlias("A"), 40401);
            } else {
                char* pTicket = nullptr;
                int32_t nLen = 0;
                EXPECT_EQ(Quorvane_grantPrivate("S", "U", &pTicket, &nLen), QUORVANE_E_BAD_RESPONSE);
            }
            std::string strShownAnswer = route.strAnswer;
            strShownAnswer.replace(strShownAnswer.find(c.strRaw), c.strRaw.size(), c.strShown);
            bool bFound = false;
            for (const LogLine& line : log->LinesSince(nCaseMark)) {
                bFound = bFound || (line.strFunction == "CheckResponseFromPlatform" &&
                                    line.strMessage == route.strLineStart + strShownAnswer + route.strLineEnd);
            }
            EXPECT_TRUE(bFound) << route.szPath << "\n" << log->Dump();
        }
    }
    ExpectNoForgedLine(*log);
}
