// A locked station's state: who unlocked it, and the wait after failures.
#include <QTest>

#include "lockstate.h"
#include "testmain.h"

using namespace std::chrono_literals;

class TestLockState : public QObject {
    Q_OBJECT
    using Lock = core::StationLock;

  private slots:
    void stationNotLockedStaysOpen() {
        Lock lock(false);
        QVERIFY(!lock.Locked());
        lock.Succeeded("alice");
        QVERIFY(lock.Engineer().empty());
        QVERIFY(!lock.Locked());
    }

    void unlockAndLock() {
        Lock lock(true);
        QVERIFY(lock.Locked());
        lock.Succeeded("alice");
        QVERIFY(!lock.Locked());
        QCOMPARE(lock.Engineer(), std::string("alice"));
        QCOMPARE(lock.Lock(), std::string("alice"));
        QVERIFY(lock.Locked());
        QCOMPARE(lock.Lock(), std::string());
    }

    // Four failures cost nothing; the fifth in a row makes the next attempt
    // wait 30 s, as does every further one until an unlock succeeds.
    void fiveFailuresInARowWait() {
        Lock lock(true);
        const Lock::Clock::time_point t0{};
        for (int i = 0; i < 4; ++i) {
            lock.Failed(t0 + i * 1s);
            QCOMPARE(lock.WaitLeft(t0 + i * 1s), Lock::Clock::duration::zero());
        }
        lock.Failed(t0 + 10s);
        QCOMPARE(lock.FailuresInARow(), 5);
        QCOMPARE(lock.WaitLeft(t0 + 10s), Lock::Clock::duration(30s));
        QCOMPARE(lock.WaitLeft(t0 + 39s), Lock::Clock::duration(1s));
        QCOMPARE(lock.WaitLeft(t0 + 40s), Lock::Clock::duration::zero());
        lock.Failed(t0 + 41s);
        QCOMPARE(lock.WaitLeft(t0 + 41s), Lock::Clock::duration(30s));
        lock.Succeeded("dave");
        QCOMPARE(lock.FailuresInARow(), 0);
        lock.Lock();
        lock.Failed(t0 + 50s);
        QCOMPARE(lock.WaitLeft(t0 + 50s), Lock::Clock::duration::zero());
    }
};

TEST_APPLESS_MAIN(TestLockState)
#include "tst_lockstate.moc"
