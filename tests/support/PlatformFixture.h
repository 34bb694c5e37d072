// What the platform-access tests share: a fixture with log capture, the test CA as bundle
// and a PlatformServer, and the checks of the request shape every platform call has.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "LogCapture.h"
#include "PlatformServer.h"
#include "TestPki.h"

namespace quorvane_test {

// Standard Base64 of the bytes, computed here independently of the library's encoder.
std::string Base64Of(const std::string& strBytes);

// POST, exactly one "Authorization: Basic <base64 of strUserPwd>", no User-Agent, the form
// content type.
void ExpectPlatformRequestShape(const RecordedRequest& request, const std::string& strUserPwd);

class PlatformTest : public ::testing::Test {
protected:
    static constexpr const char* kAppKey = "K";
    static constexpr const char* kAppSecret = "S3cretValue";  // must never appear in a line
    static constexpr const char* kClientId = "C";
    static constexpr const char* kMqttsUri = "mqtts://127.0.0.1:8883";

    void SetUp() override;

    // Quorvane_init_ex with the server's URL as both base URLs (or the ones given).
    void Init();
    void Init(const std::string& strPlatformDomain, const std::string& strPushDomain);
    // A successful registration as kAppKey/kAppSecret, then a fresh record and mark.
    void Register();
    // Init, then Register.
    void InitAndRegister();

    // Lines written since the last InitAndRegister (or since SetUp).
    std::vector<LogLine> NewLines() const { return log->LinesSince(nMark); }
    void MarkLog() { nMark = log->Mark(); }
    // The one request recorded since the mark, to strPath; fails the test otherwise.
    RecordedRequest OnlyRequestTo(const std::string& strPath) const;

    LogCapture* log = nullptr;
    std::unique_ptr<PlatformServer> server;
    size_t nMark = 0;
};

}  // namespace quorvane_test
