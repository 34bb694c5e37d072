#include <gtest/gtest.h>

#include "SdkContext.h"
#include "quorvane.h"

TEST(Lifecycle, NullArgumentsAreRefused) {
    EXPECT_EQ(Quorvane_init_ex(nullptr, "b"), QUORVANE_E_NULL_ARGUMENT);
    EXPECT_EQ(InitCount(), 0);
}
