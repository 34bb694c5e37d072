// The base of the message-channel tests that connect with the application's callbacks: log
// capture with a mark at the start, an AppCallbacks, the brokers' plain listeners allowed,
// and the channel ended after each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "LogCapture.h"
#include "MqttPeer.h"
#include "quorvane.h"

namespace quorvane_test {

class ChannelTest : public ::testing::Test {
protected:
    void SetUp() override {
        nMark = LogCapture::Instance().Mark();
        AllowPlaintextBroker();
    }
    void TearDown() override {
        Quorvane_disconnect_ex();
        Quorvane_destroy();
    }
    // Registers the URI and connects with the app's callbacks.
    void Connect(const std::string& strUri) {
        SetRegistration(strUri);
        ClientCallbacks callbacks = app.Record();
        ASSERT_EQ(Quorvane_connect_ex(&callbacks), QUORVANE_OK) << Log().Dump();
    }
    LogCapture& Log() { return LogCapture::Instance(); }

    AppCallbacks app;
    size_t nMark = 0;  // the log's length when the test began
};

}  // namespace quorvane_test
