// The EEPROM programs of a real station: how a program is run, and the
// control device whose two requests run them.
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <thread>

#include "backend.h"
#include "controldevice.h"
#include "eepromprograms.h"
#include "ptypair.h"
#include "testmain.h"

using namespace std::chrono_literals;

namespace {

// A process that is gone, or a zombie nobody has reaped yet.
bool ProcessEnded(int pid) {
    QFile stat(QString("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly)) return true;
    const QByteArray line = stat.readAll();
    const int close = line.lastIndexOf(')');
    return close > 0 && line.mid(close + 2, 1) == "Z";
}

QByteArray Image() {
    QByteArray image(256, '\0');
    for (int i = 0; i < 256; ++i) image[i] = static_cast<char>(255 - i);
    return image;
}

}  // namespace

class TestEepromPrograms : public QObject {
    Q_OBJECT

  private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        QFile image(path("image.bin"));
        QVERIFY(image.open(QIODevice::WriteOnly));
        image.write(Image());
        image.close();
        // The read program: records its arguments, prints the image.
        script("read.sh", "printf '%s\\n' \"$@\" > " + path("args") + "\ncat " + path("image.bin"));
        // The write program: keeps what came on its standard input.
        script("write.sh", "cat > " + path("written"));
        script("fails.sh", "echo 'connecting' >&2\necho '  EEPROM does not answer  ' >&2\n"
                           "echo >&2\nexit 3");
        script("silent.sh", "exit 3");
        script("short.sh", "head -c 255 " + path("image.bin"));
        script("long.sh", "head -c 1000000 /dev/zero");
        script("killed.sh", "kill -9 $$");
        // Writes its own and its child's pid, then waits for the child.
        script("hangs.sh", "sleep 60 &\necho $$ $! > " + path("pids") + "\nwait");
        // Fills standard error far beyond a pipe's buffer before printing.
        script("chatty.sh", "head -c 300000 /dev/zero | tr '\\0' x >&2\ncat " + path("image.bin"));
        script("noread.sh", "cat " + path("image.bin") + " > /dev/null");
        // Print the image and leave a child behind, holding standard output
        // or detached from every pipe.
        script("child.sh", "cat " + path("image.bin") + "\nsleep 60 &\necho $! > " + path("child"));
        script("detached.sh", "cat " + path("image.bin") +
                                  "\nsleep 60 </dev/null >/dev/null 2>&1 &\necho $! > " +
                                  path("child"));
        // One line of 65 KB on standard error; one of 1000 two-byte characters.
        script("flood.sh", "head -c 65536 /dev/zero | tr '\\0' x >&2\nexit 1");
        script("wide.sh",
               "i=0; while [ $i -lt 1000 ]; do printf '\\303\\251'; i=$((i+1)); done >&2\nexit 1");
    }

    void runsPrograms_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("bytes");
        QTest::addColumn<QString>("reason");

        QTest::newRow("works") << "read.sh" << true << 256 << "";
        QTest::newRow("stderr's last line") << "fails.sh" << false << 0 << "EEPROM does not answer";
        QTest::newRow("exit status") << "silent.sh" << false << 0 << "exited with status 3";
        QTest::newRow("signal") << "killed.sh" << false << 0 << "killed by signal 9";
        QTest::newRow("short") << "short.sh" << true << 255 << "";
        QTest::newRow("long") << "long.sh" << true << 1000000 << "";
        QTest::newRow("full stderr") << "chatty.sh" << true << 256 << "";
        QTest::newRow("no program") << "missing.sh" << false << 0
                                    << "cannot run '" + path("missing.sh") +
                                           "': No such file or directory";
    }

    void runsPrograms() {
        QFETCH(QString, program);
        QFETCH(bool, ok);
        QFETCH(int, bytes);
        QFETCH(QString, reason);
        const auto run = plat::real::RunProgram({path(program).toStdString()}, "", 5s);
        QCOMPARE(run.ok, ok);
        QCOMPARE(run.outputBytes, std::size_t(bytes));
        QCOMPARE(QString::fromStdString(run.reason), reason);
    }

