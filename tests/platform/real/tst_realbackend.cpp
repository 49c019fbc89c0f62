// The termios backend on pseudo-terminals: the slave side is mapped as a COM
// port, the test talks to it from the master side. A pty has no modem lines,
// forces 8 data bits without parity and accepts any rate, so these tests cover
// opening, exclusivity, raw mode, deadlines, transfers and the read-back of
// line settings; modem lines need a real port.
#include <errno.h>  // program_invocation_short_name
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>
#include <vector>

#include "backend.h"
#include "controldevice.h"
#include "dcbprint.h"
#include "ptypair.h"
#include "serialapi.h"
#include "testmain.h"

using namespace plat;
using namespace std::chrono_literals;
using Bytes = std::vector<BYTE>;

namespace {

// Helper mode of this binary: opens PATH as COM1 and reports the outcome in
// the exit code and the reason as "code<TAB>text" on standard output, so that
// a test can try the open from another process. With "nobody" as a further
// argument a root process first drops to the user nobody, to whom
// permissions and TIOCEXCL apply.
constexpr char kTryOpen[] = "--try-open";
constexpr int kOpened = 0;
constexpr int kNotOpened = 3;

int TryOpen(const char *path, bool asNobody) {
    if (asNobody && geteuid() == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) return 4;
    }
    auto line = MakeRealBackend({{1, path}})->openPort("COM1");
    std::printf("%u\t%s\n", unsigned(GetLastError()), GetLastErrorText().c_str());
    return line ? kOpened : kNotOpened;
}

struct ChildOutcome {
    int exitCode = -1;
    DWORD code = 0;
    QString text;
};

// Runs this binary in helper mode on `path`.
ChildOutcome TryOpenInChild(const std::string &path, bool asNobody = false) {
    ChildOutcome outcome;
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return outcome;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string self = "/proc/self/exe", suite = testmain::Current(), mode = kTryOpen,
                pathCopy = path, nobody = "nobody";
    char *argv[] = {self.data(),     suite.data(),
                    mode.data(),     pathCopy.data(),
                    asNobody ? nobody.data() : nullptr, nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    QByteArray printed;
    char chunk[512];
    ssize_t n;
    while (spawned == 0 && (n = ::read(out[0], chunk, sizeof chunk)) > 0) printed.append(chunk, n);
    ::close(out[0]);
    int status = 0;
    if (spawned != 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return outcome;
    outcome.exitCode = WEXITSTATUS(status);
    const QList<QByteArray> fields = printed.trimmed().split('\t');
    if (fields.size() == 2) {
        outcome.code = fields[0].toUInt();
        outcome.text = QString::fromLocal8Bit(fields[1]);
    }
    return outcome;
}

// `count` bytes stepping by 7 from `seed`.
Bytes Ramp(std::size_t count, int seed = 0) {
    Bytes bytes(count);
    for (std::size_t i = 0; i < count; ++i) bytes[i] = BYTE((i * 7 + seed) & 0xFF);
    return bytes;
}

int OpenDescriptorCount() {
    int count = 0;
    for ([[maybe_unused]] const auto &entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// A pseudo-terminal pair whose slave is as free as an unused serial port,
// with a master that does not block, and the test's side of a transfer.
struct Pty : testsupport::Pty {
    // `slaveSetup` may change the slave's settings before it is closed.
    explicit Pty(const std::function<void(int slave)> &slaveSetup = {})
        : testsupport::Pty(kCloseSlave, slaveSetup) {
        setNonBlocking();
    }

    bool send(const Bytes &bytes) const {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::write(master, bytes.data() + sent, bytes.size() - sent);
            if (n > 0) {
                sent += std::size_t(n);
            } else if (n < 0 && errno == EAGAIN) {
                pollfd p{master, POLLOUT, 0};
                poll(&p, 1, 100);
            } else if (!(n < 0 && errno == EINTR)) {
                return false;
            }
        }
        return true;
    }

    // What the slave side sent, until `count` bytes or `limit` passed.
    Bytes receive(std::size_t count, Clock::duration limit) const {
        Bytes bytes;
        const auto end = Clock::now() + limit;
        while (bytes.size() < count && Clock::now() < end) {
            BYTE chunk[4096];
            const ssize_t n = ::read(master, chunk, std::min(sizeof chunk, count - bytes.size()));
            if (n > 0) {
                bytes.insert(bytes.end(), chunk, chunk + n);
                continue;
            }
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5) > 0 && (p.revents & POLLHUP)) std::this_thread::sleep_for(1ms);
        }
        return bytes;
    }
};

DCB Format(DWORD rate, BYTE byteSize, BYTE parity, BYTE stopBits) {
    DCB dcb;
    dcb.BaudRate = rate;
    dcb.ByteSize = byteSize;
    dcb.Parity = parity;
    dcb.StopBits = stopBits;
    return dcb;
}

// The DCB field a row of setStateRefusesInvalidValues spoils.
enum Field { kByteSize, kParity, kStopBits, kDsrFlow, kDtr, kRts, kRate };

// The thread's last error, for QCOMPARE.
QString LastError() {
    return QString("%1 %2").arg(GetLastError()).arg(QString::fromStdString(GetLastErrorText()));
}
QString Reason(DWORD code, const QString &text) {
    return QString("%1 %2").arg(code).arg(text);
}

QStringList LockFiles(const QString &folder) {
    return QDir(folder).entryList(QDir::Files | QDir::Hidden | QDir::System);
}

}  // namespace

