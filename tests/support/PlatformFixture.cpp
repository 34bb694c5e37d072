/*
 * Brings a test to the point where the library is initialised and registered against a local
 * PlatformServer, and checks the requests it then sends. SetUp comes first, since the other steps
 * use its server and log. Register discards its own request and log lines, so that later checks
 * see only what the test itself caused.
 */
#include "PlatformFixture.h"

#include <openssl/evp.h>

#include "quorvane.h"

namespace quorvane_test {

std::string Base64Of(const std::string& strBytes) {
    // Four characters for each started group of three bytes, plus the terminator EVP_EncodeBlock
    // writes but does not count: 4 bytes need 9, and the resize leaves 8.
    std::string strOut(4 * ((strBytes.size() + 2) / 3) + 1, '\0');
    const int nLen = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(&strOut[0]),
                                     reinterpret_cast<const unsigned char*>(strBytes.data()),
                                     static_cast<int>(strBytes.size()));
    strOut.resize(static_cast<size_t>(nLen));
    return strOut;
}

void ExpectPlatformRequestShape(const RecordedRequest& request, const std::string& strUserPwd) {
    EXPECT_EQ(request.strMethod, "POST");
    EXPECT_EQ(request.HeaderCount("Authorization"), 1u);
    EXPECT_EQ(request.Header("Authorization"), "Basic " + Base64Of(strUserPwd));
    EXPECT_EQ(request.HeaderCount("User-Agent"), 0u);
    EXPECT_EQ(request.Header("Content-Type"), "application/x-www-form-urlencoded");
}

void PlatformTest::SetUp() {
    log = &LogCapture::Instance();
    UseTestCaBundle();
    server.reset(new PlatformServer());
    MarkLog();
}

void PlatformTest::Init() { Init(server->BaseUrl(), server->BaseUrl()); }

void PlatformTest::Init(const std::string& strPlatformDomain, const std::string& strPushDomain) {
    ASSERT_EQ(Quorvane_init_ex(strPlatformDomain.c_str(), strPushDomain.c_str()), QUORVANE_OK);
}

void PlatformTest::InitAndRegister() {
    // A failed ASSERT only leaves the function it stands in; this wrapper keeps Register from
    // running after a failed Init.
    ASSERT_NO_FATAL_FAILURE(Init());
    Register();
}

void PlatformTest::Register() {
    server->ScriptRegistration(kClientId, kMqttsUri);
    ASSERT_EQ(Quorvane_register(kAppKey, kAppSecret), QUORVANE_OK) << log->Dump();
    server->ClearRequests();
    MarkLog();
}

RecordedRequest PlatformTest::OnlyRequestTo(const std::string& strPath) const {
    const std::vector<RecordedRequest> vecAll = server->Requests();
    EXPECT_EQ(vecAll.size(), 1u);
    for (const auto& request : vecAll) {
        if (request.strPath == strPath) return request;
    }
    ADD_FAILURE() << "no request to " << strPath;
    return RecordedRequest();
}

}  // namespace quorvane_test
