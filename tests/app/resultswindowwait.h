// Waits until the results window shows the answer to its newest read (it
// reads in a thread of its own).
#pragma once

#include <QTest>

#include "frmResults.h"

namespace resultswindowtest {

[[nodiscard]] inline bool Settled(const TfrmResults &w) {
    return QTest::qWaitFor([&] { return !w.Reading(); }, 15000);
}

}  // namespace resultswindowtest
