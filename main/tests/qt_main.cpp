#include <QApplication>

#include <gtest/gtest.h>

#include "main/startup.hpp"

// GoogleTest on a real QApplication; the platform comes from the environment
// (offscreen under CTest).
int main(int argc, char** argv) {
    QApplication application(argc, argv);
    setUpApplication();
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
