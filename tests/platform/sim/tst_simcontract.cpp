// The platform calls of serialapi.h on the simulated cable: handles, port
// names, line settings, time-outs, data on the wire, modem events and the
// control device, as the test items use them.
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "backend.h"
#include "controldevice.h"
#include "dcbprint.h"
#include "serialapi.h"
#include "simcable.h"
#include "simtestutil.h"
#include "testmain.h"

using namespace plat;
using namespace std::chrono_literals;
using simtest::ByteArray;
using simtest::MsSince;
using simtest::Pattern;

namespace {

// The port tests and the EEPROM tests share these names, so the control device's name and its two
// request codes come from one header and are not repeated as literals in the rows.
constexpr const char *kControlName = kControlDeviceName;
constexpr DWORD kReadCode = kReadEepromCode;
constexpr DWORD kWriteCode = kWriteEepromCode;

// Reads the current settings first and changes only the four line fields, so the handshake fields
// and the state of RTS and DTR go back as they were. The result is false when either the read or
// the set is refused. With the defaults, a call that names only a rate gives 8N1.
bool SetLine(HANDLE h, DWORD baud, BYTE size = 8, BYTE parity = NOPARITY, BYTE stop = ONESTOPBIT) {
    DCB dcb;
    if (!GetCommState(h, dcb)) return false;
    dcb.BaudRate = baud;
    dcb.ByteSize = size;
    dcb.Parity = parity;
    dcb.StopBits = stop;
    return SetCommState(h, dcb);
}

// The time-outs the port open item gives both ports, or a read that returns
// at once with what is there.
bool SetTimeouts(HANDLE h, DWORD readConstant = 3000, DWORD writeMultiplier = 10,
                 DWORD writeConstant = 3000) {
    COMMTIMEOUTS t;
    // With MAXDWORD here the totals decide. A constant of 0 makes a read take what has arrived and
    // return; a constant of 300 makes a read of 512 bytes give up after 300 ms.
    t.ReadIntervalTimeout = MAXDWORD;
    t.ReadTotalTimeoutConstant = readConstant;
    // A write may take multiplier times count plus constant. With the defaults, 512 bytes get 10 *
    // 512 + 3000 = 8120 ms; with 0 and 200, as the partial write test sets them, 100 bytes get 200
    // ms.
    t.WriteTotalTimeoutMultiplier = writeMultiplier;
    t.WriteTotalTimeoutConstant = writeConstant;
    return SetCommTimeouts(h, t);
}

QByteArray ReadNow(HANDLE h, DWORD count) {
    COMMTIMEOUTS saved;
    GetCommTimeouts(h, saved);
    SetTimeouts(h, 0, 0, 0);
    std::vector<BYTE> buffer(count);
    DWORD done = 0;
    ReadFile(h, buffer.data(), count, &done);
    SetCommTimeouts(h, saved);
    return ByteArray(buffer.data(), done);
}

std::vector<BYTE> WriteRequest(const std::vector<BYTE> &image) {
    // The write request is one leading zero followed by the 256 bytes of the EEPROM. The image
    // must not exceed 256 bytes, or the copy would run past the end; a shorter one would leave
    // zeros behind it. refusedRequests shows that 256 or 258 bytes, or a leading byte other than
    // 0, are refused.
    std::vector<BYTE> request(257, 0);
    std::copy(image.begin(), image.end(), request.begin() + 1);
    return request;
}

QByteArray ReadEeprom(HANDLE control) {
    const BYTE in[2] = {0, 0};
    std::vector<BYTE> out(256, 0);
    DWORD returned = 0;
    if (!DeviceIoControl(control, kReadCode, in, 2, out.data(), 256, &returned)) return "failed";
    return ByteArray(out.data(), returned);
}

// The call a row of faultReasons makes fail.
enum Step { kOpen, kOpenTwice, kSetRate, kSetHighRate, kSetParity, kSetByteSize, kRead, kWait,
            kControl, kEepromRead, kEepromWrite, kStateAfterUnplug, kBadHandle };

}  // namespace

class TestSimContract : public QObject {
    Q_OBJECT

  private slots:
    // An instant line delivers data without the delay of the baud rate, so a test can write on one
    // port and use ReadNow on the other at once. Tests that measure transfer times install a cable
    // without this switch.
    void init() { INSTALL_SIMULATED_CABLE("line=instant"); }

    void cleanup() {
        // The result of the close is not looked at, since this also runs after a failed test.
        // Emptying the list afterwards keeps the next row from closing this row's handles.
        for (HANDLE h : opened_) CloseHandle(h);
        opened_.clear();
    }

    // The reason each fault of the cable gives to the call it makes fail.