class RealBackendTest : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<Pty> pty;
    std::shared_ptr<Backend> backend;
    QTemporaryDir dir;
    QTemporaryDir lockDir;  // the lock folder of every open here, and of the helper processes

    std::unique_ptr<SerialLine> openLine() { return backend->openPort("COM3"); }

    QString lockFileOfPty() const {
        return pty->lockName();
    }

  private slots:
    void initTestCase() {
        QVERIFY(lockDir.isValid());
        // Readable for the helper that runs as nobody, writable only for us.
        QVERIFY(QFile::setPermissions(lockDir.path(), QFile::ReadOwner | QFile::WriteOwner |
                                                          QFile::ExeOwner | QFile::ReadOther |
                                                          QFile::ExeOther | QFile::ReadGroup |
                                                          QFile::ExeGroup));
        qputenv("CABLETEST_LOCK_DIR", lockDir.path().toLocal8Bit());
    }

    void init() {
        pty = std::make_unique<Pty>();
        QVERIFY(pty->master >= 0);
        QVERIFY(dir.isValid());
        const std::string link = dir.filePath("link-to-pty").toStdString();
        std::filesystem::remove(link);
        std::filesystem::create_symlink(pty->slavePath, link);
        QFile plain(dir.filePath("plain-file"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        backend = MakeRealBackend({{3, pty->slavePath},
                                   {4, "/nonexistent/ttyUSB0"},
                                   {5, plain.fileName().toStdString()},
                                   {6, dir.path().toStdString()},
                                   {7, link}});
    }

    void cleanup() {
        InstallBackend(nullptr);
        backend.reset();
        pty.reset();
        QCOMPARE(LockFiles(lockDir.path()), QStringList());
    }

    // --- Reasons ------------------------------------------------------------

    // What the operator reads when a port cannot be opened; a refused open
    // leaves no lock file behind (cleanup() checks).
    void openFailureReasons_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("text");
        QTest::newRow("no such device") << "COM4" << uint(ERROR_FILE_NOT_FOUND)
                                        << "No such file or directory";
        QTest::newRow("a plain file") << "COM5" << uint(ERROR_BAD_DEVICE)
                                      << "Inappropriate ioctl for device";
        QTest::newRow("a folder") << "COM6" << uint(ERROR_BAD_DEVICE) << "Is a directory";
        QTest::newRow("no control device")
            << kControlDeviceName << uint(ERROR_FILE_NOT_FOUND)
            << "no EEPROM programs are set ([eeprom] read and write)";
        QTest::newRow("not a port name") << "LPT1" << uint(ERROR_FILE_NOT_FOUND)
                                         << "No such file or directory";
    }

    void openFailureReasons() {
        QFETCH(QString, name);
        QFETCH(uint, code);
        QFETCH(QString, text);
        InstallBackend(backend);
        QCOMPARE(CreateFileA(name.toStdString()), INVALID_HANDLE_VALUE);
        QCOMPARE(LastError(), Reason(code, text));
    }

    // Held by another program, by each of the three means; and no permission.
    void busyAndDeniedReasons_data() {
        QTest::addColumn<QString>("means");
        QTest::addColumn<uint>("code");
        QTest::addColumn<QString>("text");  // %1: the PID of the test's parent
        QTest::newRow("flock") << "flock" << uint(ERROR_SHARING_VIOLATION)
                               << "held by another program (flock)";
        QTest::newRow("TIOCEXCL") << "TIOCEXCL" << uint(ERROR_SHARING_VIOLATION)
                                  << "Device or resource busy";
        QTest::newRow("lock file") << "lock file" << uint(ERROR_SHARING_VIOLATION)
                                   << "locked by PID %1";
        QTest::newRow("permission") << "permission" << uint(ERROR_ACCESS_DENIED)
                                    << "Permission denied";
    }

    void busyAndDeniedReasons() {
        QFETCH(QString, means);
        QFETCH(uint, code);
        QFETCH(QString, text);
        const int slave = ::open(pty->slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        QVERIFY(slave >= 0);
        ChildOutcome outcome;
        if (means == "flock") {
            QCOMPARE(flock(slave, LOCK_EX | LOCK_NB), 0);
            outcome = TryOpenInChild(pty->slavePath);
        } else if (means == "TIOCEXCL") {
            // Root passes TIOCEXCL: the helper tries as nobody.
            QCOMPARE(chmod(pty->slavePath.c_str(), 0666), 0);
            QCOMPARE(ioctl(slave, TIOCEXCL), 0);
            outcome = TryOpenInChild(pty->slavePath, true);
            ioctl(slave, TIOCNXCL);
        } else if (means == "lock file") {
            QFile lock(lockDir.filePath(lockFileOfPty()));
            QVERIFY(lock.open(QIODevice::WriteOnly));
            lock.write(QString("%1\n").arg(getppid(), 10).toLatin1());
            lock.close();
            outcome = TryOpenInChild(pty->slavePath);
            QVERIFY(lock.remove());
            QString program;
            QFile comm(QString("/proc/%1/comm").arg(getppid()));
            if (comm.open(QIODevice::ReadOnly)) program = " (" + comm.readAll().trimmed() + ")";
            text = text.arg(getppid()) + program;
        } else {
            QCOMPARE(chmod(pty->slavePath.c_str(), 0), 0);
            outcome = TryOpenInChild(pty->slavePath, true);
        }
        ::close(slave);
        QCOMPARE(outcome.exitCode, kNotOpened);
        QCOMPARE(Reason(outcome.code, outcome.text), Reason(code, text));
    }

    // Win32's ReadFile reports a time-out as success with a short count; the
    // reason is still there for the message. A later success keeps it.
    void timeOutReason() {
        InstallBackend(backend);
        const HANDLE h = CreateFileA("COM3");
        QVERIFY(h != INVALID_HANDLE_VALUE);
        COMMTIMEOUTS timeouts;
        timeouts.ReadTotalTimeoutConstant = 300;
        QVERIFY(SetCommTimeouts(h, timeouts));
        Bytes got(512);
        DWORD done = 99;
        QVERIFY(ReadFile(h, got.data(), DWORD(got.size()), &done));
        QCOMPARE(done, DWORD(0));
        QCOMPARE(LastError(), Reason(ERROR_SEM_TIMEOUT, "timed out after 300 ms: 0 of 512 bytes"));
        QVERIFY(pty->send(Ramp(512)));
        timeouts.ReadTotalTimeoutConstant = 5000;
        QVERIFY(SetCommTimeouts(h, timeouts));
        QVERIFY(ReadFile(h, got.data(), DWORD(got.size()), &done));
        QCOMPARE(done, DWORD(512));
        QCOMPARE(GetLastError(), ERROR_SEM_TIMEOUT);
        QVERIFY(CloseHandle(h));
        QVERIFY(!CloseHandle(h));
        QCOMPARE(LastError(), Reason(ERROR_INVALID_HANDLE, "invalid handle"));
    }

    // Closing gives back the terminal settings the port had at open and
    // clears TIOCEXCL, also after the line settings were changed.
    void closeGivesThePortBack() {
        pty = std::make_unique<Pty>([](int slave) {
            termios t{};
            tcgetattr(slave, &t);
            t.c_cflag |= CSTOPB;
            t.c_lflag |= ECHO | ICANON;
            t.c_iflag |= ICRNL | IXON;
            t.c_oflag |= OPOST | ONLCR;
            cfsetspeed(&t, B57600);
            tcsetattr(slave, TCSANOW, &t);
        });
        QVERIFY(pty->master >= 0);
        backend = MakeRealBackend({{3, pty->slavePath}});
        const auto look = [this](termios &t, int &exclusive) {
            const int fd = ::open(pty->slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
            const bool ok = fd >= 0 && tcgetattr(fd, &t) == 0 && ioctl(fd, TIOCGEXCL, &exclusive) == 0;
            if (fd >= 0) ::close(fd);
            return ok;
        };
        auto line = openLine();
        QVERIFY(line);
        QVERIFY(line->setState(Format(9600, 8, NOPARITY, ONESTOPBIT)));
        termios t{};
        int exclusive = 0;
        if (geteuid() == 0) {  // only root may look past TIOCEXCL
            QVERIFY(look(t, exclusive));
            QCOMPARE(exclusive, 1);
            QVERIFY(!(t.c_lflag & ECHO));
        }
        QVERIFY(line->close());

        QVERIFY(look(t, exclusive));
        QCOMPARE(exclusive, 0);
        QCOMPARE(cfgetospeed(&t), speed_t(B57600));
        QVERIFY(t.c_cflag & CSTOPB);
        QCOMPARE(t.c_lflag & (ECHO | ICANON), tcflag_t(ECHO | ICANON));
        QCOMPARE(t.c_iflag & (ICRNL | IXON), tcflag_t(ICRNL | IXON));
        QCOMPARE(t.c_oflag & (OPOST | ONLCR), tcflag_t(OPOST | ONLCR));
    }

    // While a port is open its lock file holds our PID, named after the node
    // a link leads to; closing removes it.
    void lockFileWhileOpen_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("the node") << "COM3";
        QTest::newRow("a link to it") << "COM7";
    }

    void lockFileWhileOpen() {
        QFETCH(QString, name);
        auto line = backend->openPort(name.toStdString());
        QVERIFY(line);
        QCOMPARE(LockFiles(lockDir.path()), QStringList{lockFileOfPty()});
        QFile lock(lockDir.filePath(lockFileOfPty()));
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QCOMPARE(lock.readAll(), QString("%1\n").arg(getpid(), 10).toLatin1());
        QVERIFY(line->close());
        QCOMPARE(LockFiles(lockDir.path()), QStringList());
    }

    // --- Opening ----------------------------------------------------------

    void openRefuses_data() {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << "";
        QTest::newRow("no number") << "COM";
        QTest::newRow("COM0") << "COM0";
        QTest::newRow("COM10") << "COM10";
        QTest::newRow("lower case") << "com3";
        QTest::newRow("leading space") << " COM3";
        QTest::newRow("trailing space") << "COM3 ";
        QTest::newRow("device path form") << "\\\\.\\COM3";
        QTest::newRow("control device") << "\\\\.\\USBCOM-1";
        QTest::newRow("other device kind") << "LPT1";
        QTest::newRow("mapped path missing") << "COM4";
        QTest::newRow("mapped to a plain file") << "COM5";
        QTest::newRow("mapped to a folder") << "COM6";
    }

    void openRefuses() {
        QFETCH(QString, name);
        const int descriptors = OpenDescriptorCount();
        QVERIFY(!backend->openPort(name.toStdString()));
        QCOMPARE(OpenDescriptorCount(), descriptors);  // a failed open leaves nothing open
        QVERIFY(!backend->openControlDevice(name.toStdString()));
    }

    void openIsExclusive_data() {
        QTest::addColumn<QString>("second");
        QTest::addColumn<bool>("releaseByClose");  // else by destroying the line
        QTest::newRow("same name, released by close") << "COM3" << true;
        QTest::newRow("same name, released by destruction") << "COM3" << false;
        QTest::newRow("link to the same device") << "COM7" << true;
    }

    void openIsExclusive() {
        QFETCH(QString, second);
        QFETCH(bool, releaseByClose);
        auto first = openLine();
        QVERIFY(first);
        QVERIFY(!backend->openPort(second.toStdString()));
        QCOMPARE(GetLastError(), ERROR_SHARING_VIOLATION);
        QVERIFY(!MakeRealBackend({{3, pty->slavePath}})->openPort("COM3"));
        QCOMPARE(GetLastError(), ERROR_SHARING_VIOLATION);
        if (releaseByClose) {
            QVERIFY(first->close());
        } else {
            first.reset();
        }
        auto again = backend->openPort(second.toStdString());
        QVERIFY(again);
        DCB dcb;
        QVERIFY(again->getState(dcb));
    }

    void openIsExclusiveAcrossProcesses() {
        auto line = openLine();
        QVERIFY(line);
        const ChildOutcome refused = TryOpenInChild(pty->slavePath);
        QCOMPARE(refused.exitCode, kNotOpened);
        QCOMPARE(Reason(refused.code, refused.text),
                 Reason(ERROR_SHARING_VIOLATION, QString("locked by PID %1 (%2)")
                                                     .arg(getpid())
                                                     .arg(program_invocation_short_name)));
        QVERIFY(line->close());
        QCOMPARE(TryOpenInChild(pty->slavePath).exitCode, kOpened);
        // And the child released it again.
        QVERIFY(openLine());
    }

    // The port keeps its format, but echo, line editing and byte translation
    // are off in both directions.
    void openKeepsFormatAndGoesRaw() {
        pty = std::make_unique<Pty>([](int slave) {
            termios t{};
            tcgetattr(slave, &t);
            t.c_cflag |= CSTOPB;
            t.c_lflag |= ECHO | ICANON;
            t.c_iflag |= ICRNL | IXON;
            t.c_oflag |= OPOST | ONLCR;
            cfsetspeed(&t, B57600);
            tcsetattr(slave, TCSANOW, &t);
        });
        QVERIFY(pty->master >= 0);
        backend = MakeRealBackend({{3, pty->slavePath}});
        auto line = openLine();
        QVERIFY(line);
        DCB state;
        QVERIFY(line->getState(state));
        QCOMPARE(state.BaudRate, DWORD(57600));
        QCOMPARE(state.StopBits, TWOSTOPBITS);

        Bytes all(256);
        for (int i = 0; i < 256; ++i) all[i] = BYTE(i);
        QVERIFY(pty->send(all));
        Bytes got(256);
        const auto in = line->read(got.data(), got.size(), Clock::now() + 5s);
        QVERIFY(in.ok);
        QCOMPARE(in.done, got.size());
        QVERIFY(got == all);
        QVERIFY(pty->receive(1, 200ms).empty());  // nothing echoed

        const auto out = line->write(all.data(), all.size(), Clock::now() + 5s);
        QVERIFY(out.ok);
        QCOMPARE(out.done, all.size());
        QVERIFY(pty->receive(257, 1s) == all);  // no CR added before LF
    }

    // --- Reading ----------------------------------------------------------

    void readUntilCountOrDeadline_data() {
        QTest::addColumn<int>("pieces");
        QTest::addColumn<int>("pieceSize");
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<int>("deadlineMs");  // -1: no deadline
        QTest::addColumn<int>("expected");
        // 512 bytes are asked for in every case.
        QTest::newRow("nothing arrives") << 0 << 0 << 0 << 400 << 0;
        QTest::newRow("trickle of 200, then silence") << 10 << 20 << 20 << 800 << 200;
        QTest::newRow("512 in four pieces") << 4 << 128 << 30 << 20000 << 512;
        QTest::newRow("512 in four pieces, no deadline") << 4 << 128 << 30 << -1 << 512;
        QTest::newRow("more than asked for") << 2 << 400 << 10 << 20000 << 512;
    }

    void readUntilCountOrDeadline() {
        QFETCH(int, pieces);
        QFETCH(int, pieceSize);
        QFETCH(int, gapMs);
        QFETCH(int, deadlineMs);
        QFETCH(int, expected);
        auto line = openLine();
        QVERIFY(line);

        const Bytes sent = Ramp(std::size_t(pieces * pieceSize), 3);
        std::thread writer([&] {
            for (int i = 0; i < pieces; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
                pty->send(Bytes(sent.begin() + i * pieceSize, sent.begin() + (i + 1) * pieceSize));
            }
        });
        Bytes got(512);
        const auto start = Clock::now();
        Deadline deadline;
        if (deadlineMs >= 0) deadline = start + std::chrono::milliseconds(deadlineMs);
        const auto result = line->read(got.data(), got.size(), deadline);
        const auto elapsed = Clock::now() - start;
        writer.join();

        QVERIFY(result.ok);
        QCOMPARE(result.done, std::size_t(expected));
        QVERIFY(std::equal(got.begin(), got.begin() + expected, sent.begin()));
        if (expected < 512) {
            // A short read waits for the whole time, and not much longer.
            QVERIFY2(elapsed >= std::chrono::milliseconds(deadlineMs),
                     qPrintable(QString::number(Seconds(elapsed))));
            QVERIFY2(elapsed < std::chrono::milliseconds(deadlineMs) + 3s,
                     qPrintable(QString::number(Seconds(elapsed))));
        } else {
            // A complete read does not wait for the deadline.
            QVERIFY2(elapsed < 10s, qPrintable(QString::number(Seconds(elapsed))));
        }
    }

    // A deadline that has passed takes what is there and does not wait.
    void readWithPassedDeadlineTakesWhatIsThere() {
        auto line = openLine();
        QVERIFY(line);
        Bytes got(512);
        auto start = Clock::now();
        auto result = line->read(got.data(), got.size(), Clock::now() - 1s);
        QVERIFY(result.ok);
        QCOMPARE(result.done, std::size_t(0));
        QVERIFY(Clock::now() - start < 2s);

        const Bytes sent = Ramp(100, 9);
        QVERIFY(pty->send(sent));
        // The bytes reach the slave through the kernel's buffer work a moment
        // later; every attempt has to return at once with what is there.
        std::size_t total = 0;
        start = Clock::now();
        while (total < sent.size() && Clock::now() - start < 5s) {
            const auto attempt = Clock::now();
            result = line->read(got.data() + total, got.size() - total, Clock::now());
            QVERIFY(result.ok);
            QVERIFY(Clock::now() - attempt < 2s);
            total += result.done;
            if (total < sent.size()) std::this_thread::sleep_for(5ms);
        }
        QCOMPARE(total, sent.size());
        QVERIFY(std::equal(sent.begin(), sent.end(), got.begin()));
    }

    // The far side going away (the master closing: like a USB adapter pulled
    // out) fails a transfer at once instead of letting it run into its deadline.
    void vanishedDeviceFailsTransfers() {
        auto line = openLine();
        QVERIFY(line);
        QVERIFY(pty->send(Ramp(10)));
        Bytes got(10);
        QCOMPARE(line->read(got.data(), got.size(), Clock::now() + 5s).done, std::size_t(10));

        std::thread remover([&] {
            std::this_thread::sleep_for(100ms);
            pty->closeMaster();
        });
        const auto start = Clock::now();
        Bytes more(64);
        const auto read = line->read(more.data(), more.size(), Clock::now() + 20s);
        remover.join();
        QVERIFY(!read.ok);
        QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        QVERIFY2(Clock::now() - start < 10s, "the read waited for its deadline");

        const Bytes block = Ramp(64);
        SetLastError(ERROR_SUCCESS, {});
        const auto written = line->write(block.data(), block.size(), Clock::now() + 20s);
        QVERIFY(!written.ok);
        QCOMPARE(GetLastError(), ERROR_DEVICE_NOT_CONNECTED);
        QVERIFY2(Clock::now() - start < 10s, "the write waited for its deadline");
        QVERIFY(line->close());
    }

    // --- Writing ----------------------------------------------------------

    void writeArrivesComplete_data() {
        QTest::addColumn<int>("size");
        QTest::addColumn<int>("deadlineMs");  // -1: no deadline
        QTest::newRow("one block") << 512 << 8000;
        // More than the pty buffers hold: the write has to wait for room.
        QTest::newRow("beyond the buffers") << 200000 << 30000;
        QTest::newRow("beyond the buffers, no deadline") << 200000 << -1;
    }

    void writeArrivesComplete() {
        QFETCH(int, size);
        QFETCH(int, deadlineMs);
        auto line = openLine();
        QVERIFY(line);
        const Bytes block = Ramp(std::size_t(size), 5);
        Bytes received;
        std::thread reader([&] { received = pty->receive(block.size(), 30s); });
        Deadline deadline;
        if (deadlineMs >= 0) deadline = Clock::now() + std::chrono::milliseconds(deadlineMs);
        const auto result = line->write(block.data(), block.size(), deadline);
        reader.join();
        QVERIFY(result.ok);
        QCOMPARE(result.done, block.size());
        QCOMPARE(received.size(), block.size());
        QVERIFY(received == block);
    }

    // Nobody reads: the write stops at its deadline with what was taken.
    void writeStopsAtDeadline() {
        auto line = openLine();
        QVERIFY(line);
        const Bytes block = Ramp(1 << 20);
        const auto start = Clock::now();
        const auto result = line->write(block.data(), block.size(), start + 400ms);
        const auto elapsed = Clock::now() - start;
        QVERIFY(result.ok);
        QVERIFY(result.done > 0);
        QVERIFY(result.done < block.size());
        QVERIFY2(elapsed >= 400ms, qPrintable(QString::number(Seconds(elapsed))));
        QVERIFY2(elapsed < 5s, qPrintable(QString::number(Seconds(elapsed))));
        QVERIFY(pty->receive(result.done, 5s) ==
                Bytes(block.begin(), block.begin() + std::ptrdiff_t(result.done)));
    }

    // --- Line settings ----------------------------------------------------

    void setStateTakesWhatThePortCan_data() {
        QTest::addColumn<uint>("rate");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<bool>("parityCheck");
        QTest::addColumn<bool>("ctsFlow");
        QTest::addColumn<int>("lines");  // DTR and RTS control, both the same
        QTest::newRow("300 8N1") << 300u << int(ONESTOPBIT) << false << false << 0;
        QTest::newRow("9600 8N1") << 9600u << int(ONESTOPBIT) << false << false << 0;
        QTest::newRow("115200 8N1") << 115200u << int(ONESTOPBIT) << false << false << 0;
        QTest::newRow("250000 8N1 (no standard code)")
            << 250000u << int(ONESTOPBIT) << false << false << 0;
        QTest::newRow("3000000 8N1") << 3000000u << int(ONESTOPBIT) << false << false << 0;
        QTest::newRow("38400 8N2") << 38400u << int(TWOSTOPBITS) << false << false << 0;
        QTest::newRow("19200 8N1, parity check, CTS flow")
            << 19200u << int(ONESTOPBIT) << true << true << 0;
        // A pty has no modem lines: raising them is no error, and they read low.
        QTest::newRow("4800 8N1, DTR and RTS enabled")
            << 4800u << int(ONESTOPBIT) << false << false << int(DTR_CONTROL_ENABLE);
    }

    void setStateTakesWhatThePortCan() {
        QFETCH(uint, rate);
        QFETCH(int, stopBits);
        QFETCH(bool, parityCheck);
        QFETCH(bool, ctsFlow);
        QFETCH(int, lines);
        auto line = openLine();
        QVERIFY(line);
        DCB wanted = Format(rate, 8, NOPARITY, BYTE(stopBits));
        wanted.fParity = parityCheck;
        wanted.fOutxCtsFlow = ctsFlow;
        wanted.fDtrControl = BYTE(lines);
        wanted.fRtsControl = BYTE(lines);
        DCB atOpen;
        QVERIFY(line->getState(atOpen));
        QVERIFY(line->setState(wanted));

        DCB state;
        QVERIFY(line->getState(state));
        DCB expected = wanted;
        expected.fDtrControl = DTR_CONTROL_DISABLE;
        expected.fRtsControl = RTS_CONTROL_DISABLE;
        QCOMPARE(state, expected);

        // Closing gives the port back as it was found.
        DCB found;
        QVERIFY(line->close());
        line = openLine();
        QVERIFY(line);
        QVERIFY(line->getState(found));
        QCOMPARE(found, atOpen);
    }

    // The pty takes the request without an error but keeps 8 data bits and no
    // parity: only reading the settings back shows it. The failed set leaves
    // the port as it was, the rate included.
    void setStateFailsWhenThePortTakesSomethingElse_data() {
        QTest::addColumn<int>("byteSize");
        QTest::addColumn<int>("parity");
        QTest::addColumn<int>("stopBits");
        QTest::addColumn<QString>("changed");  // after "the driver changed the setting: "
        QTest::newRow("7 data bits") << 7 << int(NOPARITY) << int(ONESTOPBIT)
                                     << "asked 7 data bits got 8";
        QTest::newRow("6 data bits, 2 stop bits") << 6 << int(NOPARITY) << int(TWOSTOPBITS)
                                                  << "asked 6 data bits got 8";
        QTest::newRow("5 data bits, 1.5 stop bits")
            << 5 << int(NOPARITY) << int(ONE5STOPBITS)
            << "asked 5 data bits got 8, asked 1.5 stop bits got 2";
        QTest::newRow("odd parity") << 8 << int(ODDPARITY) << int(ONESTOPBIT)
                                    << "asked odd parity got none";
        QTest::newRow("even parity") << 8 << int(EVENPARITY) << int(ONESTOPBIT)
                                     << "asked even parity got none";
        QTest::newRow("mark parity") << 8 << int(MARKPARITY) << int(ONESTOPBIT)
                                     << "asked mark parity got none";
        QTest::newRow("space parity") << 8 << int(SPACEPARITY) << int(ONESTOPBIT)
                                      << "asked space parity got none";
    }

    void setStateFailsWhenThePortTakesSomethingElse() {
        QFETCH(int, byteSize);
        QFETCH(int, parity);
        QFETCH(int, stopBits);
        QFETCH(QString, changed);
        auto line = openLine();
        QVERIFY(line);
        DCB before = Format(57600, 8, NOPARITY, TWOSTOPBITS);
        before.fOutxCtsFlow = true;
        QVERIFY(line->setState(before));

        QVERIFY(!line->setState(Format(1200, BYTE(byteSize), BYTE(parity), BYTE(stopBits))));
        QCOMPARE(LastError(),
                 Reason(ERROR_NOT_SUPPORTED, "the driver changed the setting: " + changed));
        DCB state;
        QVERIFY(line->getState(state));
        QCOMPARE(state, before);
    }

    void setStateRefusesInvalidValues_data() {
        QTest::addColumn<int>("field");
        QTest::addColumn<int>("value");
        QTest::newRow("4 data bits") << int(kByteSize) << 4;
        QTest::newRow("9 data bits") << int(kByteSize) << 9;
        // CSTOPB means 1.5 stop bits with 5 data bits, so 2 cannot be had there.
        QTest::newRow("5 data bits with 2 stop bits") << int(kByteSize) << 5;
        QTest::newRow("parity code 5") << int(kParity) << 5;
        QTest::newRow("1.5 stop bits with 8 data bits") << int(kStopBits) << int(ONE5STOPBITS);
        QTest::newRow("stop bits code 3") << int(kStopBits) << 3;
        QTest::newRow("DSR output flow") << int(kDsrFlow) << 1;
        QTest::newRow("DTR handshake") << int(kDtr) << int(DTR_CONTROL_HANDSHAKE);
        QTest::newRow("DTR code 3") << int(kDtr) << 3;
        QTest::newRow("RTS handshake") << int(kRts) << int(RTS_CONTROL_HANDSHAKE);
        QTest::newRow("RTS code 3") << int(kRts) << 3;
        QTest::newRow("rate 0") << int(kRate) << 0;
    }

    // Through SetCommState, which makes the checks every port shares; the
    // termios line adds only its lack of DSR flow control.
    void setStateRefusesInvalidValues() {
        QFETCH(int, field);
        QFETCH(int, value);
        InstallBackend(backend);
        const HANDLE h = CreateFileA("COM3");
        QVERIFY(h != INVALID_HANDLE_VALUE);
        const DCB before = Format(57600, 8, NOPARITY, ONESTOPBIT);
        QVERIFY(SetCommState(h, before));

        DCB wanted = Format(1200, 8, NOPARITY, TWOSTOPBITS);  // valid except for one field
        switch (field) {
            case kByteSize:
                wanted.ByteSize = BYTE(value);
                break;
            case kParity:
                wanted.Parity = BYTE(value);
                break;
            case kStopBits:
                wanted.StopBits = BYTE(value);
                break;
            case kDsrFlow:
                wanted.fOutxDsrFlow = value != 0;
                break;
            case kDtr:
                wanted.fDtrControl = BYTE(value);
                break;
            case kRts:
                wanted.fRtsControl = BYTE(value);
                break;
            case kRate:
                wanted.BaudRate = DWORD(value);
                break;
        }
        QVERIFY(!SetCommState(h, wanted));
        QCOMPARE(GetLastError(), field == kDsrFlow ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
        DCB state;
        QVERIFY(GetCommState(h, state));
        QCOMPARE(state, before);
        QVERIFY(CloseHandle(h));
    }

    // --- Modem lines and closing ------------------------------------------

    void modemLinesOfAPty() {
        auto line = openLine();
        QVERIFY(line);
        for (DWORD func : {SETRTS, CLRRTS, SETDTR, CLRDTR}) {
            QVERIFY2(!line->escape(func), "a pty has no modem lines to set");
            QCOMPARE(LastError(), Reason(ERROR_NOT_SUPPORTED,
                                         "no modem lines: Inappropriate ioctl for device"));
        }
        for (DWORD func : {DWORD(0), DWORD(1), DWORD(2), DWORD(7), MAXDWORD})
            QVERIFY(!line->escape(func));
        QCOMPARE(line->takeModemChanges(), DWORD(0));
        QVERIFY(pty->send(Ramp(3)));
        QCOMPARE(line->takeModemChanges(), DWORD(0));
    }

    // After close() the line touches nothing, not even a descriptor that got
    // the same number since: here the port opened again.
    void closedLineRefusesEverything() {
        auto line = openLine();
        QVERIFY(line);
        QVERIFY(line->setState(Format(9600, 8, NOPARITY, ONESTOPBIT)));
        QVERIFY(line->close());
        auto reopened = openLine();
        QVERIFY(reopened);
        QVERIFY(reopened->setState(Format(19200, 8, NOPARITY, ONESTOPBIT)));

        DCB state;
        QVERIFY(!line->getState(state));
        QCOMPARE(LastError(), Reason(ERROR_OPERATION_ABORTED, "the port was closed"));
        QVERIFY(!line->setState(Format(300, 8, NOPARITY, ONESTOPBIT)));
        QVERIFY(!line->escape(SETDTR));
        QCOMPARE(line->takeModemChanges(), DWORD(0));
        BYTE byte = 0x55;
        auto written = line->write(&byte, 1, Clock::now() + 1s);
        QCOMPARE(written.done, std::size_t(0));
        QVERIFY(!written.ok);
        QVERIFY(pty->send(Ramp(1)));
        auto read = line->read(&byte, 1, Clock::now() + 500ms);
        QCOMPARE(read.done, std::size_t(0));
        QVERIFY(!read.ok);
        QVERIFY(!line->close());

        QVERIFY(reopened->getState(state));
        QCOMPARE(state.BaudRate, DWORD(19200));
        QVERIFY(pty->receive(1, 200ms).empty());
        QVERIFY(reopened->read(&byte, 1, Clock::now() + 5s).done == 1);
    }

    // The toggler thread sets lines while the test thread closes the port.
    void escapeRacesClose() {
        auto line = openLine();
        QVERIFY(line);
        std::atomic<bool> closed{false};
        std::atomic<bool> stop{false};
        std::atomic<int> callsAfterClose{0};
        std::atomic<int> successesAfterClose{0};
        std::thread toggler([&] {
            DCB dcb;
            while (!stop) {
                const bool wasClosed = closed;
                const bool ok = line->escape(SETRTS) | line->escape(CLRDTR) |
                                (line->takeModemChanges() != 0) | line->getState(dcb);
                if (wasClosed) {
                    ++callsAfterClose;
                    if (ok) ++successesAfterClose;
                }
            }
        });
        std::this_thread::sleep_for(20ms);
        QVERIFY(line->close());
        closed = true;
        // Open the port again so that a stale descriptor number would be live.
        auto reopened = openLine();
        QVERIFY(reopened);
        const auto start = Clock::now();
        while (callsAfterClose < 200 && Clock::now() - start < 10s)
            std::this_thread::sleep_for(1ms);
        stop = true;
        toggler.join();
        QVERIFY(callsAfterClose >= 200);
        QCOMPARE(successesAfterClose.load(), 0);
    }

    // A transfer blocked on another thread ends when the line is closed, and
    // the port is free once it has.
    void closeEndsATransferOnAnotherThread() {
        auto line = openLine();
        QVERIFY(line);
        std::atomic<bool> finished{false};
        SerialLine::Transfer result;
        std::thread reader([&] {
            BYTE buffer[16];
            result = line->read(buffer, sizeof buffer, std::nullopt);
            finished = true;
        });
        std::this_thread::sleep_for(100ms);
        QVERIFY(!finished);
        QVERIFY(line->close());
        const auto start = Clock::now();
        while (!finished && Clock::now() - start < 10s) std::this_thread::sleep_for(1ms);
        const bool ended = finished;
        if (!ended) pty->closeMaster();  // do not leave the thread blocked
        reader.join();
        QVERIFY(ended);
        QVERIFY(!result.ok);
        QVERIFY(openLine());
    }
};

// The suite, or a helper the suite started.
int RealBackendMain(int argc, char **argv) {
    if (argc >= 3 && std::strcmp(argv[1], kTryOpen) == 0) return TryOpen(argv[2], argc >= 4);
    RealBackendTest test;
    return QTest::qExec(&test, argc, argv);
}
TESTMAIN_ADD(RealBackendMain)

#include "tst_realbackend.moc"
