// The real termios backend on the emulated cable, through the calls the test
// items make (CreateFileA, SetCommState, EscapeCommFunction, WaitCommEvent,
// WriteFile, ReadFile, CloseHandle), with the cable's model as the judge of
// what reached the driver and the wire.
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "backend.h"
#include "dcbprint.h"
#include "emulatedcable.h"
#include "emulatedtest.h"
#include "portbinding.h"
#include "serialapi.h"
#include "testmain.h"

using namespace plat;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<BYTE>;

namespace {

using emulatedtest::Switches;

core::PortBinding Socket(const char *idPath) {
    core::PortBinding binding;
    std::string error;
    if (!core::ParsePortBinding(std::string("socket:") + idPath, &binding, &error))
        qFatal("bad binding: %s", error.c_str());
    return binding;
}

using emulatedtest::Pattern;

QByteArray Reason() {
    return QByteArray::number(GetLastError()) + " " + QByteArray::fromStdString(GetLastErrorText());
}

// The cable with the real backend installed on it: COM3 is the device
// adapter's socket, COM1 the connect adapter's, as on a station.
struct BackendOnCable {
    emulated::Cable cable;
    QTemporaryDir locks;
    HANDLE device = 0, connect = 0;

    explicit BackendOnCable(const emulated::Config &config = {}) : cable(config) {
        RealBackendConfig c;
        c.bindings[3] = Socket(emulated::kDeviceSocket);
        c.bindings[1] = Socket(emulated::kConnectSocket);
        c.lockDir = locks.path().toStdString();
        InstallBackend(MakeRealBackend(c));
    }
    ~BackendOnCable() {
        if (connect) CloseHandle(connect);
        if (device) CloseHandle(device);
        InstallBackend(nullptr);
    }

    // Opens both ports with the time-outs the run gives them.
    bool open() {
        connect = CreateFileA("COM1");
        device = CreateFileA("COM3");
        if (connect == INVALID_HANDLE_VALUE || device == INVALID_HANDLE_VALUE) return false;
        COMMTIMEOUTS t;
        t.ReadIntervalTimeout = MAXDWORD;
        t.ReadTotalTimeoutConstant = 3000;
        t.WriteTotalTimeoutMultiplier = 10;
        t.WriteTotalTimeoutConstant = 3000;
        return SetCommTimeouts(connect, t) && SetCommTimeouts(device, t);
    }

    bool setBoth(DWORD rate, BYTE size = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT) {
        for (HANDLE h : {connect, device}) {
            DCB dcb;
            if (!GetCommState(h, dcb)) return false;
            dcb.BaudRate = rate;
            dcb.ByteSize = size;
            dcb.Parity = parity;
            dcb.StopBits = stop;
            if (!SetCommState(h, dcb)) return false;
        }
        return true;
    }
};

// What the model should hold for a DCB's frame format.
char ParityLetter(BYTE parity) {
    return "NOEMS"[parity];
}
int StopHalves(BYTE stop) {
    return stop == ONESTOPBIT ? 2 : stop == ONE5STOPBITS ? 3 : 4;
}

}  // namespace

