// Core tests run with a QCoreApplication, so that workers' hand-overs reach a real GUI thread.
#include <QCoreApplication>

#include <gtest/gtest.h>

#include "platform/HttpClient.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    korvalen::CurlGlobal curl;
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
