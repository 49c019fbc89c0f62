// The line toggler against the simulated cable: its rhythm, where a stop
// request takes effect, and that the port close waits for it.
#include <QTest>
#include <chrono>
#include <memory>
#include <system_error>
#include <thread>

#include "Thread.h"
#include "backend.h"
#include "simcable.h"
#include "testmain.h"

using namespace std::chrono;

class TestToggler : public QObject {
    Q_OBJECT

    plat::HANDLE device = 0;
    plat::HANDLE connectPort = 0;
    TToggleTarget target;

    // True while the device port's RTS is up, as its connect-side CTS sees it.
    bool rtsHigh() {
        plat::DCB dcb;
        return plat::GetCommState(device, dcb) && dcb.fRtsControl == plat::RTS_CONTROL_ENABLE;
    }

  private slots:
    void init() {
        INSTALL_SIMULATED_CABLE("line=instant");
        device = plat::CreateFileA("COM3");
        connectPort = plat::CreateFileA("COM1");
        QVERIFY(device > 0 && connectPort > 0);
        plat::EscapeCommFunction(device, plat::CLRRTS);
        target.ToggleHandle = device;
        target.ToggleSetFunc = plat::SETRTS;
        target.ToggleClearFunc = plat::CLRRTS;
    }

    void cleanup() {
        TMyThread::WaitForAll();
        plat::CloseHandle(device);
        plat::CloseHandle(connectPort);
    }

    // The line goes up at once, then every 200 ms, down 100 ms after each
    // rise; the waiting side sees every edge as an event.
    void togglesAsSquareWave() {
        plat::SetCommMask(connectPort, plat::EV_CTS);
        plat::HANDLE event = plat::CreateEventA();
        plat::OVERLAPPED overlapped{event};
        auto *toggler = new TMyThread(target);
        int edges = 0;
        const auto start = steady_clock::now();
        while (steady_clock::now() - start < milliseconds(650)) {
            plat::DWORD seen = 0;
            plat::ResetEvent(event);
            QVERIFY(plat::WaitCommEvent(connectPort, &seen, &overlapped));
            if (plat::WaitForSingleObject(event, 300) == plat::WAIT_OBJECT_0 &&
                (seen & plat::EV_CTS))
                ++edges;
        }
        toggler->Terminate();
        TMyThread::WaitForAll();
        plat::SetCommMask(connectPort, 0);  // completes the last pending wait
        plat::CloseHandle(event);
        // 650 ms hold rises at 0, 200, 400, 600 and falls at 100, 300, 500:
        // at least six edges, however the scheduler delays a sleep.
        QVERIFY2(edges >= 6, qPrintable(QString::number(edges)));
        QVERIFY(edges <= 8);
        QVERIFY(!rtsHigh());
    }

    // A stop requested while the line is up still lowers it, and the thread
    // ends only after the second sleep.
    void stopWhileHighLowersTheLine() {
        auto *toggler = new TMyThread(target);
        QTRY_VERIFY_WITH_TIMEOUT(rtsHigh(), 1000);
        const auto stopAt = steady_clock::now();
        toggler->Terminate();
        TMyThread::WaitForAll();
        const auto ended = steady_clock::now() - stopAt;
        QVERIFY(!rtsHigh());
        QVERIFY2(ended >= milliseconds(100),
                 qPrintable(QString::number(duration_cast<milliseconds>(ended).count())));
        QVERIFY(ended < milliseconds(1000));
    }

    // When the system cannot start the thread the constructor throws and
    // counts nothing: the port close does not wait for a toggler that never
    // ran, and the next toggler starts as usual.
    void failedStartIsNotCounted() {
        TMyThread::SetThreadStarter([](std::function<void()>) -> std::thread {
            throw std::system_error(
                std::make_error_code(std::errc::resource_unavailable_try_again));
        });
        QVERIFY_THROWS_EXCEPTION(std::system_error, (void)new TMyThread(target));
        TMyThread::SetThreadStarter({});
        QVERIFY(!rtsHigh());

        auto returned = std::make_shared<std::atomic<bool>>(false);
        std::thread([returned] {
            TMyThread::WaitForAll();
            returned->store(true);
        }).detach();
        QTRY_VERIFY_WITH_TIMEOUT(returned->load(), 2000);

        auto *toggler = new TMyThread(target);
        QTRY_VERIFY_WITH_TIMEOUT(rtsHigh(), 1000);
        toggler->Terminate();
        TMyThread::WaitForAll();
        QVERIFY(!rtsHigh());
    }

    // A toggler left running on a port that is then closed fails its escape
    // calls cleanly and touches nothing else.
    void closedPortIsNotTouched() {
        auto *toggler = new TMyThread(target);
        QTest::qWait(50);
        plat::CloseHandle(device);
        QVERIFY(!plat::EscapeCommFunction(device, plat::SETRTS));
        const plat::HANDLE again = plat::CreateFileA("COM3");
        QVERIFY(again != plat::INVALID_HANDLE_VALUE);
        QVERIFY(again != device);  // a new handle value: the toggler's is dead
        // Any toggle of the reopened port's RTS would show as a CTS change
        // at the connect port.
        plat::EscapeCommFunction(again, plat::CLRRTS);
        plat::SetCommMask(connectPort, plat::EV_CTS);
        plat::HANDLE event = plat::CreateEventA();
        plat::OVERLAPPED overlapped{event};
        plat::DWORD seen = 0;
        QVERIFY(plat::WaitCommEvent(connectPort, &seen, &overlapped));
        const plat::DWORD waited = plat::WaitForSingleObject(event, 450);
        if (waited != plat::WAIT_OBJECT_0) plat::SetCommMask(connectPort, 0);
        plat::CloseHandle(event);
        QCOMPARE(waited, plat::WAIT_TIMEOUT);
        QCOMPARE(seen & plat::EV_CTS, plat::DWORD(0));
        toggler->Terminate();
        TMyThread::WaitForAll();
        plat::CloseHandle(again);
        device = 0;
    }
};

TEST_GUILESS_MAIN(TestToggler)
#include "tst_toggler.moc"
