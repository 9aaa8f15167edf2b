/*
 * Runs all tests under one TApplication, created after GoogleTest has taken its own flags out of
 * argv.
 */
#include <gtest/gtest.h>

#include "Application.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    TApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
