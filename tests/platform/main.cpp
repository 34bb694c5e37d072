// The platform tests' main: either one child action (see PlatformChild.h) or the tests.
#include <gtest/gtest.h>

#include "PlatformChild.h"

int main(int argc, char** argv) {
    const int nChildExit = quorvane_test::RunChildActionFromArguments(argc, argv);
    if (nChildExit >= 0) return nChildExit;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