    // The time limit kills the program's whole process group.
    void timeLimitKillsGroup() {
        QElapsedTimer timer;
        timer.start();
        const auto run = plat::real::RunProgram({path("hangs.sh").toStdString()}, "", 700ms);
        QVERIFY(!run.ok && run.timedOut);
        QCOMPARE(QString::fromStdString(run.reason), QString("timed out after 700 ms"));
        QVERIFY(timer.elapsed() >= 700);
        QVERIFY(timer.elapsed() < 5000);
        const QList<QByteArray> pids = readFile("pids").trimmed().split(' ');
        QCOMPARE(pids.size(), 2);
        for (const QByteArray &pid : pids) QTRY_VERIFY(ProcessEnded(pid.toInt()));
    }

    // Once the program has ended, its output is read for a moment and then
    // its group is killed: a child left behind neither holds the request
    // until the time limit nor outlives it.
    void childLeftBehind_data() {
        QTest::addColumn<QString>("program");
        QTest::newRow("holding standard output") << "child.sh";
        QTest::newRow("detached") << "detached.sh";
    }
    void childLeftBehind() {
        QFETCH(QString, program);
        QFile::remove(path("child"));
        QElapsedTimer timer;
        timer.start();
        const auto run = plat::real::RunProgram({path(program).toStdString()}, "", 5s);
        QVERIFY2(run.ok, run.reason.c_str());
        QCOMPARE(run.outputBytes, std::size_t(256));
        QVERIFY2(timer.elapsed() < 3000, qPrintable(QString::number(timer.elapsed())));
        const int child = readFile("child").trimmed().toInt();
        QVERIFY(child > 0);
        QTRY_VERIFY(ProcessEnded(child));
    }

