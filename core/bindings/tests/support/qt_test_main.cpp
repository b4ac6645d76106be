// The main of every PelmoraCore test program: the tests run on a QCoreApplication's thread.
// Death tests start a fresh copy of the program, so each one makes its own start-up check.

#include <QCoreApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    return RUN_ALL_TESTS();
}
