// The HTTPS transport: CRequest::SyncRequest against the real test server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "CRequest.h"
#include "PlatformFixture.h"

using namespace quorvane_test;

namespace {

struct Answer {
    int nResult = -1;
    char* pResp = nullptr;
    int nRespLen = -1;
    int nHttpStatus = -1;
    ~Answer() { std::free(pResp); }
    // A null pointer turns into "<null>", so a missing buffer cannot pass for an empty answer. The
    // text is read as a C string and ends at the first NUL byte, which is why the tests compare
    // nRespLen as well.
    std::string Text() const { return pResp != nullptr ? std::string(pResp) : std::string("<null>"); }
};

Answer Post(const std::string& strUrl, const char* szUserPwd, const std::string& strBody,
           std::string* pstrReason = nullptr) {
    Answer answer;
    CRequest request;
    answer.nResult = request.SyncRequest(strUrl.c_str(), szUserPwd, strBody.c_str(), &answer.pResp,
                                         &answer.nRespLen, pstrReason, &answer.nHttpStatus);
    return answer;
}

// A bare TCP listener on 127.0.0.1 that never answers; tells whether anyone connected.
class SilentListener {
public:
    SilentListener() {
        // SOCK_NONBLOCK lets SomeoneConnected() look at the queue without waiting. On a blocking
        // socket its accept() would hang in the expected case, when nobody has connected.
        nFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLen = sizeof(addr);
        // sin_port is still 0 here, so bind() lets the kernel choose a free port and getsockname()
        // writes the chosen one back into addr. The order matters: the port is unknown until
        // bind() is done, and a peer can connect only after listen().
        if (nFd < 0 || ::bind(nFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(nFd, 8) != 0 ||
            ::getsockname(nFd, reinterpret_cast<sockaddr*>(&addr), &nLen) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        nPort = ntohs(addr.sin_port);
    }
    ~SilentListener() {
        if (nFd >= 0) ::close(nFd);
    }
    // The destructor closes nFd, so a copy would close the same descriptor number a second time,
    // by then perhaps belonging to another socket.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    int Port() const { return nPort; }
    // A connection that was made stays queued until accepted, even once the peer closed it.
    bool SomeoneConnected() const {
        // An empty queue makes accept() return -1 at once, which reads as nobody having connected.
        // Each successful call takes one connection off the queue, so asking again reports on the
        // next one.
        const int nConn = ::accept(nFd, nullptr, nullptr);
        if (nConn < 0) return false;
        ::close(nConn);
        return true;
    }

private:
    int nFd = -1;
    int nPort = 0;
};

class RequestTest : public PlatformTest {};

}  // namespace

TEST_F(RequestTest, SendsFormBodyWithOneBasicHeaderAndReturnsTheAnswer) {
    server->ScriptJson("/v1/getClientId", "{\"status\":200}");
    const std::string strBody = "appKey=K&clientType=5&mac=&token=T&version=v1.3.0";
    const Answer answer = Post(server->BaseUrl() + "/v1/getClientId", "K:S3cretValue", strBody);

    EXPECT_EQ(answer.nResult, 0);
    EXPECT_EQ(answer.Text(), "{\"status\":200}");
    // The length is 14: two braces, eight characters for the quoted name, a colon and three
    // digits.
    EXPECT_EQ(answer.nRespLen, 14);
    const RecordedRequest request = OnlyRequestTo("/v1/getClientId");
    ExpectPlatformRequestShape(request, "K:S3cretValue");
    EXPECT_EQ(request.strBody, strBody);
    EXPECT_TRUE(log->Has("INFO", "CRequest::SyncRequest",
                         "Posts url:" + server->BaseUrl() + "/v1/getClientId, code:0, rspsize:14"))
        << log->Dump();
    // The password must not reach the log in clear, although the line checked above is written for
    // the same request.
    EXPECT_FALSE(log->AnyLineContains("S3cretValue"));
}

TEST_F(RequestTest, LongCredentialsAreSentWhole) {
    // These are 201 characters, which Base64 turns into 67 groups of four, 268 characters. A
    // shorter fixed buffer on the way to the header would cut them.
    const std::string strUserPwd = std::string(100, 'k') + ":" + std::string(100, 's');
    server->ScriptJson("/x", "{}");
    const Answer answer = Post(server->BaseUrl() + "/x", strUserPwd.c_str(), "");
    EXPECT_EQ(answer.nResult, 0);
    ExpectPlatformRequestShape(OnlyRequestTo("/x"), strUserPwd);
}

TEST_F(RequestTest, NullUserPwdSendsNoCredentialsOfItsOwn) {
    server->ScriptJson("/x", "{}");
    const Answer answer = Post(server->BaseUrl() + "/x", nullptr, "a=1");
    EXPECT_EQ(answer.nResult, 0);
    const RecordedRequest request = OnlyRequestTo("/x");
    EXPECT_EQ(request.strBody, "a=1");
    // No header line of the library's own: the one header is libcurl's, from the empty
    // credentials option.
    EXPECT_EQ(request.HeaderCount("Authorization"), 1u);
    // Base64 of a lone colon is "Og==", an empty name and an empty password. Comparing the whole
    // value shows that nothing was filled in for the null argument.
    EXPECT_EQ(request.Header("Authorization"), "Basic " + Base64Of(":"));
}

// Whatever HTTP status the server gives, the transfer completed: result 0 and the body.
struct StatusCase {
    const char* szName;
    int nStatus;
    std::string strBody;
    std::string strContentType;
    std::string strExpected;
    // The length handed to the caller, kept apart from nLoggedSize because the two are counted
    // differently: "ab\0cd" gives 2 here and 5 in the log line.
    int nExpectedLen;
    int nLoggedSize;
};
// GoogleTest finds this overload by argument type and uses it to show the parameter by its name
// instead of as a dump of bytes.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.szName; }

class RequestAnswerTest : public PlatformTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(RequestAnswerTest, ReturnsTheBodyWhateverTheStatus) {
    const StatusCase& c = GetParam();
    server->Script("/x", {c.nStatus, c.strBody, c.strContentType});
    const Answer answer = Post(server->BaseUrl() + "/x", "K:S", "");
    EXPECT_EQ(answer.nResult, 0);
    ASSERT_NE(answer.pResp, nullptr);
    EXPECT_EQ(answer.Text(), c.strExpected);
    EXPECT_EQ(answer.nRespLen, c.nExpectedLen);
    EXPECT_EQ(answer.nHttpStatus, c.nStatus);
    EXPECT_TRUE(log->Has("INFO", "CRequest::SyncRequest",
                         "Posts url:" + server->BaseUrl() + "/x, code:0, rspsize:" + std::to_string(c.nLoggedSize)))
        << log->Dump();
}

INSTANTIATE_TEST_SUITE_P(
    Statuses, RequestAnswerTest,
    ::testing::Values(
        StatusCase{"NotFoundHtml", 404, "<html>nf</html>", "text/html", "<html>nf</html>", 15, 15},
        StatusCase{"ServerErrorHtml", 500, "<html>boom</html>", "text/html", "<html>boom</html>", 17, 17},
        StatusCase{"EmptyBody", 200, "", "application/json", "", 0, 0},
        StatusCase{"TooManyRequestsJson", 429, "{\"message\":\"Too many requests\"}", "application/json",
                   "{\"message\":\"Too many requests\"}", 31, 31},
        // The text ends at a NUL byte; the logged size counts every byte received.
        StatusCase{"NulByteCutsTheText", 200, std::string("ab\0cd", 5), "application/json", "ab", 2, 5}),
    [](const ::testing::TestParamInfo<StatusCase>& param) { return std::string(param.param.szName); });

// The transport converts nothing: the answer's texts go to the code page once it is parsed,
// so that JSON escapes and raw UTF-8 come out alike (test_answer_code_page).
TEST_F(RequestTest, AnswerIsHandedOnInTheUtf8ItArrivedIn) {
    // With this code page a conversion inside the transport would be visible: the two bytes C3 A9
    // would become the single byte E9. The expected six bytes are "caf", C3, A9 and FF.
    setenv("QUORVANE_CODE_PAGE", "ISO-8859-1", 1);
    server->ScriptJson("/x", "caf\xC3\xA9\xFF");  // UTF-8 "caf\u00e9", then a byte UTF-8 does not use
    const Answer answer = Post(server->BaseUrl() + "/x", "K:S", "");
    EXPECT_EQ(answer.nResult, 0);
    EXPECT_EQ(answer.Text(), "caf\xC3\xA9\xFF");
    EXPECT_EQ(answer.nRespLen, 6);
    EXPECT_TRUE(log->Has("INFO", "CRequest::SyncRequest", "Posts url:" + server->BaseUrl() + "/x, code:0, rspsize:6"));
}

TEST_F(RequestTest, NullArgumentsGive7AndTouchNothing) {
    const std::string strUrl = server->BaseUrl() + "/x";
    // This pointer is only compared, never read or freed. It is not null, so a call that cleared
    // the output would be noticed too. Answer is not used here because its destructor would call
    // free() on it.
    char* pSentinel = reinterpret_cast<char*>(0x1);
    struct Case {
        const char* szUrl;
        const char* szBody;
        bool bResp;
        bool bLen;
    };
    // Each case makes exactly one argument null and keeps the others valid, so the 7 can come only
    // from that argument. The order is URL, body, response pointer, length pointer.
    for (const Case& c : {Case{nullptr, "", true, true}, Case{strUrl.c_str(), nullptr, true, true},
                          Case{strUrl.c_str(), "", false, true}, Case{strUrl.c_str(), "", true, false}}) {
        char* pResp = pSentinel;
        int nLen = 77;
        CRequest request;
        EXPECT_EQ(request.SyncRequest(c.szUrl, "K:S", c.szBody, c.bResp ? &pResp : nullptr, c.bLen ? &nLen : nullptr),
                  7);
        EXPECT_EQ(pResp, pSentinel);
        EXPECT_EQ(nLen, 77);
    }
    EXPECT_TRUE(server->Requests().empty());
    // The check comes before the INFO line that both completed and failed transfers write, so
    // nothing may have been logged since nMark.
    EXPECT_TRUE(log->LinesSince(nMark).empty());
}

// Transport failures: libcurl's code, an empty text, the INFO line with that code.
struct FailureCase {
    const char* szName;
    ServerCert cert;  // the certificate of the server the request goes to
    bool bListening;
    int nExpected;
    const char* szReason;  // part of libcurl's own words for it
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.szName; }

class RequestFailureTest : public PlatformTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(RequestFailureTest, GivesLibcurlsCodeAndAnEmptyText) {
    const FailureCase& c = GetParam();
    // The case needs a server with its own certificate, so it starts one here and does not use the
    // fixture's server.
    PlatformServer target(c.cert);
    target.ScriptJson("/x", "{\"status\":200}");
    // With bListening false the request goes to a port where nothing listens, and target merely
    // stands by. In the other cases the connection succeeds and the failure has to come from the
    // certificate.
    const int nPort = c.bListening ? target.Port() : UnusedLoopbackPort();
    const std::string strBase = "https://127.0.0.1:" + std::to_string(nPort);
    std::string strReason = "unset";
    const Answer answer = Post(strBase + "/x", "K:S", "", &strReason);
    EXPECT_EQ(answer.nResult, c.nExpected);
    EXPECT_NE(strReason.find(c.szReason), std::string::npos) << strReason;
    if (!c.bListening) {
        // rfind() with position 0 can match only at the start, so this is a prefix test. It stops
        // at " after " because the elapsed time that follows differs from run to run.
        EXPECT_EQ(strReason.rfind("Failed to connect to 127.0.0.1 port " + std::to_string(nPort) + " after ", 0), 0u)
            << strReason;
    }
    // A failed transfer still hands over an allocated empty text, unlike null arguments, which
    // leave the outputs as they were.
    ASSERT_NE(answer.pResp, nullptr);
    EXPECT_EQ(answer.Text(), "");
    EXPECT_EQ(answer.nRespLen, 0);
    // A rejected certificate ends the connection during the TLS handshake, before the POST with
    // its credentials and body is sent.
    EXPECT_TRUE(target.Requests().empty());
    EXPECT_TRUE(log->Has("INFO", "CRequest::SyncRequest",
                         "Posts url:" + strBase + "/x, code:" + std::to_string(c.nExpected) + ", rspsize:0"))
        << log->Dump();
}

// The reason texts are worded by libcurl and its TLS library, so a change of either can require
// new strings here even when the result codes stay the same.
INSTANTIATE_TEST_SUITE_P(
    Failures, RequestFailureTest,
    ::testing::Values(FailureCase{"NothingListens", ServerCert::Valid, false, CURLE_COULDNT_CONNECT,
                                  "Couldn't connect to server"},
                      FailureCase{"CertificateOfAnotherCa", ServerCert::Rogue, true, CURLE_PEER_FAILED_VERIFICATION,
                                  "SSL certificate problem: unable to get local issuer certificate"},
                      FailureCase{"CertificateForAnotherHost", ServerCert::OtherHost, true,
                                  CURLE_PEER_FAILED_VERIFICATION,
                                  "no alternative certificate subject name matches target host name '127.0.0.1'"}),
    [](const ::testing::TestParamInfo<FailureCase>& param) { return std::string(param.param.szName); });

TEST_F(RequestTest, BarePathUrlIsRefusedByLibcurl) {
    const Answer answer = Post("/v1/getClientId", "K:S", "");
    // A path without scheme and host gives libcurl nothing to connect to, so it fails on the URL
    // itself. The text is again empty and not "<null>".
    EXPECT_EQ(answer.nResult, CURLE_URL_MALFORMAT);
    EXPECT_EQ(answer.Text(), "");
}

TEST_F(RequestTest, ConcurrentFirstRequestsAllSucceed) {
    server->ScriptJson("/x", "{\"status\":200}");
    const std::string strUrl = server->BaseUrl() + "/x";
    // Each thread writes only its own element and the vector is not resized while they run, so no
    // lock is needed. An element still at -1 would mean that its thread stored no result.
    std::vector<int> vecResults(8, -1);
    std::vector<std::thread> vecThreads;
    for (size_t i = 0; i < vecResults.size(); ++i) {
        // i is captured by value because the loop goes on changing it while the threads run. The
        // other names are captured by reference, which holds because all threads are joined before
        // the function ends.
        vecThreads.emplace_back([&, i] { vecResults[i] = Post(strUrl, "K:S", "n=" + std::to_string(i)).nResult; });
    }
    for (auto& thread : vecThreads) thread.join();
    for (int nResult : vecResults) EXPECT_EQ(nResult, 0);
    // Eight results of 0 do not show that each request reached the server once; the count does.
    EXPECT_EQ(server->RequestsTo("/x").size(), vecResults.size());
}

TEST(CurlWriteCallback, RefusesNullBuffersAndAppendsOtherwise) {
    std::string strResp = "a";
    char szData[] = "bcd";
    // libcurl takes a returned count other than the one it offered as a failure and ends the
    // transfer. The largest size_t value cannot be mistaken for the 3 bytes offered here.
    EXPECT_EQ(CurlWriteCallback(nullptr, 1, 3, &strResp), static_cast<size_t>(-1));
    EXPECT_EQ(CurlWriteCallback(szData, 1, 3, nullptr), static_cast<size_t>(-1));
    EXPECT_EQ(CurlWriteCallback(szData, 1, 3, &strResp), 3u);
    EXPECT_EQ(strResp, "abcd");
}

// The trace shows outgoing credentials as "***" on standard output and in the debugger
// output, through a real transfer.
TEST_F(RequestTest, TraceMasksTheCredentials) {
    server->ScriptJson("/x", "{\"status\":200}");
    const std::string strUserPwd = "K:S3cretValue";
    const std::string strEncoded = Base64Of(strUserPwd);
    std::string strResp;
    // SyncRequest takes no trace argument, so this test calls PerformHttpPost directly with the
    // option set and supplies the credentials, the ready-made header and the easy handle itself.
    RequestOption option;
    option.bTrace = true;
    ::testing::internal::CaptureStdout();
    const CURLcode result = PerformHttpPost(option, server->BaseUrl() + "/x", strUserPwd,
                                            "Authorization: Basic " + strEncoded, "a=1", strResp, curl_easy_init());
    const std::string strStdout = ::testing::internal::GetCapturedStdout();

    EXPECT_EQ(result, CURLE_OK);
    EXPECT_EQ(strResp, "{\"status\":200}");
    EXPECT_NE(strStdout.find("[HEADER_OUT]POST /x HTTP/1.1"), std::string::npos) << strStdout;
    // The line end directly after the mask shows that the whole value was replaced and the header
    // line was left intact.
    EXPECT_NE(strStdout.find("Authorization: Basic ***\r\n"), std::string::npos) << strStdout;
    EXPECT_NE(strStdout.find("[DATA_IN]{\"status\":200}\n"), std::string::npos) << strStdout;
    // The encoded form is the one to look for, since it is what the header carries and Base64 can
    // be decoded by anyone.
    EXPECT_EQ(strStdout.find(strEncoded), std::string::npos);
    const std::string strDebug = log->Dump();
    // Infotype 2 is libcurl's CURLINFO_HEADER_OUT, the request header block.
    EXPECT_NE(strDebug.find("libcurl  infotype:2 info:POST /x"), std::string::npos);
    EXPECT_NE(strDebug.find("Authorization: Basic ***"), std::string::npos);
    EXPECT_EQ(strDebug.find(strEncoded), std::string::npos);
    // The masking applies to the trace alone: the server still received the real credentials.
    EXPECT_EQ(server->RequestsTo("/x").at(0).Header("Authorization"), "Basic " + strEncoded);
}

TEST(CurlTraceCallback, CutsLongDataToOneDebuggerLine) {
    LogCapture& capture = LogCapture::Instance();
    const std::string strData(5000, 'x');
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(CurlTraceCallback(nullptr, CURLINFO_TEXT, const_cast<char*>(strData.data()), strData.size(), nullptr),
              0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // informational text: debugger only
    const std::string strDebug = capture.Dump();
    // The prefix takes 25 characters and the closing space and newline take 2, which leaves room
    // for 996 of the 5000 x's. The size is asserted because the substr() below needs at least
    // three characters.
    ASSERT_EQ(strDebug.size(), 1023u);
    EXPECT_EQ(strDebug.compare(0, 25, "libcurl  infotype:0 info:"), 0);
    EXPECT_EQ(strDebug.substr(strDebug.size() - 3), "x \n");
}


TEST_F(RequestTest, SuccessLeavesNoReason) {
    server->ScriptJson("/x", "{}");
    // Starts with a text of its own, so the test fails if a successful request leaves the caller's
    // old reason in place.
    std::string strReason = "unset";
    EXPECT_EQ(Post(server->BaseUrl() + "/x", "K:S", "", &strReason).nResult, 0);
    EXPECT_EQ(strReason, "");
}

// Redirects are followed to https:// only: one to plain HTTP never opens a connection, so
// neither the credentials nor the body leave TLS and no plain answer is read.
TEST_F(RequestTest, RedirectIsFollowedToHttpsOnly) {
    // One listener serves both refused cases, http and ftp. It lives through the whole loop, so
    // the single check at the end covers both.
    SilentListener plain;
    server->ScriptJson("/next", "{\"status\":200}");
    struct Case {
        const char* szName;
        std::string strLocation;
        int nExpected;
        std::string strText;
    };
    const Case cases[] = {
        {"to https", server->BaseUrl() + "/next", CURLE_OK, "{\"status\":200}"},
        {"to http", "http://127.0.0.1:" + std::to_string(plain.Port()) + "/next", CURLE_UNSUPPORTED_PROTOCOL, ""},
        {"to another scheme", "ftp://127.0.0.1:" + std::to_string(plain.Port()) + "/next",
         CURLE_UNSUPPORTED_PROTOCOL, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        server->ScriptRedirect("/x", c.strLocation);
        // The count for /next is taken per case, so requests recorded for an earlier case must be
        // dropped first.
        server->ClearRequests();
        const Answer answer = Post(server->BaseUrl() + "/x", "K:S3cretValue", "a=1");
        EXPECT_EQ(answer.nResult, c.nExpected);
        EXPECT_EQ(answer.Text(), c.strText);
        // The first case must arrive at /next exactly once. The refused ones must not arrive there
        // either, for instance through a retry over TLS.
        EXPECT_EQ(server->RequestsTo("/next").size(), c.nExpected == CURLE_OK ? 1u : 0u);
    }
    EXPECT_FALSE(plain.SomeoneConnected());
}

// At most five redirects are followed: a sixth, or a platform that redirects to itself, ends
// the transfer at once with libcurl's "too many redirects", after six requests.
TEST_F(RequestTest, RedirectsStopAfterTheFifth) {
    server->ScriptJson("/next", "{\"status\":200}");
    // "/<name>1" redirects to "/<name>2" and so on; the last one to "/next".
    auto Chain = [this](const std::string& strName, int nRedirects) {
        for (int i = 1; i <= nRedirects; ++i) {
            const std::string strTarget =
                i == nRedirects ? std::string("/next") : "/" + strName + std::to_string(i + 1);
            server->ScriptRedirect("/" + strName + std::to_string(i), server->BaseUrl() + strTarget);
        }
        return "/" + strName + "1";
    };
    server->ScriptRedirect("/loop", server->BaseUrl() + "/loop");
    struct Case {
        const char* szName;
        std::string strPath;
        int nExpected;
        size_t nRequests;  // to the server, the first one included
        int nHttpStatus;
    };
    const Case cases[] = {
        {"five redirects", Chain("five", 5), CURLE_OK, 6, 200},
        {"six redirects", Chain("six", 6), CURLE_TOO_MANY_REDIRECTS, 6, 307},
        {"redirect to itself", "/loop", CURLE_TOO_MANY_REDIRECTS, 6, 307},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.szName);
        server->ClearRequests();
        std::string strReason;
        const Answer answer = Post(server->BaseUrl() + c.strPath, "K:S", "a=1", &strReason);
        EXPECT_EQ(answer.nResult, c.nExpected);
        EXPECT_EQ(server->Requests().size(), c.nRequests);
        EXPECT_EQ(answer.nHttpStatus, c.nHttpStatus);
        if (c.nExpected == CURLE_OK) {
            EXPECT_EQ(answer.Text(), "{\"status\":200}");
        } else {
            EXPECT_EQ(strReason.rfind("the platform redirected more than 5 times, which is taken for a redirect loop: ", 0),
                      0u)
                << strReason;
        }
    }
}

// Answers up to the limit arrive whole; one byte more ends the transfer.
TEST_F(RequestTest, AnswerLongerThanTheLimitEndsTheTransfer) {
    struct Case {
        const char* szName;
        size_t nBytes;
        int nExpected;
    };
    for (const Case& c : {Case{"at the limit", kMaxResponseBytes, CURLE_OK},
                          Case{"one byte over", kMaxResponseBytes + 1, CURLE_WRITE_ERROR}}) {
        SCOPED_TRACE(c.szName);
        // A body of one repeated byte is enough, as only the number of bytes matters. The second
        // case differs from the first by a single byte, which pins the limit exactly.
        server->Script("/x", {200, std::string(c.nBytes, 'a'), "application/octet-stream"});
        std::string strReason;
        const Answer answer = Post(server->BaseUrl() + "/x", "K:S", "", &strReason);
        EXPECT_EQ(answer.nResult, c.nExpected);
        // A refused answer hands over what had arrived, never more than the limit.
        EXPECT_LE(static_cast<size_t>(answer.nRespLen), kMaxResponseBytes);
        if (c.nExpected == CURLE_OK) {
            EXPECT_EQ(static_cast<size_t>(answer.nRespLen), kMaxResponseBytes);
        } else {
            // The limit is written out in the expected text, so changing kMaxResponseBytes means
            // changing this number as well.
            EXPECT_NE(strReason.find("answer longer than 16777216 bytes"), std::string::npos) << strReason;
        }
    }
}

TEST(CurlWriteCallback, StopsAtTheLimitWithoutGrowingPastIt) {
    std::string strResp;
    std::string strChunk(16 * 1024 + 7, 'x');  // not a divisor of the limit
    size_t nTaken = 0;
    size_t nMaxCapacity = 0;
    bool bRefused = false;
    // Whole chunks fit kMaxResponseBytes / size times; the next call must refuse. A callback
    // that never refuses ends the loop there instead of growing until memory runs out.
    const size_t nMaxCalls = kMaxResponseBytes / strChunk.size() + 1;
    for (size_t nCall = 0; nCall < nMaxCalls && !bRefused; ++nCall) {
        const size_t nResult = CurlWriteCallback(&strChunk[0], 1, strChunk.size(), &strResp);
        nMaxCapacity = std::max(nMaxCapacity, strResp.capacity());
        if (nResult != strChunk.size()) {
            EXPECT_EQ(nResult, 0u);
            bRefused = true;
        } else {
            nTaken += nResult;
        }
    }
    ASSERT_TRUE(bRefused) << "took " << nTaken << " bytes in " << nMaxCalls << " calls, past the limit of "
                          << kMaxResponseBytes;
    EXPECT_EQ(strResp.size(), nTaken);
    EXPECT_GT(nTaken + strChunk.size(), kMaxResponseBytes);
    EXPECT_LE(nMaxCapacity, kMaxResponseBytes);
    // The rest up to the limit is still taken; then not one byte more.
    const size_t nRest = kMaxResponseBytes - strResp.size();
    EXPECT_EQ(CurlWriteCallback(&strChunk[0], 1, nRest, &strResp), nRest);
    EXPECT_EQ(CurlWriteCallback(&strChunk[0], 1, 1, &strResp), 0u);
    EXPECT_EQ(strResp.size(), kMaxResponseBytes);
    EXPECT_LE(strResp.capacity(), kMaxResponseBytes);
    // A count whose product with the size would overflow is refused, not wrapped.
    EXPECT_EQ(CurlWriteCallback(&strChunk[0], 2, static_cast<size_t>(-1) / 2 + 1, &strResp), 0u);
}
