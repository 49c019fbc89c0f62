// The Qt Test suites of one test folder are compiled into one program, a few
// sources at a time as one file, so that Qt's headers are parsed a few times
// per folder rather than once per suite. Each suite adds itself under the
// name of its source file (tst_frmmain for tst_frmmain.cpp); the program's
// first argument names the suite, and the rest are the suite's own:
//
//     tests/app/tests_app tst_frmmain -functions
//
// A suite ends with one of the macros below in place of QTEST_MAIN and its
// kin; each sets up the application as they do.
#pragma once

#include <QTest>

namespace testmain {

using Main = int (*)(int argc, char **argv);

// Adds the suite of the source file `file` (its __FILE__), run by `main`
// with the program's arguments after the suite's name.
bool Add(const char *file, Main main);

// The suite the program runs (its first argument), for a suite that starts
// the program again as a helper of its own.
const char *Current();

}  // namespace testmain

#define TESTMAIN_ADD(function)                                                    \
    namespace {                                                                   \
    [[maybe_unused]] const bool added_##function = testmain::Add(__FILE__, function); \
    }

#define TESTMAIN_WRAPPER(TestObject, ...)                                          \
    namespace {                                                                    \
    int Main##TestObject(int argc, char *argv[]) {                                 \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();         \
        __VA_ARGS__                                                                \
        TestObject tc;                                                             \
        QTEST_SET_MAIN_SOURCE_PATH                                                 \
        return QTest::qExec(&tc, argc, argv);                                      \
    }                                                                              \
    }                                                                              \
    TESTMAIN_ADD(Main##TestObject)

// As QTEST_MAIN: a QApplication (in a program with Qt Widgets).
#define TEST_MAIN(TestObject) TESTMAIN_WRAPPER(TestObject, QTEST_MAIN_SETUP())
// As QTEST_GUILESS_MAIN: a QCoreApplication.
#define TEST_GUILESS_MAIN(TestObject) TESTMAIN_WRAPPER(TestObject, QTEST_QAPP_SETUP(QCoreApplication))
// As QTEST_APPLESS_MAIN: no application object.
#define TEST_APPLESS_MAIN(TestObject) TESTMAIN_WRAPPER(TestObject)
