// Quorvane_strerror: a sentence for every code of the header, the families decoded, libcurl's
// own texts for the transport family, "unknown result code" for everything else.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "quorvane.h"

namespace {

const std::string kUnknown = "unknown result code";

// Building a std::string from a null pointer is undefined, so null becomes a text that fails the
// comparison and shows up in the message.
std::string Text(int32_t nCode) {
    const char* szText = Quorvane_strerror(nCode);
    return szText != nullptr ? szText : "(null)";
}

// A code with fragments of its text; checking fragments leaves the rest of the wording free to
// change.
struct TextCase {
    int32_t nCode;
    std::vector<std::string> vecParts;  // each must appear in the text
};

// Makes GoogleTest name a failing case by its code instead of dumping the bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* os) { *os << c.nCode; }

class StrerrorText : public ::testing::TestWithParam<TextCase> {};

}  // namespace

TEST_P(StrerrorText, NamesTheMeaning) {
    const std::string strText = Text(GetParam().nCode);
    for (const std::string& strPart : GetParam().vecParts) EXPECT_NE(strText.find(strPart), std::string::npos) << strText;
}

INSTANTIATE_TEST_SUITE_P(
    Codes, StrerrorText,
    ::testing::Values(
        TextCase{QUORVANE_OK, {"success"}},
        TextCase{QUORVANE_E_NULL_ARGUMENT, {"argument is null", "Quorvane_setReconnect: the delays are invalid"}},
        TextCase{QUORVANE_E_NOT_CONFIGURED, {"app key", "base URL"}},
        TextCase{QUORVANE_E_NOT_REGISTERED, {"not registered"}},
        TextCase{QUORVANE_E_NO_CLIENT, {"no MQTT client"}},
        TextCase{QUORVANE_E_IN_CALLBACK, {"inside one of the library's callbacks"}},
        TextCase{QUORVANE_E_PUBLISH_WINDOW_FULL, {"in-flight window", "not sent"}},
        TextCase{QUORVANE_E_NO_MEMORY, {"memory"}},
        // Where a platform status collides with the library's own code, both readings.
        TextCase{QUORVANE_E_BAD_RESPONSE, {"not JSON", "status 1"}},
        TextCase{QUORVANE_E_BAD_MEMBER, {"lacks a member", "status 2"}},
        // MQTT: broker refusals and the library's negative codes that share the number.
        TextCase{20001, {"cannot be reached", "TLS", "does not match the host name", "TLS 1.2", "closed the connection",
                         "-1", "CONNACK 1"}},
        TextCase{20002, {"client identifier", "CONNACK 2", "-2"}},
        TextCase{20003, {"unavailable", "CONNACK 3", "not connected", "-3"}},
        TextCase{20004, {"user name or password", "CONNACK 4", "in flight", "-4"}},
        TextCase{20005, {"not authorised", "CONNACK 5", "UTF-8", "-5"}},
        TextCase{20009, {"QoS"}},
        TextCase{20014, {"scheme"}},
        TextCase{20128, {"refused the subscription"}},
        TextCase{20999, {"MQTT library failed"}},
        TextCase{30001, {"creating the MQTT client failed"}},
        TextCase{40400, {"malformed"}},
        TextCase{40401, {"app key or app secret"}},
        TextCase{40404, {"does not know this client"}},
        TextCase{40429, {"gateway", "HTTP status 429"}},
        TextCase{40777, {"status of its own", "HTTP status"}},
        TextCase{QUORVANE_E_NOT_CONFIGURED, {"https://", "broker URI", "ssl://", "40401"}},
        TextCase{60001, {"redirected"}},
        TextCase{60002, {"no transfer could be set up"}},
        TextCase{60003, {"not initialised"}},
        TextCase{60023, {"16 MiB"}},
        TextCase{QUORVANE_E_TOO_MANY_REDIRECTS, {"more than 5 times", "redirect loop"}},
        TextCase{60058, {"client certificate"}}));

// Starts at 1 because 60000 itself is no transport code (see the unknown codes below). Position 0
// demands the prefix and libcurl's text at the very start, while a further hint may follow, as the
// "redirected" expected of 60001 does.
TEST(Strerror, TransportCodesCarryLibcurlsText) {
    for (int n = 1; n < CURL_LAST; ++n) {
        const std::string strCurl = curl_easy_strerror(static_cast<CURLcode>(n));
        EXPECT_EQ(Text(60000 + n).find("HTTPS request to the platform failed: " + strCurl), 0u) << n;
    }
}

// Mostly the edges of the families: the bare bases such as 20000 and 60000, the neighbours 50001
// and 50003 of the known 50002, and 60000 + CURL_LAST, the first number past libcurl's codes.
TEST(Strerror, CodesOutsideEveryFamilyAreUnknown) {
    for (const int32_t nCode : {-1, 1, 200, 9999, 10000, 10007, 19999, 20000, 30000, 40000, 50000,
                                50001, 50003, 59999, 60000, 60000 + CURL_LAST, 69999, 70000, INT32_MIN, INT32_MAX}) {
        EXPECT_EQ(Text(nCode), kUnknown) << nCode;
    }
}

TEST(Strerror, TextsAreDistinctStableAndSafeFromManyThreads) {
    const std::vector<int32_t> vecCodes = {0,     10001, 10002, 10003, 10004, 10005, 10006, 20001, 20002, 20003,
                                           20004, 20005, 20128, 40001, 40002, 40401, 50002, 60007, 60028, 60035};
    // A set drops duplicates, so equal sizes mean that no two of these codes share a text.
    std::set<std::string> texts;
    for (const int32_t nCode : vecCodes) texts.insert(Text(nCode));
    EXPECT_EQ(texts.size(), vecCodes.size());

    // The same static text each time, from every thread, the first call included.
    std::vector<const char*> vecSeen(8, nullptr);
    // Each thread writes only its own element of vecSeen, and the vector is not resized while they
    // run, so no lock is needed.
    std::vector<std::thread> threads;
    for (size_t i = 0; i < vecSeen.size(); ++i) {
        threads.emplace_back([&vecSeen, i] {
            // The remainder keeps the code within 60001 to 60000 + CURL_LAST - 1: n = 0 gives
            // 60001, and after the last libcurl code it starts over. The threads thus ask for many
            // texts at once before all settle on 60035.
            for (int n = 0; n < 200; ++n) vecSeen[i] = Quorvane_strerror(60000 + 1 + n % (CURL_LAST - 1));
            vecSeen[i] = Quorvane_strerror(60035);
        });
    }
    // Joining first makes the threads' writes visible to the comparison below.
    for (std::thread& thread : threads) thread.join();
    // On const char* EXPECT_EQ compares addresses, not characters: the threads must have received
    // the very same storage.
    for (const char* szSeen : vecSeen) EXPECT_EQ(szSeen, Quorvane_strerror(60035));
}
