// The simulated cable's SerialLine and ControlDevice, used directly: wiring of
// the modem lines, the receive buffer, timing on the wire, flow control, and
// what a pulled cable and a closed port do to calls in progress.
#include <QTest>
#include <atomic>
#include <thread>

#include "backend.h"
#include "simcable.h"
#include "simtestutil.h"
#include "testmain.h"

using namespace plat;
using namespace std::chrono_literals;
using simtest::ByteArray;
using simtest::In;
using simtest::MsSince;
using simtest::Pattern;

class TestSimCable : public QObject {
    Q_OBJECT

  private slots:
    void modemWiring_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("toggleDevice");
        QTest::addColumn<DWORD>("setCode");
        QTest::addColumn<DWORD>("clearCode");
        QTest::addColumn<DWORD>("deviceEvents");
        QTest::addColumn<DWORD>("connectEvents");

        QTest::newRow("device RTS") << "" << true << SETRTS << CLRRTS << DWORD(0) << EV_CTS;
        QTest::newRow("device RTS, open=rts")
            << "open=rts" << true << SETRTS << CLRRTS << DWORD(0) << DWORD(0);
        QTest::newRow("device DTR") << "" << true << SETDTR << CLRDTR << DWORD(0) << EV_DSR;
        QTest::newRow("device DTR, open=dtr")
            << "open=dtr" << true << SETDTR << CLRDTR << DWORD(0) << DWORD(0);
        QTest::newRow("connect RTS")
            << "" << false << SETRTS << CLRRTS << (EV_CTS | EV_RING) << DWORD(0);
        QTest::newRow("connect RTS, open=cts")
            << "open=cts" << false << SETRTS << CLRRTS << EV_RING << DWORD(0);
        QTest::newRow("connect RTS, open=ri")
            << "open=ri" << false << SETRTS << CLRRTS << EV_CTS << DWORD(0);
        QTest::newRow("connect DTR")
            << "" << false << SETDTR << CLRDTR << (EV_DSR | EV_RLSD) << DWORD(0);
        QTest::newRow("connect DTR, open=dsr")
            << "open=dsr" << false << SETDTR << CLRDTR << EV_RLSD << DWORD(0);
        QTest::newRow("connect DTR, open=dcd")
            << "open=dcd" << false << SETDTR << CLRDTR << EV_DSR << DWORD(0);
        QTest::newRow("all paths open") << "open=rts,open=dtr,open=cts,open=dsr,open=ri,open=dcd"
                                        << false << SETDTR << CLRDTR << DWORD(0) << DWORD(0);
    }

    // Each output reaches exactly the inputs it is wired to, and every edge
    // is reported, also a pulse that came back between two looks.
    void modemWiring() {
        QFETCH(QString, switches);
        QFETCH(bool, toggleDevice);
        QFETCH(DWORD, setCode);
        QFETCH(DWORD, clearCode);
        QFETCH(DWORD, deviceEvents);
        QFETCH(DWORD, connectEvents);

        MAKE_SIMULATED_CABLE(cable, switches.toStdString());
        auto device = cable->openPort("COM3");
        auto connect = cable->openPort("COM1");
        QVERIFY(device && connect);
        SerialLine &toggled = toggleDevice ? *device : *connect;
        device->takeModemChanges();
        connect->takeModemChanges();

        // The outputs are high after open: lowering them is the first edge.
        QVERIFY(toggled.escape(clearCode));
        QCOMPARE(device->takeModemChanges(), deviceEvents);
        QCOMPARE(connect->takeModemChanges(), connectEvents);

        QVERIFY(toggled.escape(clearCode));  // no change
        QCOMPARE(device->takeModemChanges(), DWORD(0));
        QCOMPARE(connect->takeModemChanges(), DWORD(0));

        QVERIFY(toggled.escape(setCode));
        QVERIFY(toggled.escape(clearCode));
        QCOMPARE(device->takeModemChanges(), deviceEvents);
        QCOMPARE(connect->takeModemChanges(), connectEvents);

        // The level shows in getState as fRtsControl / fDtrControl, and in
        // the wired inputs' modem status.
        const auto levelsOf = [](DWORD events) {
            return ((events & EV_CTS) ? MS_CTS_ON : 0) | ((events & EV_DSR) ? MS_DSR_ON : 0) |
                   ((events & EV_RLSD) ? MS_RLSD_ON : 0) | ((events & EV_RING) ? MS_RING_ON : 0);
        };
        DWORD deviceLevels = 0, connectLevels = 0;
        QVERIFY(device->modemStatus(&deviceLevels) && connect->modemStatus(&connectLevels));
        QCOMPARE(deviceLevels & levelsOf(deviceEvents), DWORD(0));
        QCOMPARE(connectLevels & levelsOf(connectEvents), DWORD(0));
        DCB dcb;
        QVERIFY(toggled.escape(setCode));
        QVERIFY(device->modemStatus(&deviceLevels) && connect->modemStatus(&connectLevels));
        QCOMPARE(deviceLevels & levelsOf(deviceEvents), levelsOf(deviceEvents));
        QCOMPARE(connectLevels & levelsOf(connectEvents), levelsOf(connectEvents));
        QVERIFY(toggled.getState(dcb));
        if (setCode == SETRTS) {
            QCOMPARE(dcb.fRtsControl, RTS_CONTROL_ENABLE);
        } else {
            QCOMPARE(dcb.fDtrControl, DTR_CONTROL_ENABLE);
        }
    }

    void escapeRefusesOtherCodes() {
        MAKE_SIMULATED_CABLE(cable, "");
        auto line = cable->openPort("COM1");
        QVERIFY(line);
        for (DWORD code : {DWORD(0), DWORD(1), DWORD(2), DWORD(7), DWORD(9), MAXDWORD}) {
            QVERIFY(!line->escape(code));
        }
    }

    // An input whose driving end is not open reads low: opening the other end
    // (which raises RTS and DTR) and closing it are edges.
    void inputsFollowTheOtherEndsOpenAndClose() {
        MAKE_SIMULATED_CABLE(cable, "");
        auto device = cable->openPort("COM3");
        QVERIFY(device);
        QCOMPARE(device->takeModemChanges(), DWORD(0));
        auto connect = cable->openPort("COM1");
        QVERIFY(connect);
        QCOMPARE(device->takeModemChanges(), EV_MODEM_ALL);
        QVERIFY(connect->close());
        QCOMPARE(device->takeModemChanges(), EV_MODEM_ALL);
        QVERIFY(!connect->close());
        QCOMPARE(connect->takeModemChanges(), DWORD(0));
    }

    // A port opened while the other end was already moving its lines starts
    // counting from its own open.
    void changesCountFromOpen() {
        MAKE_SIMULATED_CABLE(cable, "");
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        QVERIFY(connect->escape(CLRRTS));
        QVERIFY(device->close());
        device = cable->openPort("COM3");
        QVERIFY(device);
        QCOMPARE(device->takeModemChanges(), DWORD(0));
    }

    void receiveBufferHolds4096() {
        MAKE_SIMULATED_CABLE(cable, "line=instant");
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        const auto sent = Pattern(5000);
        const auto w = connect->write(sent.data(), sent.size(), In(1s));
        QVERIFY(w.ok);
        QCOMPARE(w.done, sent.size());
        std::vector<BYTE> got(5000);
        const auto r = device->read(got.data(), got.size(), Clock::now());
        QVERIFY(r.ok);
        QCOMPARE(r.done, std::size_t(4096));
        QCOMPARE(ByteArray(got.data(), 4096), ByteArray(sent.data(), 4096));
    }

    // A reader that is waiting takes bytes as they arrive, so a transfer
    // larger than the buffer is not cut to 4096.
    void waitingReaderTakesMoreThanTheBuffer() {
        MAKE_SIMULATED_CABLE(cable, "");
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        DCB dcb;
        QVERIFY(connect->getState(dcb));
        dcb.BaudRate = 115200;  // 4096 bytes take 356 ms: time enough to start reading
        QVERIFY(connect->setState(dcb));
        QVERIFY(device->setState(dcb));
        const auto sent = Pattern(10000);
        std::vector<BYTE> got(sent.size());
        SerialLine::Transfer r;
        std::atomic<bool> started{false};
        std::thread reader([&] {
            started = true;
            r = device->read(got.data(), got.size(), In(10s));
        });
        while (!started) std::this_thread::sleep_for(1ms);
        const auto w = connect->write(sent.data(), sent.size(), In(10s));
        reader.join();
        QVERIFY(w.ok && r.ok);
        QCOMPARE(r.done, sent.size());
        QCOMPARE(ByteArray(got), ByteArray(sent));
    }

    // Bytes arrive as each one finishes, not all at the end of the write.
    void bytesArriveWhileTheWriteRuns() {
        MAKE_SIMULATED_CABLE(cable, "");  // 9600 8N1: 512 bytes take about 533 ms
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        const auto sent = Pattern(512);
        std::atomic<bool> started{false};
        std::thread writer([&] {
            started = true;
            connect->write(sent.data(), sent.size(), In(5s));
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::vector<BYTE> got(512);
        const auto first = device->read(got.data(), got.size(), In(250ms));
        writer.join();
        QVERIFY(first.ok);
        QVERIFY2(first.done > 0 && first.done < 512, qPrintable(QString::number(first.done)));
        const auto rest =
            device->read(got.data() + first.done, got.size() - first.done, Clock::now());
        QCOMPARE(first.done + rest.done, std::size_t(512));
        QCOMPARE(ByteArray(got), ByteArray(sent));
    }

    // With CTS flow control a write sends nothing while CTS is low; it starts
    // as soon as the other end raises RTS.
    void ctsFlowControlHoldsTheWrite() {
        MAKE_SIMULATED_CABLE(cable, "line=instant");
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        DCB dcb;
        QVERIFY(device->getState(dcb));
        dcb.fOutxCtsFlow = true;
        QVERIFY(device->setState(dcb));
        QVERIFY(connect->escape(CLRRTS));

        const auto sent = Pattern(10);
        auto start = Clock::now();
        auto w = device->write(sent.data(), sent.size(), In(200ms));
        QVERIFY(w.ok);
        QCOMPARE(w.done, std::size_t(0));
        QVERIFY(MsSince(start) >= 190);
        std::vector<BYTE> got(10);
        QCOMPARE(connect->read(got.data(), got.size(), Clock::now()).done, std::size_t(0));

        std::thread raiser([&] {
            std::this_thread::sleep_for(100ms);
            connect->escape(SETRTS);
        });
        start = Clock::now();
        w = device->write(sent.data(), sent.size(), In(5s));
        const auto waited = MsSince(start);
        raiser.join();
        QVERIFY(w.ok);
        QCOMPARE(w.done, sent.size());
        QVERIFY(waited >= 90 && waited < 3000);
        QCOMPARE(connect->read(got.data(), got.size(), Clock::now()).done, sent.size());
        QCOMPARE(ByteArray(got), ByteArray(sent));
    }

    // open=cts breaks connect RTS -> device CTS: flow control then never lets
    // the device port send.
    void ctsFlowControlWithBrokenPath() {
        MAKE_SIMULATED_CABLE(cable, "line=instant,open=cts");
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        DCB dcb;
        QVERIFY(device->getState(dcb));
        dcb.fOutxCtsFlow = true;
        QVERIFY(device->setState(dcb));
        const BYTE byte = 0x55;
        QCOMPARE(device->write(&byte, 1, In(100ms)).done, std::size_t(0));
        QCOMPARE(connect->write(&byte, 1, In(100ms)).done, std::size_t(1));
    }

    void closeEndsABlockedRead() {
        MAKE_SIMULATED_CABLE(cable, "");
        auto device = cable->openPort("COM3");
        SerialLine::Transfer r;
        BYTE buffer[8];
        std::atomic<bool> started{false};
        std::thread reader([&] {
            started = true;
            r = device->read(buffer, sizeof buffer, std::nullopt);
        });
        while (!started) std::this_thread::sleep_for(1ms);
        std::this_thread::sleep_for(100ms);
        QVERIFY(device->close());
        reader.join();
        QVERIFY(!r.ok);
        QCOMPARE(r.done, std::size_t(0));
    }

    // Closing a port during a write ends the write; what had not left yet
    // never arrives.
    void closeEndsAWrite() {
        MAKE_SIMULATED_CABLE(cable, "");
        auto connect = cable->openPort("COM1");
        auto device = cable->openPort("COM3");
        DCB dcb;
        QVERIFY(connect->getState(dcb));
        dcb.BaudRate = 300;  // 33 ms a byte
        QVERIFY(connect->setState(dcb));
        QVERIFY(device->setState(dcb));
        const auto sent = Pattern(100);
        SerialLine::Transfer w;
        std::thread writer([&] { w = connect->write(sent.data(), sent.size(), In(10s)); });
        std::this_thread::sleep_for(300ms);
        const auto start = Clock::now();
        QVERIFY(connect->close());
        writer.join();
        QVERIFY(MsSince(start) < 2000);
        QVERIFY(!w.ok);
        QVERIFY2(w.done > 0 && w.done < 100, qPrintable(QString::number(w.done)));
        std::this_thread::sleep_for(100ms);
        std::vector<BYTE> got(100);
        const auto r = device->read(got.data(), got.size(), Clock::now());
        QCOMPARE(r.done, w.done);
        QCOMPARE(ByteArray(got.data(), r.done), ByteArray(sent.data(), w.done));
    }

    // After close every call fails, and the port can be opened again.
    void callsAfterCloseFail() {
        MAKE_SIMULATED_CABLE(cable, "line=instant");
        auto line = cable->openPort("COM1");
        QVERIFY(line->close());
        DCB dcb;
        dcb.BaudRate = 1234;
        QVERIFY(!line->getState(dcb));
        QCOMPARE(dcb.BaudRate, DWORD(1234));
        QVERIFY(!line->setState(DCB()));
        QVERIFY(!line->escape(SETRTS));
        BYTE byte = 0;
        QVERIFY(!line->write(&byte, 1, In(100ms)).ok);
        QVERIFY(!line->read(&byte, 1, In(100ms)).ok);
        QCOMPARE(line->takeModemChanges(), DWORD(0));
        DWORD levels = 0;
        QVERIFY(!line->modemStatus(&levels));
        auto again = cable->openPort("COM1");
        QVERIFY(again);
        QVERIFY(!line->escape(SETRTS));  // the old line does not reach the new open
    }

    // The cable vanishes a fixed time after the device port is first opened.
    void unplug() {
        MAKE_SIMULATED_CABLE(cable, "line=instant,unplug-after=300");
        auto control = cable->openControlDevice("\\\\.\\USBCOM-1");
        QVERIFY(control);
        auto connect = cable->openPort("COM1");
        const auto opened = Clock::now();
        auto device = cable->openPort("COM3");
        QVERIFY(connect && device);
        connect->takeModemChanges();
        QVERIFY(device->escape(SETRTS));
        const BYTE byte = 0x42;
        QVERIFY(device->write(&byte, 1, In(1s)).ok);

        // A read waiting on the device port fails when the cable goes.
        BYTE got[4];
        const auto r = device->read(got, sizeof got, In(5s));
        const auto failedAfter = MsSince(opened);
        QVERIFY(!r.ok);
        QVERIFY2(failedAfter >= 280 && failedAfter < 3000,
                 qPrintable(QString::number(failedAfter)));

        DCB dcb;
        QVERIFY(!device->getState(dcb));
        QVERIFY(!device->setState(dcb));
        QVERIFY(!device->escape(CLRRTS));
        QVERIFY(!device->write(&byte, 1, In(1s)).ok);
        QCOMPARE(device->takeModemChanges(), DWORD(0));
        // Its raised outputs now read low at the connect port.
        QCOMPARE(connect->takeModemChanges(), EV_CTS | EV_DSR);
        // The connect port still works; what it sends goes nowhere.
        QVERIFY(connect->write(&byte, 1, In(1s)).ok);
        QVERIFY(connect->escape(CLRRTS));

        BYTE in[2] = {0, 0};
        BYTE image[256];
        DWORD returned = 0;
        QVERIFY(!control->ioControl(0x0022202C, in, 2, image, 256, &returned));
        QVERIFY(!cable->openControlDevice("\\\\.\\USBCOM-1"));

        QVERIFY(device->close());
        QVERIFY(!cable->openPort("COM3"));
        QVERIFY(connect->close());
        QVERIFY(cable->openPort("COM1"));
    }

    // A write on the device port that is still sending when the cable goes
    // fails with what had left by then.
    void unplugDuringWrite() {
        MAKE_SIMULATED_CABLE(cable, "unplug-after=200");
        auto device = cable->openPort("COM3");
        DCB dcb;
        QVERIFY(device->getState(dcb));
        dcb.BaudRate = 1200;  // 8.3 ms a byte
        QVERIFY(device->setState(dcb));
        const auto sent = Pattern(100);
        const auto w = device->write(sent.data(), sent.size(), In(5s));
        QVERIFY(!w.ok);
        QVERIFY2(w.done > 0 && w.done < 30, qPrintable(QString::number(w.done)));
    }

    // Backend and control devices share one EEPROM that lives as long as the
    // backend: handles come and go, the content stays.
    void eepromOutlivesItsHandles() {
        MAKE_SIMULATED_CABLE(cable, "");
        const auto image = Pattern(256, 9);
        std::vector<BYTE> request(257, 0);
        std::copy(image.begin(), image.end(), request.begin() + 1);
        {
            auto control = cable->openControlDevice("\\\\.\\USBCOM-1");
            DWORD returned = 99;
            QVERIFY(control->ioControl(0x00222028, request.data(), 257, nullptr, 0, &returned));
            QCOMPARE(returned, DWORD(0));
        }
        auto control = cable->openControlDevice("\\\\.\\USBCOM-1");
        const BYTE zero[2] = {0, 0};
        std::vector<BYTE> got(256, 0);
        DWORD returned = 0;
        QVERIFY(control->ioControl(0x0022202C, zero, 2, got.data(), 256, &returned));
        QCOMPARE(returned, DWORD(256));
        QCOMPARE(ByteArray(got), ByteArray(image));
        // Another cable has its own EEPROM.
        MAKE_SIMULATED_CABLE(otherCable, "");
        auto other = otherCable->openControlDevice("\\\\.\\USBCOM-1");
        QVERIFY(other->ioControl(0x0022202C, zero, 2, got.data(), 256, &returned));
        QCOMPARE(ByteArray(got), QByteArray(256, '\xff'));
    }
};

TEST_APPLESS_MAIN(TestSimCable)
#include "tst_simcable.moc"