class TestEmulatedBackend : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const char *preload = getenv("LD_PRELOAD");
        QVERIFY2(preload && std::strstr(preload, "libumockdev-preload"),
                 "run with LD_PRELOAD=libumockdev-preload.so.0");
    }

    // Every setting the two sweeps and the signal check make reaches the
    // driver as asked, on both ports, and reads back the same.
    void settingsOfTheRun_data() {
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stop");
        for (unsigned rate : {9600u, 14400u, 19200u, 28800u, 57600u, 115200u})
            QTest::addRow("%u 8N1", rate) << rate << 8 << 0 << 0;
        for (int parity = 0; parity <= 4; ++parity)
            for (int stop : {0, 2})
                QTest::addRow("115200 8%c%d", ParityLetter(BYTE(parity)), stop) << 115200u << 8 << parity << stop;
        QTest::newRow("5 data bits, 1.5 stop bits") << 9600u << 5 << 0 << 1;
        QTest::newRow("7 data bits, mark parity") << 9600u << 7 << 3 << 0;
    }
    void settingsOfTheRun() {
        QFETCH(unsigned, rate);
        QFETCH(int, size);
        QFETCH(int, parity);
        QFETCH(int, stop);
        BackendOnCable s;
        QVERIFY(s.open());
        QVERIFY2(s.setBoth(rate, BYTE(size), BYTE(parity), BYTE(stop)), Reason());
        for (const emulated::PortView &v : {s.cable.device(), s.cable.connect()}) {
            QCOMPARE(v.rate, rate);
            QCOMPARE(v.dataBits, size);
            QCOMPARE(v.parity, ParityLetter(BYTE(parity)));
            QCOMPARE(v.stopHalves, StopHalves(BYTE(stop)));
            QVERIFY(!v.crtscts && !v.inpck);
        }
        DCB back;
        QVERIFY(GetCommState(s.device, back));
        QCOMPARE(back.BaudRate, DWORD(rate));
        QCOMPARE(int(back.ByteSize), size);
        QCOMPARE(int(back.Parity), parity);
        QCOMPARE(int(back.StopBits), stop);
    }

    // A driver that refuses a setting or takes another: the set fails with
    // the reason, and the port keeps what it had.
    void driverRefusesOrChanges_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("parity");
        QTest::addColumn<QString>("reason");
        QTest::newRow("rate refused") << "rates=9600:19200:115200,unsupported-rate=refuse" << 14400u
                                      << 8 << 0 << "the driver refused the setting: Invalid argument";
        QTest::newRow("rate rounded") << "rates=9600:19200:115200" << 28800u << 8 << 0
                                      << "the driver changed the setting: asked 28800 got 19200";
        QTest::newRow("rate far off by the clock divisor") << "divisor-clock=3000000" << 400000u << 8 << 0
                                                           << "the driver changed the setting: asked 400000 got 375000";
        QTest::newRow("size") << "sizes=8" << 9600u << 7 << 0
                              << "the driver changed the setting: asked 7 data bits got 8";
        QTest::newRow("mark parity") << "no-mark-space" << 9600u << 8 << 3
                                     << "the driver changed the setting: asked mark parity got odd";
    }
    void driverRefusesOrChanges() {
        QFETCH(QString, switches);
        QFETCH(unsigned, rate);
        QFETCH(int, size);
        QFETCH(int, parity);
        QFETCH(QString, reason);
        BackendOnCable s(Switches(switches));
        QVERIFY(s.open());
        DCB dcb;
        QVERIFY(GetCommState(s.device, dcb));
        dcb.BaudRate = 115200;
        QVERIFY(SetCommState(s.device, dcb));
        const emulated::PortView before = s.cable.device();
        dcb.BaudRate = rate;
        dcb.ByteSize = BYTE(size);
        dcb.Parity = BYTE(parity);
        QVERIFY(!SetCommState(s.device, dcb));
        QCOMPARE(GetLastError(), ERROR_NOT_SUPPORTED);
        QCOMPARE(QString::fromStdString(GetLastErrorText()), reason);
        const emulated::PortView v = s.cable.device();
        QCOMPARE(v.rate, before.rate);
        QCOMPARE(v.dataBits, 8);
        QCOMPARE(v.parity, 'N');
    }

    // An adapter that divides its clock runs a rate a little off and says
    // so (a CP2102N runs 115200 as 115384): that is the rate asked, the
    // set passes, and the block arrives whole at the other end.
    void rateOffByTheClockDivisor() {
        BackendOnCable s(Switches("divisor-clock=24000000"));
        QVERIFY(s.open());
        for (DWORD rate : {14400u, 28800u, 57600u, 115200u}) {
            QVERIFY2(s.setBoth(rate), Reason());
            QVERIFY(s.cable.device().rate != rate);
            QVERIFY(s.cable.device().rate > rate * 99 / 100 && s.cable.device().rate < rate * 101 / 100);
        }
        const Bytes block = Pattern(512);
        DWORD done = 0;
        QVERIFY(WriteFile(s.connect, block.data(), 512, &done));
        Bytes got(512);
        QVERIFY(ReadFile(s.device, got.data(), 512, &done));
        QCOMPARE(got, block);
    }

    // Each signal row's event reaches the waiting port while the other port
    // toggles its line as the toggler does, also on adapters whose counters
    // stay at zero or are missing, or which have no TIOCMIWAIT; a broken path
    // brings no event in three waits.
    void signalRows_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("toggleDevice");
        QTest::addColumn<uint>("set");
        QTest::addColumn<uint>("event");
        QTest::addColumn<bool>("seen");
        struct Row {
            const char *name;
            bool device;
            DWORD set, event;
        };
        const Row rows[] = {{"rts", true, SETRTS, EV_CTS}, {"dtr", true, SETDTR, EV_DSR},
                            {"cts", false, SETRTS, EV_CTS}, {"dsr", false, SETDTR, EV_DSR},
                            {"ri", false, SETRTS, EV_RING}, {"dcd", false, SETDTR, EV_RLSD}};
        for (const Row &r : rows) {
            QTest::addRow("%s", r.name) << "" << r.device << uint(r.set) << uint(r.event) << true;
            QTest::addRow("%s, open", r.name)
                << QString("open=%1").arg(r.name) << r.device << uint(r.set) << uint(r.event) << false;
        }
        for (const char *adapter : {"counters=zero", "counters=missing", "no-modem-wait"}) {
            QTest::addRow("cts, %s", adapter) << adapter << false << uint(SETRTS) << uint(EV_CTS) << true;
            QTest::addRow("dcd, %s", adapter) << adapter << false << uint(SETDTR) << uint(EV_RLSD) << true;
        }
        QTest::newRow("rts, crossed with dtr") << "swap=rts-dtr" << true << uint(SETRTS) << uint(EV_CTS) << false;
        QTest::newRow("cts, stuck") << "stuck=cts:low" << false << uint(SETRTS) << uint(EV_CTS) << false;
    }
    void signalRows() {
        QFETCH(QString, switches);
        QFETCH(bool, toggleDevice);
        QFETCH(uint, set);
        QFETCH(uint, event);
        QFETCH(bool, seen);
        BackendOnCable s(Switches(switches));
        QVERIFY(s.open());
        for (HANDLE h : {s.connect, s.device}) {
            QVERIFY(EscapeCommFunction(h, CLRRTS));
            QVERIFY(EscapeCommFunction(h, CLRDTR));
        }
        const HANDLE toggled = toggleDevice ? s.device : s.connect;
        const HANDLE waiting = toggleDevice ? s.connect : s.device;
        QVERIFY(SetCommMask(s.device, event));
        QVERIFY(SetCommMask(s.connect, event));
        std::atomic<bool> stop{false};
        std::thread toggler([&] {  // 100 ms up, 100 ms down
            while (!stop) {
                EscapeCommFunction(toggled, set);
                std::this_thread::sleep_for(100ms);
                EscapeCommFunction(toggled, set + 1);
                std::this_thread::sleep_for(100ms);
            }
        });
        const HANDLE signal = CreateEventA();
        bool got = false;
        DWORD events = 0;
        OVERLAPPED overlapped;
        overlapped.hEvent = signal;
        for (int attempt = 0; attempt < 3 && !got; ++attempt) {
            ResetEvent(signal);
            events = 0;
            WaitCommEvent(waiting, &events, &overlapped);
            got = WaitForSingleObject(signal, 500) == WAIT_OBJECT_0 && (events & event);
        }
        stop = true;
        toggler.join();
        CloseHandle(signal);
        QCOMPARE(got, seen);
    }

    // A pulse shorter than the backend's look at the lines is still an event
    // where the adapter counts edges.
    void shortPulseIsCounted() {
        BackendOnCable s;
        QVERIFY(s.open());
        QVERIFY(EscapeCommFunction(s.connect, CLRRTS));
        QVERIFY(SetCommMask(s.device, EV_CTS));
        const HANDLE signal = CreateEventA();
        OVERLAPPED overlapped;
        overlapped.hEvent = signal;
        DWORD events = 0;
        QVERIFY(WaitCommEvent(s.device, &events, &overlapped));
        QVERIFY(EscapeCommFunction(s.connect, SETRTS));
        QVERIFY(EscapeCommFunction(s.connect, CLRRTS));
        QCOMPARE(WaitForSingleObject(signal, 500), WAIT_OBJECT_0);
        QCOMPARE(events & EV_CTS, EV_CTS);
        CloseHandle(signal);
    }

    // A block takes its time on the line: the write returns once it was sent,
    // and the far end has it whole.
    void blockAtLinePace() {
        BackendOnCable s;
        QVERIFY(s.open());
        QVERIFY(s.setBoth(9600));
        const Bytes block = Pattern(512);
        DWORD done = 0;
        const auto start = Clock::now();
        QVERIFY2(WriteFile(s.connect, block.data(), 512, &done), Reason());
        const auto wrote = Clock::now() - start;
        QCOMPARE(done, DWORD(512));
        // 5120 bits at 9600 bit/s; the last stop bit may still be on its way.
        QVERIFY2(wrote >= 520ms, QByteArray::number(qint64(wrote / 1ms)));
        Bytes got(512);
        QVERIFY2(ReadFile(s.device, got.data(), 512, &done), Reason());
        QCOMPARE(done, DWORD(512));
        QCOMPARE(got, block);
    }

    // A write that cannot be sent in its time reports the time-out and what
    // was sent; a read on a broken wire waits its 3 s and reports none.
    void timeOuts() {
        BackendOnCable s(Switches("open=tx"));
        QVERIFY(s.open());
        QVERIFY(s.setBoth(9600));
        COMMTIMEOUTS quick;
        quick.WriteTotalTimeoutConstant = 100;
        QVERIFY(SetCommTimeouts(s.connect, quick));
        const Bytes block = Pattern(512);
        DWORD done = 0;
        QVERIFY(WriteFile(s.connect, block.data(), 512, &done));
        QVERIFY2(done < 512, QByteArray::number(done));
        QCOMPARE(GetLastError(), ERROR_SEM_TIMEOUT);

        Bytes got(512);
        const auto start = Clock::now();
        QVERIFY(ReadFile(s.device, got.data(), 512, &done));
        QVERIFY(Clock::now() - start >= 2900ms);
        QCOMPARE(done, DWORD(0));
        QCOMPARE(GetLastError(), ERROR_SEM_TIMEOUT);
        QCOMPARE(QString::fromStdString(GetLastErrorText()),
                 QString("timed out after 3000 ms: 0 of 512 bytes"));
    }

    // The cable pulled: every call on the device port fails at once as "the
    // device hung up", the close still releases it, and the connect port
    // goes on.
    void unplugged() {
        BackendOnCable s;
        QVERIFY(s.open());
        QVERIFY(s.setBoth(115200));
        s.cable.unplug();
        const auto start = Clock::now();
        const auto hungUp = [](const char *call) {
            return QByteArray(call) + ": " + Reason();
        };
        const Bytes block = Pattern(512);
        Bytes got(512);
        DWORD done = 0;
        QVERIFY(!WriteFile(s.device, block.data(), 512, &done));
        QVERIFY2(GetLastError() == ERROR_DEVICE_NOT_CONNECTED && GetLastErrorText() == "the device hung up",
                 hungUp("write"));
        QVERIFY(!ReadFile(s.device, got.data(), 512, &done));
        QVERIFY2(GetLastError() == ERROR_DEVICE_NOT_CONNECTED && GetLastErrorText() == "the device hung up",
                 hungUp("read"));
        DCB dcb;
        QVERIFY(!GetCommState(s.device, dcb));
        QVERIFY2(GetLastError() == ERROR_DEVICE_NOT_CONNECTED && GetLastErrorText() == "the device hung up",
                 hungUp("get state"));
        QVERIFY(!EscapeCommFunction(s.device, SETRTS));
        QVERIFY2(GetLastError() == ERROR_DEVICE_NOT_CONNECTED && GetLastErrorText() == "the device hung up",
                 hungUp("escape"));
        QVERIFY(Clock::now() - start < 2s);
        QVERIFY(CloseHandle(s.device));
        s.device = 0;
        QVERIFY(WriteFile(s.connect, block.data(), 64, &done));
        QCOMPARE(done, DWORD(64));
        // The node is gone: a new open says so.
        QCOMPARE(CreateFileA("COM3"), INVALID_HANDLE_VALUE);
        QCOMPARE(QString::fromStdString(GetLastErrorText()), QString("no device in this socket"));
    }

    // Closing gives the port back as it was found: its settings, no
    // exclusive mode, no lock file, nobody holding it.
    void closeGivesThePortBack() {
        BackendOnCable s;
        const emulated::PortView found = s.cable.device();
        QVERIFY(s.open());
        QVERIFY(s.setBoth(57600, 7, EVENPARITY, TWOSTOPBITS));
        QVERIFY(s.cable.device().exclusive);
        QVERIFY(!std::filesystem::is_empty(s.locks.path().toStdString()));
        QVERIFY(CloseHandle(s.device));
        s.device = 0;
        QTRY_COMPARE(s.cable.device().openCount, 0);
        const emulated::PortView back = s.cable.device();
        QVERIFY(!back.exclusive);
        QCOMPARE(back.rate, found.rate);
        QCOMPARE(back.dataBits, found.dataBits);
        QCOMPARE(back.parity, found.parity);
        QCOMPARE(back.stopHalves, found.stopHalves);
        QVERIFY(!back.rts && !back.dtr);  // HUPCL
        QVERIFY(CloseHandle(s.connect));
        s.connect = 0;
        QVERIFY(std::filesystem::is_empty(s.locks.path().toStdString()));
    }
};

TEST_GUILESS_MAIN(TestEmulatedBackend)
#include "tst_emulated_backend.moc"