    // A flood on standard error gives a reason of 300 characters, cut at a
    // character with "…".
    void longReasonIsCut_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("repeated");
        QTest::newRow("65 KB line") << "flood.sh"
                                    << "x";
        QTest::newRow("two-byte characters") << "wide.sh" << QString(QChar(0xE9));
    }
    void longReasonIsCut() {
        QFETCH(QString, program);
        QFETCH(QString, repeated);
        const auto run = plat::real::RunProgram({path(program).toStdString()}, "", 5s);
        QVERIFY(!run.ok);
        const QString reason = QString::fromStdString(run.reason);
        QCOMPARE(reason, repeated.repeated(299) + QChar(0x2026));
        QCOMPARE(QString::fromUtf8(reason.toUtf8()), reason);  // whole characters only
    }

    // A stop signal kills the running program and its child at once; the
    // request says why it ended.
    void stopKillsRunningProgram() {
        QFile::remove(path("pids"));
        plat::real::ProgramRun run;
        std::thread request(
            [&] { run = plat::real::RunProgram({path("hangs.sh").toStdString()}, "", 30s); });
        QTRY_COMPARE(readFile("pids").trimmed().split(' ').size(), 2);
        QElapsedTimer timer;
        timer.start();
        plat::real::StopRunningPrograms(SIGINT);
        request.join();
        QVERIFY(timer.elapsed() < 5000);
        QVERIFY(!run.ok && !run.timedOut);
        QCOMPARE(QString::fromStdString(run.reason),
                 QString("stopped: the tester received SIGINT"));
        for (const QByteArray &pid : readFile("pids").trimmed().split(' '))
            QTRY_VERIFY(ProcessEnded(pid.toInt()));
        // The next program runs as before.
        QVERIFY(plat::real::RunProgram({path("read.sh").toStdString()}, "", 5s).ok);
    }

    void fillsPlaceholders() {
        const auto argv = plat::real::FillArguments(
            {"tool", "--port={node}", "{serial}", "{node}{node}", "{other}", "{node"},
            "/dev/ttyUSB0", "A1 B2;rm");
        QCOMPARE(argv, (std::vector<std::string>{"tool", "--port=/dev/ttyUSB0", "A1 B2;rm",
                                                 "/dev/ttyUSB0/dev/ttyUSB0", "{other}", "{node"}));
    }

    // The read and write requests, as the EEPROM content window sends them.
    void requestsRunPrograms() {
        const testsupport::Pty pty(testsupport::Pty::kKeepSlave);
        const auto backend = backendWith({path("read.sh"), "{node}", "x {node} y"},
                                         {path("write.sh")}, pty.slavePath);
        plat::InstallBackend(backend);
        const plat::HANDLE device = plat::CreateFileA(plat::kControlDeviceName);
        QVERIFY(device != plat::INVALID_HANDLE_VALUE);

        const plat::BYTE zero[2] = {0, 0};
        plat::BYTE out[256] = {};
        plat::DWORD returned = 0;
        QVERIFY2(plat::DeviceIoControl(device, plat::kReadEepromCode, zero, 2, out, 256, &returned),
                 plat::GetLastErrorText().c_str());
        QCOMPARE(returned, plat::DWORD(256));
        QCOMPARE(QByteArray(reinterpret_cast<const char *>(out), 256), Image());
        QCOMPARE(readFile("args"), QByteArray((pty.slavePath + "\nx " + pty.slavePath + " y\n").c_str()));

        QByteArray input(257, '\0');
        for (int i = 1; i <= 256; ++i) input[i] = static_cast<char>(i * 7);
        QVERIFY2(plat::DeviceIoControl(device, plat::kWriteEepromCode, input.constData(), 257,
                                       nullptr, 0, &returned),
                 plat::GetLastErrorText().c_str());
        QCOMPARE(readFile("written"), input.mid(1));

        // Anything else is not a request of this device.
        QVERIFY(!plat::DeviceIoControl(device, plat::kReadEepromCode, zero, 2, out, 100, &returned));
        QCOMPARE(plat::GetLastError(), plat::ERROR_INVALID_PARAMETER);
        QVERIFY(!plat::DeviceIoControl(device, 0x00222030, zero, 2, out, 256, &returned));
        QVERIFY(plat::CloseHandle(device));
        plat::InstallBackend(nullptr);
    }

    // A failed request leaves the output buffer as it was and says why.
    void failedRequestsGiveReasons_data() {
        QTest::addColumn<QString>("program");
        QTest::addColumn<QString>("reason");
        QTest::newRow("fails") << "fails.sh" << "EEPROM does not answer";
        QTest::newRow("short") << "short.sh" << "printed 255 bytes, not 256";
        QTest::newRow("long") << "long.sh" << "printed 1000000 bytes, not 256";
    }

    void failedRequestsGiveReasons() {
        QFETCH(QString, program);
        QFETCH(QString, reason);
        const auto backend = backendWith({path(program)}, {path(program)}, "/dev/null");
        const auto device = backend->openControlDevice(plat::kControlDeviceName);
        QVERIFY(device != nullptr);
        const plat::BYTE zero[2] = {0, 0};
        plat::BYTE out[256];
        std::memset(out, 0xAB, sizeof out);
        QVERIFY(!device->ioControl(plat::kReadEepromCode, zero, 2, out, 256, nullptr));
        QCOMPARE(QString::fromStdString(plat::GetLastErrorText()), reason);
        QVERIFY(std::all_of(out, out + 256, [](plat::BYTE b) { return b == 0xAB; }));
    }

    // The write program may ignore its input; the request succeeds when it
    // exits 0 (and this process gets no SIGPIPE).
    void writeProgramThatDoesNotRead() {
        const auto backend = backendWith({}, {path("noread.sh")}, "/dev/null");
        const auto device = backend->openControlDevice(plat::kControlDeviceName);
        QVERIFY(device != nullptr);
        const QByteArray input(257, '\0');
        QVERIFY2(device->ioControl(plat::kWriteEepromCode, input.constData(), 257, nullptr, 0,
                                   nullptr),
                 plat::GetLastErrorText().c_str());
        plat::BYTE out[256];
        const plat::BYTE zero[2] = {0, 0};
        QVERIFY(!device->ioControl(plat::kReadEepromCode, zero, 2, out, 256, nullptr));
        QCOMPARE(plat::GetLastErrorText(), std::string("no EEPROM read program is set"));
    }

    // {node} and {serial} need the device port to be there.
    void devicePortMissing() {
        const auto backend =
            backendWith({path("read.sh"), "{node}"}, {path("write.sh"), "{serial}"}, "/dev/nonexistent");
        const auto device = backend->openControlDevice(plat::kControlDeviceName);
        QVERIFY(device != nullptr);
        const plat::BYTE zero[2] = {0, 0};
        plat::BYTE out[256];
        QVERIFY(!device->ioControl(plat::kReadEepromCode, zero, 2, out, 256, nullptr));
        QCOMPARE(plat::GetLastErrorText(),
                 std::string("COM3 (/dev/nonexistent): No such file or directory"));

        // A device port without a USB serial number has nothing for {serial}.
        backend->setDevicePort("COM2");
        const QByteArray input(257, '\0');
        QVERIFY(!device->ioControl(plat::kWriteEepromCode, input.constData(), 257, nullptr, 0,
                                   nullptr));
        QCOMPARE(plat::GetLastErrorText(), std::string("/dev/null has no USB serial number for {serial}"));
    }

    void noProgramsNoDevice() {
        const auto backend = backendWith({}, {}, "/dev/null");
        QVERIFY(backend->openControlDevice(plat::kControlDeviceName) == nullptr);
        QCOMPARE(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
        const auto withPrograms = backendWith({path("read.sh")}, {}, "/dev/null");
        QVERIFY(withPrograms->openControlDevice("\\\\.\\USBCOM-2") == nullptr);
    }

    // The time limit of a request is 10 s.
    void requestTimesOut() {
        const auto backend = backendWith({path("hangs.sh")}, {}, "/dev/null");
        const auto device = backend->openControlDevice(plat::kControlDeviceName);
        const plat::BYTE zero[2] = {0, 0};
        plat::BYTE out[256];
        QElapsedTimer timer;
        timer.start();
        QVERIFY(!device->ioControl(plat::kReadEepromCode, zero, 2, out, 256, nullptr));
        QCOMPARE(plat::GetLastError(), plat::ERROR_SEM_TIMEOUT);
        QCOMPARE(plat::GetLastErrorText(), std::string("timed out after 10 s"));
        QVERIFY(timer.elapsed() >= 10000);
    }

  private:
    // COM3, the device port, bound to `devicePath`; COM2 to /dev/null.
    std::shared_ptr<plat::Backend> backendWith(const QStringList &read, const QStringList &write,
                                               const std::string &devicePath) {
        plat::RealBackendConfig config;
        for (const QString &arg : read) config.eepromRead.push_back(arg.toStdString());
        for (const QString &arg : write) config.eepromWrite.push_back(arg.toStdString());
        config.bindings[3].path = devicePath;
        config.bindings[2].path = "/dev/null";
        return plat::MakeRealBackend(config);
    }

    QString path(const QString &name) const { return dir_.filePath(name); }

    QByteArray readFile(const QString &name) const {
        QFile file(path(name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    void script(const QString &name, const QString &body) {
        QFile file(path(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(("#!/bin/sh\n" + body + "\n").toUtf8());
        file.close();
        QVERIFY(file.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    }

    QTemporaryDir dir_;
};

TEST_GUILESS_MAIN(TestEepromPrograms)
#include "tst_eepromprograms.moc"
