// SPDX-License-Identifier: GPL-3.0-or-later
// gtest main for the window tests: one QApplication on the offscreen platform, and the standard
// error report captured instead of shown in a box.
#include "qt_test_support.h"

#include "lumoApp.h"

#include <QApplication>
#include <gtest/gtest.h>

QStringList &ReportedErrors()
{
    static QStringList errors;
    return errors;
}

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Batuka"));
    lumo::SetErrorReporter([](const QString &text) { ReportedErrors() << text; });
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
