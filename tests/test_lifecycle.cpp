#include <gtest/gtest.h>

#include "LogCapture.h"
#include "SdkContext.h"
#include "quorvane.h"

using quorvane_test::LogCapture;

TEST(Lifecycle, NullArgumentsAreRefused) {
    LogCapture& log = LogCapture::Instance();
    EXPECT_EQ(Quorvane_init_ex(nullptr, "b"), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_EQ(InitCount(), 0);
    EXPECT_TRUE(log.Lines().empty());
}
