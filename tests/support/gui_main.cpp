// Widget tests run with a QApplication; CTest sets QT_QPA_PLATFORM=offscreen.
#include <QApplication>

#include <gtest/gtest.h>

#include "platform/HttpClient.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    korvalen::CurlGlobal curl;
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