    void faultReasons_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<int>("step");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("text");
        auto row = [](const char *name, const char *switches, Step step, DWORD code,
                      const char *text) {
            QTest::newRow(name) << switches << int(step) << uint(code) << text;
        };
        row("busy port", "busy=COM3", kOpen, ERROR_SHARING_VIOLATION, "Device or resource busy");
        row("port already open", "", kOpenTwice, ERROR_SHARING_VIOLATION,
            "held by another program (flock)");
        row("no such port", "device-port=COM4", kOpen, ERROR_FILE_NOT_FOUND,
            "No such file or directory");
        row("refused rate", "refuse-baud=19200", kSetRate, ERROR_NOT_SUPPORTED,
            "the driver refused the setting: 19200 bits/s");
        row("rate rounded too far", "round-baud=19200:19500", kSetRate, ERROR_NOT_SUPPORTED,
            "the driver changed the setting: asked 19200 got 19500");
        row("rate beyond the driver", "", kSetHighRate, ERROR_NOT_SUPPORTED,
            "the driver refused the setting: 4000001 bits/s");
        row("refused parity", "refuse-parity=mark", kSetParity, ERROR_NOT_SUPPORTED,
            "the driver refused the setting: mark parity");
        row("no port takes it", "", kSetByteSize, ERROR_INVALID_PARAMETER,
            "invalid setting: 9 data bits");
        row("cut wire: a time-out", "cut=tx", kRead, ERROR_SEM_TIMEOUT,
            "timed out after 300 ms: 0 of 512 bytes");
        row("open signal path: a time-out", "open=cts", kWait, ERROR_SEM_TIMEOUT,
            "timed out after 500 ms");
        row("no control device", "no-control-device", kControl, ERROR_FILE_NOT_FOUND,
            "No such file or directory");
        row("EEPROM read fails", "eeprom-read=fail", kEepromRead, ERROR_GEN_FAILURE,
            "the EEPROM read failed");
        row("EEPROM write fails", "eeprom-write=fail", kEepromWrite, ERROR_GEN_FAILURE,
            "the EEPROM write failed");
        row("unplugged", "unplug-after=50", kStateAfterUnplug, ERROR_DEVICE_NOT_CONNECTED,
            "Input/output error");
        row("unplugged: control device", "unplug-after=50", kControl, ERROR_FILE_NOT_FOUND,
            "No such file or directory");
        row("handle not open", "", kBadHandle, ERROR_INVALID_HANDLE, "invalid handle");
    }

    void faultReasons() {
        QFETCH(QString, switches);
        QFETCH(int, step);
        QFETCH(uint, code);
        QFETCH(QString, text);
        // The comma is added only when the row has switches, so an empty row installs plain
        // "line=instant".
        INSTALL_SIMULATED_CABLE(
            ("line=instant" + (switches.isEmpty() ? "" : "," + switches)).toStdString());
        // Clears the reason left by an earlier row. Without this, a step that failed without
        // setting a reason could pass on the old one.
        SetLastError(ERROR_SUCCESS, {});
        bool failed = false;
        // The parameter is a plain function pointer, so the lambdas handed in must not capture. A
        // failed QVERIFY in here leaves only this lambda; failed then stays false and the check
        // after the switch fails as well.
        const auto setOn = [&](DCB change(DCB)) {
            const HANDLE h = open("COM3");
            DCB dcb;
            QVERIFY(GetCommState(h, dcb));
            failed = !SetCommState(h, change(dcb));
        };
        switch (Step(step)) {
            case kOpen:
                // Calls CreateFileA directly because open would print a warning for a failure that
                // is expected here. If the call does succeed, track has cleanup close the port.
                failed = track(CreateFileA("COM3")) == INVALID_HANDLE_VALUE;
                break;
            case kOpenTwice:
                // The first handle has to stay open while the second open is tried, as it is the
                // one that holds the port.
                QVERIFY(open("COM3") != INVALID_HANDLE_VALUE);
                failed = track(CreateFileA("COM3")) == INVALID_HANDLE_VALUE;
                break;
            case kSetRate:
                setOn([](DCB d) {
                    d.BaudRate = 19200;
                    return d;
                });
                break;
            case kSetHighRate:
                setOn([](DCB d) {
                    d.BaudRate = 4000001;
                    return d;
                });
                break;
            case kSetParity:
                setOn([](DCB d) {
                    d.Parity = MARKPARITY;
                    return d;
                });
                break;
            case kSetByteSize:
                setOn([](DCB d) {
                    d.ByteSize = 9;
                    return d;
                });
                break;
            case kRead: {
                const HANDLE connect = open("COM1"), device = open("COM3");
                // The short read constant belongs to the device end only, which does the reading.
                // The write on the other end keeps 3000 ms and succeeds even though its wire is
                // cut.
                QVERIFY(SetTimeouts(connect) && SetTimeouts(device, 300));
                const auto block = Pattern(512);
                DWORD done = 0;
                QVERIFY(WriteFile(connect, block.data(), 512, &done));
                std::vector<BYTE> got(512);
                // A time-out is no failure of the call: the count tells.
                QVERIFY(ReadFile(device, got.data(), 512, &done));
                // Turns the short count into a failure for the common check below. The read itself
                // succeeded, yet it must have left the time-out as the last error.
                failed = done < 512;
                break;
            }
            case kWait: {
                const HANDLE connect = open("COM1"), device = open("COM3");
                // Opening a port raises RTS, so it has to go low first or the SETRTS below would
                // change nothing. Doing this before SetCommMask also keeps the falling edge from
                // counting as the awaited event.
                QVERIFY(EscapeCommFunction(connect, CLRRTS));
                QVERIFY(SetCommMask(device, EV_CTS));
                const HANDLE event = track(CreateEventA());
                OVERLAPPED overlapped;
                overlapped.hEvent = event;
                DWORD events = 0;
                QVERIFY(WaitCommEvent(device, &events, &overlapped));
                QVERIFY(EscapeCommFunction(connect, SETRTS));
                // The 500 ms appear in the expected text of the row. The wait was started
                // successfully; what fails is that the edge does not get through the open path.
                failed = WaitForSingleObject(event, 500) == WAIT_TIMEOUT;
                break;
            }
            case kControl:
                // Two rows share this step. For the unplugged one, opening COM3 shows that the
                // cable was still in, and 150 ms then outlast the 50 ms of its switch.
                if (switches.startsWith("unplug")) {
                    QVERIFY(open("COM3") != INVALID_HANDLE_VALUE);
                    QTest::qSleep(150);
                }
                failed = track(CreateFileA(kControlName)) == INVALID_HANDLE_VALUE;
                break;
            case kEepromRead:
                // A refused open would end up as "failed" here too, but its code and text differ
                // from those of a failed EEPROM read, so the comparisons below would catch it.
                failed = ReadEeprom(open(kControlName)) == "failed";
                break;
            case kEepromWrite: {
                // The request is complete and well formed, so the fault switch is the only reason
                // left for a refusal.
                const auto request = WriteRequest(std::vector<BYTE>(256, 0x11));
                DWORD returned = 0;
                failed = !DeviceIoControl(open(kControlName), kWriteCode, request.data(), 257,
                                          nullptr, 0, &returned);
                break;
            }
            case kStateAfterUnplug: {
                const HANDLE h = open("COM3");
                QTest::qSleep(150);
                DCB dcb;
                failed = !GetCommState(h, dcb);
                break;
            }
            case kBadHandle: {
                DCB dcb;
                // The value was not handed out by any open, so the call must be refused for the
                // handle itself.
                failed = !GetCommState(HANDLE(123456789), dcb);
                break;
            }
        }
        // The failure is checked first, because a reason means something only after a call that
        // failed. Code and text are then compared separately, since several rows share a code.
        QVERIFY(failed);
        QCOMPARE(GetLastError(), DWORD(code));
        QCOMPARE(QString::fromStdString(GetLastErrorText()), text);
    }

    // A call that succeeds leaves the reason of the last failure alone.
    void successKeepsTheLastReason() {
        // COM7 is not an end of the default cable, so this sets a known reason. The calls after it
        // all succeed, and the same code and text must still be there at the end.
        QCOMPARE(CreateFileA("COM7"), INVALID_HANDLE_VALUE);
        const HANDLE h = open("COM3");
        DCB dcb;
        QVERIFY(GetCommState(h, dcb));
        QVERIFY(SetCommState(h, dcb));
        QVERIFY(EscapeCommFunction(h, SETDTR));
        QCOMPARE(GetLastError(), ERROR_FILE_NOT_FOUND);
        QCOMPARE(QString::fromStdString(GetLastErrorText()), QString("No such file or directory"));
    }

    void handles_data() {
        // The column holds a word and not a handle, because a closed handle has to be made on the
        // cable that is installed when the row runs.
        QTest::addColumn<QString>("kind");
        QTest::newRow("zero") << "zero";
        QTest::newRow("invalid") << "invalid";
        QTest::newRow("closed port") << "closed port";
        QTest::newRow("closed event") << "closed event";
        QTest::newRow("never opened") << "never opened";
    }

    // Every call on a handle that is not open fails and touches nothing else.
    void handles() {
        QFETCH(QString, kind);
        HANDLE bad = 0;
        if (kind == "invalid") {
            bad = INVALID_HANDLE_VALUE;
        } else if (kind == "closed port") {
            bad = CreateFileA("COM3");
            QVERIFY(bad != INVALID_HANDLE_VALUE);
            QVERIFY(CloseHandle(bad));
        } else if (kind == "closed event") {
            bad = CreateEventA();
            QVERIFY(CloseHandle(bad));
        } else if (kind == "never opened") {
            bad = 0x7654321;
        }
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        const HANDLE event = track(CreateEventA());
        QVERIFY(SetLine(device, 19200));
        QVERIFY(SetTimeouts(device, 1234));

        DCB dcb;
        dcb.BaudRate = 777;
        QVERIFY(!GetCommState(bad, dcb));
        QCOMPARE(dcb.BaudRate, DWORD(777));
        QVERIFY(!SetCommState(bad, DCB()));
        COMMTIMEOUTS timeouts;
        timeouts.ReadTotalTimeoutConstant = 55;
        QVERIFY(!GetCommTimeouts(bad, timeouts));
        QCOMPARE(timeouts.ReadTotalTimeoutConstant, DWORD(55));
        QVERIFY(!SetCommTimeouts(bad, COMMTIMEOUTS()));
        QVERIFY(!EscapeCommFunction(bad, CLRRTS));
        QVERIFY(!SetCommMask(bad, EV_CTS));
        DWORD events = 0xABCD;
        OVERLAPPED overlapped{event};
        QVERIFY(!WaitCommEvent(bad, &events, &overlapped));
        const BYTE data[4] = {1, 2, 3, 4};
        DWORD done = 99;
        QVERIFY(!WriteFile(bad, data, 4, &done));
        QCOMPARE(done, DWORD(0));
        BYTE buffer[4];
        done = 99;
        QVERIFY(!ReadFile(bad, buffer, 4, &done));
        QCOMPARE(done, DWORD(0));
        const BYTE in[2] = {0, 0};
        BYTE out[256];
        DWORD returned = 0;
        QVERIFY(!DeviceIoControl(bad, kReadCode, in, 2, out, 256, &returned));
        QVERIFY(!ResetEvent(bad));
        QCOMPARE(WaitForSingleObject(bad, 0), WAIT_FAILED);
        QVERIFY(!CloseHandle(bad));

        QCOMPARE(events, DWORD(0xABCD));
        QCOMPARE(WaitForSingleObject(event, 0), WAIT_TIMEOUT);
        // The open ports are as they were: settings, time-outs, still open.
        QVERIFY(GetCommState(device, dcb));
        QCOMPARE(dcb.BaudRate, DWORD(19200));
        QVERIFY(GetCommTimeouts(device, timeouts));
        QCOMPARE(timeouts.ReadTotalTimeoutConstant, DWORD(1234));
        QVERIFY(SetLine(connect, 19200));
        QCOMPARE(ReadNow(device, 4), QByteArray());
        QVERIFY(WriteFile(connect, data, 4, &done));
        QCOMPARE(ReadNow(device, 4), ByteArray(data, 4));
    }

    // Three rounds of two ports, the control device and an event give twelve handles. They are
    // closed one by one before the next is made, since a value could be reused only after a close.
    // Because of this rule a stale handle stays invalid and cannot come to mean a newer object.
    void handleValuesAreNotReused() {
        std::set<HANDLE> seen;
        for (int round = 0; round < 3; ++round) {
            for (const char *name : {"COM1", "COM3", kControlName}) {
                const HANDLE h = CreateFileA(name);
                QVERIFY(h != INVALID_HANDLE_VALUE && h != 0);
                // insert reports false in second when the value is already in the set, so a
                // repeated handle fails right here.
                QVERIFY(seen.insert(h).second);
                QVERIFY(CloseHandle(h));
            }
            const HANDLE event = CreateEventA();
            QVERIFY(event != INVALID_HANDLE_VALUE && event != 0);
            QVERIFY(seen.insert(event).second);
            QVERIFY(CloseHandle(event));
        }
    }

    void names_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("name");
        QTest::addColumn<bool>("opens");

        QTest::newRow("connect port") << ""
                                      << "COM1" << true;
        QTest::newRow("device port") << ""
                                     << "COM3" << true;
        // These names are well formed, but no end of the default cable has them.
        for (const char *name : {"COM2", "COM4", "COM9"}) {
            QTest::newRow(name) << "" << name << false;
        }
        // Names are compared exactly: lower case, a trailing space, a path prefix on a port or a
        // missing one on the control device are all refused. COM10 shows that a name which merely
        // starts like COM1 does not match.
        for (const char *name :
             {"", "COM", "COM0", "COM10", "com1", "COM1 ", "/dev/ttyS0", "\\\\.\\COM1", "USBCOM-1",
              "\\\\.\\USBCOM-2", "\\\\.\\usbcom-1", "\\\\.\\USBCOM-1\\", "\\\\?\\USBCOM-1"}) {
            QTest::newRow(qPrintable(QString("odd name '%1'").arg(name))) << "" << name << false;
        }
        QTest::newRow("control device") << "" << kControlName << true;
        QTest::newRow("no-control-device") << "no-control-device" << kControlName << false;
        QTest::newRow("device-port moves the device end") << "device-port=COM5"
                                                          << "COM5" << true;
        // Moving an end renames it and adds no second name, so the old name has to stop working.
        QTest::newRow("device-port: old name gone") << "device-port=COM5"
                                                    << "COM3" << false;
        QTest::newRow("connect-port moves the connect end") << "connect-port=COM2"
                                                            << "COM2" << true;
        QTest::newRow("connect-port: old name gone") << "connect-port=COM2"
                                                     << "COM1" << false;
        QTest::newRow("busy connect") << "busy=COM1"
                                      << "COM1" << false;
        // The switch may be repeated: COM3 is busy although another busy switch stands before it.
        QTest::newRow("busy device") << "busy=COM2,busy=COM3"
                                     << "COM3" << false;
        QTest::newRow("busy other port") << "busy=COM3"
                                         << "COM1" << true;
    }

    void names() {
        QFETCH(QString, switches);
        QFETCH(QString, name);
        QFETCH(bool, opens);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        // Refusals are expected in many rows, so this goes past open and its warning. track still
        // takes care of the rows that do open.
        const HANDLE h = track(CreateFileA(name.toStdString()));
        QCOMPARE(h != INVALID_HANDLE_VALUE, opens);
    }

    // A second open of a port fails while the first handle is open and works again once it is
    // closed. The control device can be opened twice at the same time, and the two handles differ.
    void portsAreExclusiveControlDeviceShared() {
        const HANDLE connect = open("COM1");
        QCOMPARE(CreateFileA("COM1"), INVALID_HANDLE_VALUE);
        const HANDLE device = open("COM3");
        QCOMPARE(CreateFileA("COM3"), INVALID_HANDLE_VALUE);
        QVERIFY(CloseHandle(connect));
        // The handle is already closed, so it leaves the list and cleanup does not close it a
        // second time.
        opened_.erase(std::find(opened_.begin(), opened_.end(), connect));
        open("COM1");  // reopens after close
        QVERIFY(device != connect);
        const HANDLE a = open(kControlName);
        const HANDLE b = open(kControlName);
        QVERIFY(a != b);
    }

    // A new port is 9600 8N1 with RTS and DTR raised; settings survive a
    // close, the raised lines are raised again by the next open.
    void settingsOnOpen() {
        HANDLE device = open("COM3");
        DCB dcb;
        QVERIFY(GetCommState(device, dcb));
        // QCOMPARE needs both sides to have the same type, hence the casts around plain numbers
        // here and in the other tests.
        QCOMPARE(dcb.BaudRate, DWORD(9600));
        QCOMPARE(dcb.ByteSize, BYTE(8));
        QCOMPARE(dcb.Parity, NOPARITY);
        QCOMPARE(dcb.StopBits, ONESTOPBIT);
        QCOMPARE(dcb.fRtsControl, RTS_CONTROL_ENABLE);
        QCOMPARE(dcb.fDtrControl, DTR_CONTROL_ENABLE);

        // Every one of the four values differs from the defaults checked above, so a reopen that
        // fell back to 9600 8N1 would be seen in each of them.
        QVERIFY(SetLine(device, 115200, 7, EVENPARITY, TWOSTOPBITS));
        // The lines are lowered through EscapeCommFunction, yet the change must show in the
        // settings read back: the two control fields follow the present state of the lines.
        QVERIFY(EscapeCommFunction(device, CLRRTS));
        QVERIFY(EscapeCommFunction(device, CLRDTR));
        QVERIFY(GetCommState(device, dcb));
        QCOMPARE(dcb.fRtsControl, RTS_CONTROL_DISABLE);
        QCOMPARE(dcb.fDtrControl, DTR_CONTROL_DISABLE);
        QVERIFY(CloseHandle(device));
        // The device was the only handle in the list, so clearing it is enough to keep cleanup
        // from closing it again.
        opened_.clear();

        device = open("COM3");
        QVERIFY(GetCommState(device, dcb));
        QCOMPARE(dcb.BaudRate, DWORD(115200));
        QCOMPARE(dcb.ByteSize, BYTE(7));
        QCOMPARE(dcb.Parity, EVENPARITY);
        QCOMPARE(dcb.StopBits, TWOSTOPBITS);
        // The rate and the frame have survived the close, but the lines were left low and must be
        // high again: opening raises them whatever their state was before.
        QCOMPARE(dcb.fRtsControl, RTS_CONTROL_ENABLE);
        QCOMPARE(dcb.fDtrControl, DTR_CONTROL_ENABLE);
    }

    void lineSettings_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QString>("port");
        QTest::addColumn<DWORD>("baud");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stop");
        QTest::addColumn<int>("dtr");
        QTest::addColumn<int>("rts");
        QTest::addColumn<bool>("ctsFlow");
        QTest::addColumn<bool>("dsrFlow");
        QTest::addColumn<bool>("accepted");

        // Parity codes run from 0 for none over odd, even and mark to 4 for space; stop codes 0, 1
        // and 2 are one, one and a half and two stop bits. The accepted flag comes before the
        // optional line arguments here but last among the columns, so the order of the stream
        // below matters.
        auto row = [](const char *name, const char *switches, const char *port, DWORD baud,
                      int size, int parity, int stop, bool accepted, int dtr = 1, int rts = 1,
                      bool ctsFlow = false, bool dsrFlow = false) {
            QTest::newRow(name) << switches << port << baud << size << parity << stop << dtr << rts
                                << ctsFlow << dsrFlow << accepted;
        };
        // The limits are tested from both sides: 50 and 4000000 are accepted, 49 and 4000001 are
        // not. A rate between them need not be a standard one, as 12345 shows.
        row("lowest rate", "", "COM3", 50, 8, 0, 0, true);
        row("highest rate", "", "COM3", 4000000, 8, 0, 0, true);
        row("odd rate", "", "COM1", 12345, 8, 0, 0, true);
        row("rate 49", "", "COM3", 49, 8, 0, 0, false);
        row("rate 4000001", "", "COM3", 4000001, 8, 0, 0, false);
        row("rate 0", "", "COM1", 0, 8, 0, 0, false);
        // One and a half stop bits go only with 5 data bits, and two stop bits go with the sizes
        // above 5. The rows try the combinations on both sides of that rule.
        row("5 bits 1.5 stop", "", "COM3", 9600, 5, 0, 1, true);
        row("5 bits 2 stop", "", "COM3", 9600, 5, 0, 2, false);
        row("6 bits 1.5 stop", "", "COM3", 9600, 6, 0, 1, false);
        row("8 bits 1.5 stop", "", "COM1", 9600, 8, 0, 1, false);
        row("6 bits 2 stop", "", "COM3", 9600, 6, 0, 2, true);
        row("7 bits odd 1 stop", "", "COM1", 9600, 7, 1, 0, true);
        row("8 bits space 2 stop", "", "COM3", 115200, 8, 4, 2, true);
        row("4 bits", "", "COM3", 9600, 4, 0, 0, false);
        row("9 bits", "", "COM3", 9600, 9, 0, 0, false);
        row("stop code 3", "", "COM3", 9600, 8, 0, 3, false);
        row("parity 5", "", "COM3", 9600, 8, 5, 0, false);
        row("lines low", "", "COM3", 9600, 8, 0, 0, true, 0, 0);
        // A control field takes only 0 for low or 1 for high. The handshake and toggle codes are
        // refused, and so is DSR flow control, while CTS flow control is accepted.
        row("dtr handshake", "", "COM3", 9600, 8, 0, 0, false, 2, 1);
        row("rts handshake", "", "COM1", 9600, 8, 0, 0, false, 1, 2);
        row("rts toggle", "", "COM1", 9600, 8, 0, 0, false, 1, 3);
        row("cts flow", "", "COM3", 9600, 8, 0, 0, true, 1, 1, true);
        row("dsr flow", "", "COM3", 9600, 8, 0, 0, false, 1, 1, false, true);
        // The refusal switches apply to the device end alone: the connect end takes the same rate
        // and, further down, the same parity.
        row("refused rate on device", "refuse-baud=19200", "COM3", 19200, 8, 0, 0, false);
        row("refused rate on connect", "refuse-baud=19200", "COM1", 19200, 8, 0, 0, true);
        row("other rate on device", "refuse-baud=19200,refuse-baud=57600", "COM3", 38400, 8, 0, 0,
            true);
        row("second refused rate", "refuse-baud=19200,refuse-baud=57600", "COM3", 57600, 8, 0, 0,
            false);
        row("refused parity on device", "refuse-parity=mark", "COM3", 9600, 8, 3, 0, false);
        row("refused parity on connect", "refuse-parity=mark", "COM1", 9600, 8, 3, 0, true);
        row("other parity on device", "refuse-parity=mark", "COM3", 9600, 8, 4, 0, true);
        // The refusal follows the device end to its new name and is not tied to COM3.
        row("moved device port refuses", "device-port=COM4,refuse-parity=odd", "COM4", 9600, 8, 1,
            0, false);
    }

    // An accepted set reads back exactly; a refused one leaves every field
    // as it was.
    void lineSettings() {
        QFETCH(QString, switches);
        QFETCH(QString, port);
        QFETCH(DWORD, baud);
        QFETCH(int, size);
        QFETCH(int, parity);
        QFETCH(int, stop);
        QFETCH(int, dtr);
        QFETCH(int, rts);
        QFETCH(bool, ctsFlow);
        QFETCH(bool, dsrFlow);
        QFETCH(bool, accepted);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        const HANDLE h = open(port.toStdString().c_str());
        DCB before;
        QVERIFY(GetCommState(h, before));
        // Starting from the settings just read keeps the fields that have no column at values the
        // port already reported, so a refusal can come only from what the row sets.
        DCB wanted = before;
        wanted.BaudRate = baud;
        wanted.ByteSize = BYTE(size);
        wanted.Parity = BYTE(parity);
        wanted.StopBits = BYTE(stop);
        wanted.fDtrControl = BYTE(dtr);
        wanted.fRtsControl = BYTE(rts);
        wanted.fOutxCtsFlow = ctsFlow;
        wanted.fOutxDsrFlow = dsrFlow;
        QCOMPARE(SetCommState(h, wanted), accepted);
        DCB after;
        QVERIFY(GetCommState(h, after));
        // Compares the complete structure. A refused set must therefore be refused as a whole:
        // none of its valid fields may have been taken over before the bad one was found.
        QCOMPARE(after, accepted ? wanted : before);
    }

    // The loopback transfer's read: 512 bytes or 3 s.
    void readReturnsOnceTheBlockIsIn() {
        INSTALL_SIMULATED_CABLE("");
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetLine(connect, 115200) && SetLine(device, 115200));
        QVERIFY(SetTimeouts(connect) && SetTimeouts(device));
        const auto sent = Pattern(512);
        DWORD done = 0;
        QVERIFY(WriteFile(connect, sent.data(), 512, &done));
        QCOMPARE(done, DWORD(512));
        std::vector<BYTE> got(512);
        const auto start = Clock::now();
        QVERIFY(ReadFile(device, got.data(), 512, &done));
        QVERIFY(MsSince(start) < 1000);
        QCOMPARE(done, DWORD(512));
        QCOMPARE(ByteArray(got), ByteArray(sent));
    }

    void readTimesOutEmpty() {
        const HANDLE device = open("COM3");
        QVERIFY(SetTimeouts(device));
        std::vector<BYTE> got(512);
        // The read has to overwrite the 99 with 0. A count left alone would look like received
        // data.
        DWORD done = 99;
        const auto start = Clock::now();
        QVERIFY(ReadFile(device, got.data(), 512, &done));
        const auto elapsed = MsSince(start);
        QCOMPARE(done, DWORD(0));
        // The lower limit allows 100 ms of tolerance below the 3000 ms set; the upper one leaves
        // room for a busy machine.
        QVERIFY2(elapsed >= 2900 && elapsed < 8000, qPrintable(QString::number(elapsed)));
    }

    // wait-scale shortens every pause, and on an instant line a read's
    // time-out as well; the time-out's text still names the time asked for.
    void waitScale_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<int>("pauseMs");    // the pause asked for
        QTest::addColumn<int>("pausedMs");   // how long it lasts
        QTest::addColumn<int>("timeoutMs");  // the read time-out set
        QTest::addColumn<int>("waitedMs");   // how long the read waits
        QTest::newRow("not scaled") << "line=instant" << 300 << 300 << 300 << 300;
        // Here the scale works on the pause only: 3000 * 0.1 = 300 ms, while the read's 300 ms
        // stay 300 ms. On the instant line of the next row the read's 3000 ms shrink to 300 ms as
        // well.
        QTest::newRow("pauses on a real line") << "wait-scale=0.1" << 3000 << 300 << 300 << 300;
        QTest::newRow("pauses and time-outs on an instant line")
            << "line=instant,wait-scale=0.1" << 3000 << 300 << 3000 << 300;
    }

    void waitScale() {
        QFETCH(QString, switches);
        QFETCH(int, pauseMs);
        QFETCH(int, pausedMs);
        QFETCH(int, timeoutMs);
        QFETCH(int, waitedMs);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        // Shorter than asked, but not by more than the scale: a loaded
        // machine only ever makes a wait longer.
        const auto within = [](long long elapsed, int expected, int asked) {
            // Allows 5 ms below the expected time. Where a time is scaled, it must also stay well
            // under the unscaled one: for 300 expected and 3000 asked, 295 to 2499 ms pass.
            // Without scaling there is no upper limit, because a slow machine may stretch the
            // wait.
            return elapsed >= expected - 5 && (expected == asked || elapsed < asked - 500);
        };
        auto start = Clock::now();
        Sleep(DWORD(pauseMs));
        const long long paused = MsSince(start);
        QVERIFY2(within(paused, pausedMs, pauseMs), qPrintable(QString::number(paused)));

        const HANDLE device = open("COM3");
        QVERIFY(SetTimeouts(device, DWORD(timeoutMs)));
        std::vector<BYTE> got(512);
        DWORD done = 99;
        start = Clock::now();
        QVERIFY(ReadFile(device, got.data(), 512, &done));
        const long long waited = MsSince(start);
        QCOMPARE(done, DWORD(0));
        // The duration is compared with the scaled time, but the text checked below has to name
        // the unscaled one: in the last row the read waits about 300 ms and reports 3000 ms.
        QVERIFY2(within(waited, waitedMs, timeoutMs), qPrintable(QString::number(waited)));
        // ReadFile reports a time-out as success with fewer bytes; the reason
        // is the thread's last error.
        QCOMPARE(QString::fromStdString(GetLastErrorText()),
                 QString("timed out after %1 ms: 0 of 512 bytes").arg(timeoutMs));
    }

    // A block that lost a byte on the wire comes back short at the deadline
    // (a tenth of the 3 s set), the other bytes in order.
    void readShortBlockAtTheDeadline() {
        INSTALL_SIMULATED_CABLE("line=instant,wait-scale=0.1,flaky=1");
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetTimeouts(connect) && SetTimeouts(device));
        const auto sent = Pattern(512);
        DWORD done = 0;
        QVERIFY(WriteFile(connect, sent.data(), 512, &done));
        QCOMPARE(done, DWORD(512));
        std::vector<BYTE> got(512);
        const auto start = Clock::now();
        QVERIFY(ReadFile(device, got.data(), 512, &done));
        const auto elapsed = MsSince(start);
        QCOMPARE(done, DWORD(511));
        QVERIFY2(elapsed >= 295 && elapsed < 2500, qPrintable(QString::number(elapsed)));
        std::size_t same = 0;
        while (same < 511 && got[same] == sent[same]) ++same;
        QVERIFY(same < 511);
        QCOMPARE(ByteArray(got.data() + same, 511 - same), ByteArray(sent.data() + same + 1, 511 - same));
        // Only the first write was flaky.
        QVERIFY(WriteFile(device, sent.data(), 512, &done));
        QCOMPARE(ReadNow(connect, 512), ByteArray(sent));
    }

    // Interval MAXDWORD with zero totals: the read takes what is there.
    void readReturnsAtOnceWithWhatIsThere() {
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetTimeouts(device, 0, 0, 0));
        BYTE got[8];
        DWORD done = 99;
        auto start = Clock::now();
        QVERIFY(ReadFile(device, got, 8, &done));
        QCOMPARE(done, DWORD(0));
        const BYTE sent[3] = {7, 8, 9};
        QVERIFY(WriteFile(connect, sent, 3, &done));
        QVERIFY(ReadFile(device, got, 8, &done));
        QCOMPARE(ByteArray(got, done), ByteArray(sent, 3));
        QVERIFY(MsSince(start) < 1000);
    }

    // A write that runs out of time reports what left by then; only that
    // arrives.
    void writeTimeoutGivesPartialCount() {
        INSTALL_SIMULATED_CABLE("");
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetLine(connect, 300) && SetLine(device, 300));  // 33.3 ms a byte
        QVERIFY(SetTimeouts(connect, 3000, 0, 200));
        const auto sent = Pattern(100);
        DWORD done = 0;
        const auto start = Clock::now();
        QVERIFY(WriteFile(connect, sent.data(), 100, &done));
        const auto elapsed = MsSince(start);
        QVERIFY2(done >= 5 && done <= 6, qPrintable(QString::number(done)));
        QVERIFY2(elapsed >= 190 && elapsed < 2000, qPrintable(QString::number(elapsed)));
        std::this_thread::sleep_for(100ms);
        QCOMPARE(ReadNow(device, 100), ByteArray(sent.data(), done));
    }

    void transferTime_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<DWORD>("baud");
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stop");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("expectedMs");

        // The time is the number of bits per byte times the count, divided by the rate. 8N1 has 1
        // + 8 + 1 = 10 bits: 512 * 10 / 9600 = 533 ms. 8E2 has 12 and takes 640 ms, 5N1.5 has 7.5
        // and takes 64 * 7.5 / 1200 = 400 ms, and 7 bits with mark parity have 10 again and take
        // 133 ms.
        QTest::newRow("9600 8N1") << "" << DWORD(9600) << 8 << 0 << 0 << 512 << 533;
        QTest::newRow("9600 8E2") << "" << DWORD(9600) << 8 << 2 << 2 << 512 << 640;
        QTest::newRow("1200 5N1.5") << "" << DWORD(1200) << 5 << 0 << 1 << 64 << 400;
        QTest::newRow("line=real") << "line=real" << DWORD(19200) << 7 << 3 << 0 << 256 << 133;
        QTest::newRow("instant") << "line=instant" << DWORD(300) << 8 << 0 << 0 << 512 << 0;
    }

    // The write returns when its last byte has left: start, data, parity and
    // stop bits at the sender's rate.
    void transferTime() {
        QFETCH(QString, switches);
        QFETCH(DWORD, baud);
        QFETCH(int, size);
        QFETCH(int, parity);
        QFETCH(int, stop);
        QFETCH(int, count);
        QFETCH(int, expectedMs);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetLine(connect, baud, size, parity, stop));
        QVERIFY(SetLine(device, baud, size, parity, stop));
        QVERIFY(SetTimeouts(connect, 3000, 100, 3000));
        const auto sent = Pattern(count);
        DWORD done = 0;
        const auto start = Clock::now();
        QVERIFY(WriteFile(connect, sent.data(), count, &done));
        const auto elapsed = MsSince(start);
        QCOMPARE(done, DWORD(count));
        QVERIFY2(elapsed >= expectedMs - 5 && elapsed < expectedMs + 2000,
                 qPrintable(QString::number(elapsed)));
        std::vector<BYTE> expected(sent);
        for (auto &b : expected) b &= BYTE((1u << size) - 1);
        QCOMPARE(ReadNow(device, count), ByteArray(expected));
    }

    void garbling_data() {
        QTest::addColumn<DWORD>("connectBaud");
        QTest::addColumn<int>("connectSize");
        QTest::addColumn<int>("connectParity");
        QTest::addColumn<int>("connectStop");
        QTest::addColumn<DWORD>("deviceBaud");
        QTest::addColumn<int>("deviceSize");
        QTest::addColumn<int>("deviceParity");
        QTest::addColumn<int>("deviceStop");
        QTest::addColumn<bool>("garbled");

        QTest::newRow("same") << DWORD(9600) << 8 << 0 << 0 << DWORD(9600) << 8 << 0 << 0 << false;
        QTest::newRow("rate") << DWORD(9600) << 8 << 0 << 0 << DWORD(19200) << 8 << 0 << 0 << true;
        QTest::newRow("size") << DWORD(9600) << 8 << 0 << 0 << DWORD(9600) << 7 << 0 << 0 << true;
        QTest::newRow("size 5 to 8")
            << DWORD(9600) << 5 << 0 << 0 << DWORD(9600) << 8 << 0 << 0 << true;
        QTest::newRow("parity") << DWORD(9600) << 8 << 0 << 0 << DWORD(9600) << 8 << 2 << 0 << true;
        QTest::newRow("mark vs space")
            << DWORD(9600) << 8 << 3 << 0 << DWORD(9600) << 8 << 4 << 0 << true;
        // Stop bits may differ without harm to the data. This row and the last one hold that rule,
        // the last one with one and a half against one.
        QTest::newRow("stop bits only")
            << DWORD(9600) << 8 << 0 << 0 << DWORD(9600) << 8 << 0 << 2 << false;
        QTest::newRow("7 bits both")
            << DWORD(9600) << 7 << 1 << 0 << DWORD(9600) << 7 << 1 << 0 << false;
        QTest::newRow("5 bits both")
            << DWORD(9600) << 5 << 0 << 1 << DWORD(9600) << 5 << 0 << 0 << false;
    }

    // Settings that differ in rate, size or parity change every byte; equal
    // ones deliver the bytes, cut to the data bits.
    void garbling() {
        QFETCH(DWORD, connectBaud);
        QFETCH(int, connectSize);
        QFETCH(int, connectParity);
        QFETCH(int, connectStop);
        QFETCH(DWORD, deviceBaud);
        QFETCH(int, deviceSize);
        QFETCH(int, deviceParity);
        QFETCH(int, deviceStop);
        QFETCH(bool, garbled);
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetLine(connect, connectBaud, connectSize, connectParity, connectStop));
        QVERIFY(SetLine(device, deviceBaud, deviceSize, deviceParity, deviceStop));
        // Sending all 256 byte values shows that the garbling leaves no value unchanged, and that
        // the cut to the data bits works for any pattern.
        std::vector<BYTE> sent(256);
        for (int i = 0; i < 256; ++i) sent[i] = BYTE(i);
        DWORD done = 0;
        QVERIFY(WriteFile(connect, sent.data(), 256, &done));
        const QByteArray got = ReadNow(device, 256);
        QCOMPARE(got.size(), 256);
        // A size of 5 gives (1 << 5) - 1 = 0x1F, a size of 8 gives 0xFF.
        const BYTE connectMask = BYTE((1u << connectSize) - 1);
        const BYTE deviceMask = BYTE((1u << deviceSize) - 1);
        for (int i = 0; i < 256; ++i) {
            const BYTE received = BYTE(got[i]);
            // Garbled or not, a port set to 7 bits must not deliver a byte with the top bit set.
            QCOMPARE(BYTE(received & ~deviceMask), BYTE(0));
            if (garbled) {
                // The byte is compared with what could have got through both sizes. From 5 to 8
                // bits, 0xFF would arrive as 0x1F if nothing were garbled, so the received byte
                // must be something else.
                QVERIFY2(received != (sent[i] & connectMask & deviceMask),
                         qPrintable(QString::number(i)));
            } else {
                QCOMPARE(received, BYTE(sent[i] & deviceMask));
            }
        }
    }

    void cutWires_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("toDevice");
        QTest::addColumn<bool>("toConnect");
        QTest::newRow("good") << "" << true << true;
        // The switches name the wires as the connect end sees them: cutting tx stops the data to
        // the device, cutting rx stops the data coming back.
        QTest::newRow("cut=tx") << "cut=tx" << false << true;
        QTest::newRow("cut=rx") << "cut=rx" << true << false;
    }

    void cutWires() {
        QFETCH(QString, switches);
        QFETCH(bool, toDevice);
        QFETCH(bool, toConnect);
        INSTALL_SIMULATED_CABLE(switches.isEmpty() ? "line=instant"
                                           : "line=instant," + switches.toStdString());
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        const auto sent = Pattern(16);
        DWORD done = 0;
        QVERIFY(WriteFile(connect, sent.data(), 16, &done));
        QCOMPARE(done, DWORD(16));  // the sender cannot tell
        QVERIFY(WriteFile(device, sent.data(), 16, &done));
        QCOMPARE(done, DWORD(16));
        QCOMPARE(ReadNow(device, 16), toDevice ? ByteArray(sent) : QByteArray());
        QCOMPARE(ReadNow(connect, 16), toConnect ? ByteArray(sent) : QByteArray());
    }

    // Noise flips bits at the given rate, reproducibly for a seed.
    void noise() {
        const auto sent = Pattern(2048);
        auto transfer = [&](const std::string &switches, QByteArray &got) {
            INSTALL_SIMULATED_CABLE("line=instant," + switches);
            const HANDLE connect = CreateFileA("COM1");
            const HANDLE device = CreateFileA("COM3");
            DWORD done = 0;
            QVERIFY(WriteFile(connect, sent.data(), 2048, &done));
            got = ReadNow(device, 2048);
            QVERIFY(CloseHandle(connect) && CloseHandle(device));
            QCOMPARE(got.size(), 2048);
        };
        auto flippedBits = [&](const QByteArray &got) {
            int bits = 0;
            for (int i = 0; i < 2048; ++i) bits += __builtin_popcount(BYTE(got[i]) ^ sent[i]);
            return bits;
        };
        QByteArray first, again, otherSeed, none, all, defaultSeed, seedOne;
        transfer("noise=0.01,seed=7", first);
        transfer("noise=0.01,seed=7", again);
        transfer("noise=0.01,seed=8", otherSeed);
        transfer("noise=0", none);
        transfer("noise=1", all);
        transfer("noise=0.01", defaultSeed);
        transfer("noise=0.01,seed=1", seedOne);
        QCOMPARE(again, first);
        QVERIFY(otherSeed != first);
        QCOMPARE(defaultSeed, seedOne);
        const int flipped = flippedBits(first);  // about 164 of 16384
        QVERIFY2(flipped > 80 && flipped < 260, qPrintable(QString::number(flipped)));
        QCOMPARE(none, ByteArray(sent));
        QCOMPARE(flippedBits(all), 2048 * 8);
    }

    // One JSON line per write that sent something, with the bytes handed over.
    void capture() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        const std::string path = dir.filePath("wire.jsonl").toStdString();
        // With flaky=1 the first write loses a byte on the wire, yet its line below must show all
        // three bytes: the capture records what the sender handed over. The moved connect port
        // checks that the lines use the configured names.
        INSTALL_SIMULATED_CABLE("line=instant,flaky=1,connect-port=COM2,capture=" + path);
        const HANDLE connect = open("COM2");
        const HANDLE device = open("COM3");
        DWORD done = 0;
        QVERIFY(WriteFile(connect, "abc", 3, &done));
        // An empty write succeeds but must add no line, so the file has two lines after three
        // writes.
        QVERIFY(WriteFile(device, "", 0, &done));
        // These two values test the hex form: a leading zero has to be kept, and the letters are
        // lower case.
        const BYTE two[2] = {0x00, 0xFE};
        QVERIFY(WriteFile(device, two, 2, &done));

        // The ports are still open here, so each line must have reached the file by the time its
        // write returned.
        std::ifstream file(path);
        std::vector<QJsonObject> lines;
        for (std::string line; std::getline(file, line);) {
            QJsonParseError error;
            const auto doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            QVERIFY2(doc.isObject(), qPrintable(error.errorString()));
            lines.push_back(doc.object());
        }
        QCOMPARE(lines.size(), std::size_t(2));
        QCOMPARE(lines[0]["from"].toString(), QString("COM2"));
        QCOMPARE(lines[0]["to"].toString(), QString("COM3"));
        QCOMPARE(lines[0]["hex"].toString(), QString("616263"));
        QCOMPARE(lines[1]["from"].toString(), QString("COM3"));
        QCOMPARE(lines[1]["to"].toString(), QString("COM2"));
        QCOMPARE(lines[1]["hex"].toString(), QString("00fe"));
        // The fallback of -1 makes a missing or non-numeric time fail the check below. The times
        // must be whole numbers and must not run backwards.
        const double t0 = lines[0]["t"].toDouble(-1);
        const double t1 = lines[1]["t"].toDouble(-1);
        QVERIFY(t0 >= 0 && t0 == std::floor(t0));
        QVERIFY(t1 >= t0 && t1 == std::floor(t1));
    }

    void modemEvents_data() {
        QTest::addColumn<bool>("toggleDevice");
        QTest::addColumn<DWORD>("setCode");
        QTest::addColumn<DWORD>("clearCode");
        QTest::addColumn<DWORD>("event");
        QTest::addColumn<QString>("broken");

        struct Row {
            const char *name;
            bool toggleDevice;
            DWORD set, clear, event;
            const char *path;
        };
        const Row rows[] = {
            {"RTS", true, SETRTS, CLRRTS, EV_CTS, "rts"},
            {"DTR", true, SETDTR, CLRDTR, EV_DSR, "dtr"},
            {"CTS", false, SETRTS, CLRRTS, EV_CTS, "cts"},
            {"DSR", false, SETDTR, CLRDTR, EV_DSR, "dsr"},
            {"RI", false, SETRTS, CLRRTS, EV_RING, "ri"},
            {"DCD", false, SETDTR, CLRDTR, EV_RLSD, "dcd"},
        };
        // Each signal gives two rows, one on a good cable and one with its own path open. RTS of
        // the connect end drives both CTS and RI of the device, and its DTR drives both DSR and
        // DCD, so those signals share codes but differ in event and path.
        for (const Row &r : rows) {
            QTest::newRow(r.name) << r.toggleDevice << r.set << r.clear << r.event << "";
            QTest::newRow(qPrintable(QString("%1 open=%2").arg(r.name, r.path)))
                << r.toggleDevice << r.set << r.clear << r.event << QString("open=") + r.path;
        }
    }

    // One signal-check row: the toggled port's output completes the other
    // port's wait with the row's event, unless that path is broken.
    void modemEvents() {
        QFETCH(bool, toggleDevice);
        QFETCH(DWORD, setCode);
        QFETCH(DWORD, clearCode);
        QFETCH(DWORD, event);
        QFETCH(QString, broken);
        INSTALL_SIMULATED_CABLE(broken.toStdString());
        // These ports stay out of the list because the end of the test closes them itself and
        // checks what that does to a pending wait.
        const HANDLE connect = CreateFileA("COM1");
        const HANDLE device = CreateFileA("COM3");
        QVERIFY(connect != INVALID_HANDLE_VALUE && device != INVALID_HANDLE_VALUE);
        for (HANDLE h : {connect, device}) {
            // Opening has raised both lines. They go low before the masks are set, so that raising
            // one later is a real edge and these changes are not counted.
            QVERIFY(EscapeCommFunction(h, CLRRTS));
            QVERIFY(EscapeCommFunction(h, CLRDTR));
        }
        const HANDLE toggled = toggleDevice ? device : connect;
        const HANDLE waiting = toggleDevice ? connect : device;
        QVERIFY(SetCommMask(device, event));
        QVERIFY(SetCommMask(connect, event));
        OVERLAPPED overlapped{track(CreateEventA())};
        DWORD events = 0xDEAD;
        QVERIFY(WaitCommEvent(waiting, &events, &overlapped));
        // The wait must still be pending, otherwise the signal seen later could come from
        // something before the toggle.
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_TIMEOUT);

        QVERIFY(EscapeCommFunction(toggled, setCode));
        if (broken.isEmpty()) {
            QCOMPARE(WaitForSingleObject(overlapped.hEvent, 2000), WAIT_OBJECT_0);
            QVERIFY2(events & event, qPrintable(QString::number(events)));
            // No other event may be reported. Raising RTS on the connect end changes CTS and RI at
            // the same time, and only the one in the mask may show.
            QCOMPARE(events & ~event, DWORD(0));
        } else {
            // With the path open neither the rising nor the falling edge may arrive. The events
            // keep their marker value, since nothing is written to them while the wait is pending.
            QCOMPARE(WaitForSingleObject(overlapped.hEvent, 300), WAIT_TIMEOUT);
            QVERIFY(EscapeCommFunction(toggled, clearCode));
            QCOMPARE(WaitForSingleObject(overlapped.hEvent, 300), WAIT_TIMEOUT);
            QCOMPARE(events, DWORD(0xDEAD));
        }
        // Closing the ports completes a wait still pending, with no events.
        QVERIFY(CloseHandle(connect));
        QVERIFY(CloseHandle(device));
        // On the good rows the event is still signalled from the toggle, as a wait does not reset
        // it. On the broken rows it is the close that completes the wait and writes 0.
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        if (!broken.isEmpty()) QCOMPARE(events, DWORD(0));
    }

    void waitCompletedBySetCommMaskReportsNothing() {
        const HANDLE connect = open("COM1");
        open("COM3");
        QVERIFY(SetCommMask(connect, EV_CTS));
        OVERLAPPED overlapped{track(CreateEventA())};
        DWORD events = 0xDEAD;
        QVERIFY(WaitCommEvent(connect, &events, &overlapped));
        // Setting a new mask ends the wait that was started under the old one. By the time the
        // call returns, the event is signalled and the events are 0, which tells the waiter that
        // no line changed.
        QVERIFY(SetCommMask(connect, EV_DSR));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        QCOMPARE(events, DWORD(0));
    }

    void closeCompletesPendingWait() {
        const HANDLE device = CreateFileA("COM3");
        QVERIFY(SetCommMask(device, EV_MODEM_ALL));
        OVERLAPPED overlapped{track(CreateEventA())};
        DWORD events = 0xDEAD;
        QVERIFY(WaitCommEvent(device, &events, &overlapped));
        // Shows that the wait was pending before the close, so the signal checked after it can
        // only come from closing the port.
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 50), WAIT_TIMEOUT);
        QVERIFY(CloseHandle(device));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        QCOMPARE(events, DWORD(0));
    }

    // An edge between SetCommMask and WaitCommEvent is not lost.
    void eventBeforeTheWaitCompletesItAtOnce() {
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetCommMask(device, EV_DSR));
        // The edge falls after the mask and before the wait. The port has to remember it, so the
        // wait below completes with the event at once and does not stay pending for a second edge.
        QVERIFY(EscapeCommFunction(connect, CLRDTR));
        OVERLAPPED overlapped{track(CreateEventA())};
        DWORD events = 0;
        QVERIFY(WaitCommEvent(device, &events, &overlapped));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 0), WAIT_OBJECT_0);
        QCOMPARE(events, EV_DSR);
    }

    // Changes before the mask was set do not count.
    void eventBeforeTheMaskIsDiscarded() {
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        // The same edge as in the test above, but before the mask is set. SetCommMask discards it,
        // and the wait has to stay pending.
        QVERIFY(EscapeCommFunction(connect, CLRDTR));
        QVERIFY(SetCommMask(device, EV_DSR));
        OVERLAPPED overlapped{track(CreateEventA())};
        DWORD events = 0xDEAD;
        QVERIFY(WaitCommEvent(device, &events, &overlapped));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 100), WAIT_TIMEOUT);
        // Closing completes the pending wait, which writes to events. Doing it here and not in
        // cleanup means the local variables still exist at that moment, and it lets the last line
        // check for 0.
        QVERIFY(CloseHandle(device));
        opened_.erase(std::find(opened_.begin(), opened_.end(), device));
        QCOMPARE(events, DWORD(0));
    }

    void secondWaitWhilePendingFails() {
        const HANDLE connect = open("COM1");
        const HANDLE device = open("COM3");
        QVERIFY(SetCommMask(connect, EV_CTS));
        OVERLAPPED overlapped{track(CreateEventA())};
        OVERLAPPED other{track(CreateEventA())};
        DWORD events = 0;
        DWORD otherEvents = 0xDEAD;
        QVERIFY(WaitCommEvent(connect, &events, &overlapped));
        // A port holds one pending wait at a time. The refused second call must leave the first in
        // place: the edge below completes the first wait, while the second event and its marker
        // value stay untouched.
        QVERIFY(!WaitCommEvent(connect, &otherEvents, &other));
        QVERIFY(EscapeCommFunction(device, CLRRTS));
        QCOMPARE(WaitForSingleObject(overlapped.hEvent, 2000), WAIT_OBJECT_0);
        QCOMPARE(events, EV_CTS);
        QCOMPARE(WaitForSingleObject(other.hEvent, 0), WAIT_TIMEOUT);
        QCOMPARE(otherEvents, DWORD(0xDEAD));
    }

    // The line toggler's pattern: another thread drives RTS while this one
    // waits for the events, then the port is closed under the toggling
    // thread, whose calls from then on fail.
    void togglerThread() {
        const HANDLE connect = open("COM1");
        // Not tracked, because this test closes the port itself while the other thread is using
        // it.
        const HANDLE device = CreateFileA("COM3");
        QVERIFY(device != INVALID_HANDLE_VALUE);
        std::atomic<bool> stop{false};
        std::atomic<bool> closed{false};
        std::atomic<int> callsAfterClose{0};
        std::atomic<int> succeededAfterClose{0};
        std::thread toggler([&] {
            while (!stop) {
                for (DWORD code : {SETRTS, CLRRTS}) {
                    // The flag is read before the call. Read afterwards, it could already be set
                    // for a call that had started and succeeded while the port was still open, and
                    // that call would be counted wrongly.
                    const bool afterClose = closed;
                    const bool ok = EscapeCommFunction(device, code);
                    if (afterClose) {
                        ++callsAfterClose;
                        if (ok) ++succeededAfterClose;
                    }
                    std::this_thread::sleep_for(5ms);
                }
            }
        });
        QVERIFY(SetCommMask(connect, EV_CTS));
        OVERLAPPED overlapped{track(CreateEventA())};
        int seen = 0;
        for (int attempt = 0; attempt < 10; ++attempt) {
            DWORD events = 0;
            // The event stays signalled after a wait, so without the reset the second round would
            // end at once on the signal of the first.
            QVERIFY(ResetEvent(overlapped.hEvent));
            QVERIFY(WaitCommEvent(connect, &events, &overlapped));
            // RTS changes about every 5 ms, so 500 ms leave ample room for one change per round. A
            // round that misses is only left uncounted here and makes the comparison with 10 fail
            // later.
            if (WaitForSingleObject(overlapped.hEvent, 500) == WAIT_OBJECT_0 && (events & EV_CTS)) {
                ++seen;
            }
        }
        QVERIFY(CloseHandle(device));
        // Set only once CloseHandle has returned, so a call that sees the flag began after the
        // close and has to fail.
        closed = true;
        while (callsAfterClose < 4) std::this_thread::sleep_for(1ms);
        stop = true;
        toggler.join();
        // The results are compared after the join because a failed QCOMPARE returns from the
        // function, and destroying a thread that is not joined ends the program.
        QCOMPARE(seen, 10);
        QCOMPARE(succeededAfterClose.load(), 0);
    }

    void eepromRoundTrip() {
        const HANDLE writer = open(kControlName);
        const HANDLE reader = open(kControlName);
        QCOMPARE(ReadEeprom(reader), QByteArray(256, '\xff'));
        const auto image = Pattern(256, 3);
        auto request = WriteRequest(image);
        DWORD returned = 99;
        QVERIFY(DeviceIoControl(writer, kWriteCode, request.data(), 257, nullptr, 0, &returned));
        QCOMPARE(returned, DWORD(0));
        QCOMPARE(ReadEeprom(reader), ByteArray(image));
    }

    void refusedRequests_data() {
        QTest::addColumn<DWORD>("code");
        QTest::addColumn<int>("inSize");
        QTest::addColumn<int>("outSize");
        QTest::addColumn<bool>("nullIn");
        QTest::addColumn<bool>("nullOut");
        QTest::addColumn<int>("firstByte");

        // The rows depart from a valid request in one point: the code, a size, a missing buffer or
        // the first input byte. For any of them the refusal therefore has a single cause.
        QTest::newRow("read: other code") << DWORD(0x00222024) << 2 << 256 << false << false << 0;
        QTest::newRow("read: input 1") << kReadCode << 1 << 256 << false << false << 0;
        QTest::newRow("read: input 3") << kReadCode << 3 << 256 << false << false << 0;
        QTest::newRow("read: input 0") << kReadCode << 0 << 256 << false << false << 0;
        QTest::newRow("read: output 255") << kReadCode << 2 << 255 << false << false << 0;
        QTest::newRow("read: output 257") << kReadCode << 2 << 257 << false << false << 0;
        QTest::newRow("read: null input") << kReadCode << 2 << 256 << true << false << 0;
        QTest::newRow("read: null output") << kReadCode << 2 << 256 << false << true << 0;
        QTest::newRow("read: input not 0") << kReadCode << 2 << 256 << false << false << 1;
        QTest::newRow("write: input 256") << kWriteCode << 256 << 0 << false << false << 0;
        QTest::newRow("write: input 258") << kWriteCode << 258 << 0 << false << false << 0;
        QTest::newRow("write: output 1") << kWriteCode << 257 << 1 << false << false << 0;
        QTest::newRow("write: null input") << kWriteCode << 257 << 0 << true << false << 0;
        QTest::newRow("write: first byte not 0") << kWriteCode << 257 << 0 << false << false << 7;
        QTest::newRow("code 0") << DWORD(0) << 257 << 0 << false << false << 0;
    }

    // Every other request shape is refused and changes neither the EEPROM
    // nor the caller's output buffer.
    void refusedRequests() {
        QFETCH(DWORD, code);
        QFETCH(int, inSize);
        QFETCH(int, outSize);
        QFETCH(bool, nullIn);
        QFETCH(bool, nullOut);
        QFETCH(int, firstByte);
        const HANDLE control = open(kControlName);
        std::vector<BYTE> in(300, 0x11);
        in[0] = BYTE(firstByte);
        in[1] = 0;
        std::vector<BYTE> out(300, 0xEE);
        DWORD returned = 0;
        QVERIFY(!DeviceIoControl(control, code, nullIn ? nullptr : in.data(), DWORD(inSize),
                                 nullOut ? nullptr : out.data(), DWORD(outSize), &returned));
        QCOMPARE(ByteArray(out), QByteArray(300, '\xee'));
        QCOMPARE(ReadEeprom(control), QByteArray(256, '\xff'));
    }

    void eepromFaults_data() {
        QTest::addColumn<QString>("switches");
        // What the write call reports and what the EEPROM keeps are separate columns, because the
        // row "ignore" reports success and stores nothing. Only a read back reveals it.
        QTest::addColumn<bool>("writeOk");
        QTest::addColumn<bool>("stored");
        QTest::addColumn<bool>("readOk");
        QTest::addColumn<int>("readCount");
        QTest::newRow("good") << "" << true << true << true << 256;
        QTest::newRow("eeprom-write=fail") << "eeprom-write=fail" << false << false << true << 256;
        QTest::newRow("eeprom-write=ignore")
            << "eeprom-write=ignore" << true << false << true << 256;
        QTest::newRow("eeprom-read=fail") << "eeprom-read=fail" << true << true << false << 0;
        QTest::newRow("eeprom-read=short:100")
            << "eeprom-read=short:100" << true << true << true << 100;
        // A read of no bytes is still a success, so a caller has to look at the count as well as
        // at the result.
        QTest::newRow("eeprom-read=short:0") << "eeprom-read=short:0" << true << true << true << 0;
        // A slow programmer answers as a good one does, only later.
        QTest::newRow("eeprom-delay=150") << "eeprom-delay=150" << true << true << true << 256;
    }

    // A short read fills only the first N bytes: the caller's zeros stay.
    void eepromFaults() {
        QFETCH(QString, switches);
        QFETCH(bool, writeOk);
        QFETCH(bool, stored);
        QFETCH(bool, readOk);
        QFETCH(int, readCount);
        INSTALL_SIMULATED_CABLE(switches.toStdString());
        const HANDLE control = open(kControlName);
        const auto image = Pattern(256, 5);
        auto request = WriteRequest(image);
        DWORD returned = 0;
        QElapsedTimer took;
        took.start();
        QCOMPARE(DeviceIoControl(control, kWriteCode, request.data(), 257, nullptr, 0, &returned),
                 writeOk);
        if (switches.startsWith("eeprom-delay=")) QVERIFY(took.elapsed() >= 150);

        const BYTE in[2] = {0, 0};
        std::vector<BYTE> out(256, 0);
        returned = 999;
        QCOMPARE(DeviceIoControl(control, kReadCode, in, 2, out.data(), 256, &returned), readOk);
        if (!readOk) {
            QCOMPARE(ByteArray(out), QByteArray(256, '\0'));
            return;
        }
        QCOMPARE(returned, DWORD(readCount));
        const QByteArray content = stored ? ByteArray(image) : QByteArray(256, '\xff');
        QCOMPARE(ByteArray(out), content.left(readCount) + QByteArray(256 - readCount, '\0'));
    }

    void eepromFromFile_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("image");
        const QByteArray raw = ByteArray(Pattern(256, 11));
        QTest::newRow("raw image") << raw << raw;
        QTest::newRow("hex text") << QByteArray("00 11 22\r\n")
                                  << QByteArray("\x00\x11\x22", 3) + QByteArray(253, '\xff');
        QTest::newRow("hex text, two lines with LF")
            << QByteArray("00 11 22 \nab cd\n")
            << QByteArray("\x00\x11\x22\xab\xcd", 5) + QByteArray(251, '\xff');
        QTest::newRow("255 bytes are text")
            << QByteArray("01 ").repeated(85) << QByteArray(85, '\x01') + QByteArray(171, '\xff');
        // The last pair needs no separator: the line break that ends it serves.
        QTest::newRow("257 bytes are text")
            << QByteArray("02 ").repeated(85) + "ab"
            << QByteArray(85, '\x02') + '\xab' + QByteArray(170, '\xff');
        QTest::newRow("empty file") << QByteArray() << QByteArray(256, '\xff');
    }

    void eepromFromFile() {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, image);
        QTemporaryDir dir;
        const std::string path = dir.filePath("eeprom.txt").toStdString();
        // Binary mode keeps the line breaks as the row gives them. The stream is a temporary, so
        // the file is complete and closed before the cable is installed with its path.
        std::ofstream(path, std::ios::binary).write(file.constData(), file.size());
        INSTALL_SIMULATED_CABLE("eeprom=" + path);
        QCOMPARE(ReadEeprom(open(kControlName)), image);
    }

    // A pulled cable takes the control device with it.
    void eepromUnplugged() {
        INSTALL_SIMULATED_CABLE("unplug-after=100");
        // The handle is opened and used while the cable is still in. After the pull this same
        // handle must fail for reading and writing, and a new open must fail too.
        const HANDLE control = open(kControlName);
        open("COM3");
        QCOMPARE(ReadEeprom(control), QByteArray(256, '\xff'));
        // 200 ms outlast the 100 ms of the switch.
        std::this_thread::sleep_for(200ms);
        QCOMPARE(ReadEeprom(control), QByteArray("failed"));
        auto request = WriteRequest(Pattern(256));
        DWORD returned = 0;
        QVERIFY(!DeviceIoControl(control, kWriteCode, request.data(), 257, nullptr, 0, &returned));
        QCOMPARE(CreateFileA(kControlName), INVALID_HANDLE_VALUE);
    }

  private:
    // Hands its argument back, so it can be wrapped around a call that makes a handle. An invalid
    // one is passed through but not remembered, since there is nothing to close.
    HANDLE track(HANDLE h) {
        if (h != INVALID_HANDLE_VALUE) opened_.push_back(h);
        return h;
    }

    HANDLE open(const char *name) {
        const HANDLE h = CreateFileA(name);
        // A warning is all that can be given here: QVERIFY returns without a value and does not
        // fit a function that returns a handle. The caller gets the invalid handle and fails at
        // its own next check.
        if (h == INVALID_HANDLE_VALUE) qWarning("cannot open %s", name);
        return track(h);
    }

    // The handles cleanup has to close. A test that closes one of them itself must take it out of
    // the list.
    std::vector<HANDLE> opened_;
};

TEST_APPLESS_MAIN(TestSimContract)
#include "tst_simcontract.moc"
