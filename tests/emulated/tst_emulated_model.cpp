// The emulated cable on its own, driven by plain system calls on its two
// nodes as a program would: what udev shows of the adapters, line settings
// as the driver takes them, the modem-line wiring and its counters and
// waits, data that arrives only when both ends agree and at the pace of its
// bits, the fault switches, and an unplug.
#include <asm/termbits.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "backend.h"
#include "emulatedcable.h"
#include "emulatedtest.h"
#include "testmain.h"

using namespace std::chrono_literals;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

namespace {

using emulatedtest::Switches;

// An open descriptor of a node, closed at the end of the scope.
class Tty {
  public:
    explicit Tty(const char *node) : fd_(::open(node, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)) {}
    ~Tty() {
        if (fd_ >= 0) ::close(fd_);
    }
    Tty(const Tty &) = delete;
    Tty &operator=(const Tty &) = delete;
    int fd() const { return fd_; }
    bool ok() const { return fd_ >= 0; }

  private:
    int fd_;
};

// Raw mode and a frame format, through TCGETS2/TCSETS2 as a program sets
// them. 0 or the errno of the set.
int SetFormat(int fd, unsigned rate, int bits = 8, char parity = 'N', bool twoStops = false,
              bool inpck = false) {
    termios2 t{};
    if (ioctl(fd, TCGETS2, &t) != 0) return errno;
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | INPCK);
    if (inpck) t.c_iflag |= INPCK;
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cflag &= ~tcflag_t(CBAUD | CIBAUD | CSIZE | PARENB | PARODD | CMSPAR | CSTOPB);
    t.c_cflag |= BOTHER | CREAD | CLOCAL;
    t.c_cflag |= bits == 5 ? CS5 : bits == 6 ? CS6 : bits == 7 ? CS7 : CS8;
    if (parity == 'O') t.c_cflag |= PARENB | PARODD;
    if (parity == 'E') t.c_cflag |= PARENB;
    if (parity == 'M') t.c_cflag |= PARENB | CMSPAR | PARODD;
    if (parity == 'S') t.c_cflag |= PARENB | CMSPAR;
    if (twoStops) t.c_cflag |= CSTOPB;
    t.c_ispeed = t.c_ospeed = rate;
    return ioctl(fd, TCSETS2, &t) == 0 ? 0 : errno;
}

int Modem(int fd) {
    int bits = -1;
    if (ioctl(fd, TIOCMGET, &bits) != 0) return -1;
    return bits;
}

bool Counters(int fd, serial_icounter_struct &c) {
    return ioctl(fd, TIOCGICOUNT, &c) == 0;
}

using emulatedtest::Pattern;

// Reads until `want` bytes came or `limit` passed.
Bytes ReadFor(int fd, std::size_t want, std::chrono::milliseconds limit) {
    Bytes got;
    const auto end = Clock::now() + limit;
    while (got.size() < want) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left <= 0ms) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, int(left.count())) <= 0) continue;
        unsigned char buffer[1024];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        got.insert(got.end(), buffer, buffer + n);
    }
    return got;
}

bool WriteAll(int fd, const Bytes &data) {
    return ::write(fd, data.data(), data.size()) == ssize_t(data.size());
}

int OutputQueue(int fd) {
    int n = -1;
    return ioctl(fd, TIOCOUTQ, &n) == 0 ? n : -1;
}

// Both ends open and raw at one format; a fixture for the data cases.
struct Pair {
    emulated::Cable cable;
    Tty device{emulated::kDeviceNode}, connect{emulated::kConnectNode};
    explicit Pair(const emulated::Config &config = {}) : cable(config) {}
    bool ready(unsigned rate = 115200) {
        return cable.error().empty() && device.ok() && connect.ok() &&
               SetFormat(device.fd(), rate) == 0 && SetFormat(connect.fd(), rate) == 0;
    }
};

// One block from one end to the other, and what arrived within `limit`.
Bytes Carry(int from, int to, const Bytes &block, std::chrono::milliseconds limit = 3000ms) {
    if (!WriteAll(from, block)) return {};
    return ReadFor(to, block.size(), limit);
}

}  // namespace

class TestEmulatedModel : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const char *preload = getenv("LD_PRELOAD");
        QVERIFY2(preload && std::strstr(preload, "libumockdev-preload"),
                 "run with LD_PRELOAD=libumockdev-preload.so.0");
    }

    // libudev sees two USB adapters with the identity, socket, links and
    // driver of real ones.
    void adaptersAsUdevShowsThem() {
        emulated::Cable cable;
        QVERIFY2(cable.error().empty(), cable.error().c_str());
        const auto ports = plat::MakeRealBackend(std::map<int, std::string>{})->listPorts();
        QCOMPARE(ports.size(), std::size_t(2));
        const plat::PortInfo &device = ports[0], &connect = ports[1];
        QCOMPARE(device.node, std::string(emulated::kDeviceNode));
        QCOMPARE(device.idPath, std::string(emulated::kDeviceSocket));
        QCOMPARE(device.driver, std::string(emulated::kDeviceDriver));
        QVERIFY(device.usb.has_value());
        QCOMPARE(*device.usb, (plat::UsbIdentity{"0403", "6001", emulated::kDeviceSerial, "FTDI",
                                                 "FT232R USB UART"}));
        QCOMPARE(device.byId,
                 std::string("/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_EMU7150A-if00-port0"));
        QCOMPARE(connect.node, std::string(emulated::kConnectNode));
        QCOMPARE(connect.idPath, std::string(emulated::kConnectSocket));
        QCOMPARE(connect.driver, std::string(emulated::kConnectDriver));
        QVERIFY(connect.usb.has_value());
        QCOMPARE(connect.usb->serial, std::string(emulated::kConnectSerial));
        QCOMPARE(connect.usb->vid, std::string("10c4"));
    }

    // What the driver takes of a setting, and what reads back.
    void settings_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QChar>("parity");
        QTest::addColumn<int>("error");
        QTest::addColumn<unsigned>("gotRate");  // as read back
        QTest::addColumn<int>("gotBits");
        QTest::addColumn<QChar>("gotParity");

        QTest::newRow("any rate") << "" << 14400u << 8 << QChar('N') << 0 << 14400u << 8 << QChar('N');
        QTest::newRow("listed rate") << "rates=9600:19200:115200" << 19200u << 7 << QChar('E') << 0
                                     << 19200u << 7 << QChar('E');
        QTest::newRow("rounded up") << "rates=9600:19200:115200" << 16000u << 8 << QChar('N') << 0
                                    << 19200u << 8 << QChar('N');
        QTest::newRow("a tie rounds down") << "rates=9600:19200:115200" << 14400u << 8 << QChar('N')
                                           << 0 << 9600u << 8 << QChar('N');
        QTest::newRow("clock divisor") << "divisor-clock=24000000" << 115200u << 8 << QChar('N') << 0
                                       << 115384u << 8 << QChar('N');
        QTest::newRow("refused") << "rates=9600:19200,unsupported-rate=refuse" << 14400u << 8
                                 << QChar('N') << EINVAL << 9600u << 8 << QChar('N');
        QTest::newRow("size it cannot frame") << "sizes=78" << 9600u << 6 << QChar('N') << 0
                                              << 9600u << 8 << QChar('N');
        QTest::newRow("mark without stick parity") << "no-mark-space" << 9600u << 8 << QChar('M')
                                                   << 0 << 9600u << 8 << QChar('O');
        QTest::newRow("space without stick parity") << "no-mark-space" << 9600u << 8 << QChar('S')
                                                    << 0 << 9600u << 8 << QChar('E');
    }
    void settings() {
        QFETCH(QString, switches);
        QFETCH(unsigned, rate);
        QFETCH(int, bits);
        QFETCH(QChar, parity);
        QFETCH(int, error);
        QFETCH(unsigned, gotRate);
        QFETCH(int, gotBits);
        QFETCH(QChar, gotParity);
        emulated::Cable cable(Switches(switches));
        Tty tty(emulated::kDeviceNode);
        QVERIFY(tty.ok());
        QCOMPARE(SetFormat(tty.fd(), rate, bits, parity.toLatin1()), error);
        termios2 back{};
        QCOMPARE(ioctl(tty.fd(), TCGETS2, &back), 0);
        QCOMPARE(back.c_ospeed, gotRate);
        QCOMPARE(back.c_ispeed, gotRate);
        QCOMPARE(back.c_cflag & CIBAUD, tcflag_t(0));  // input as output
        const emulated::PortView v = cable.device();
        QCOMPARE(v.rate, gotRate);
        QCOMPARE(v.dataBits, gotBits);
        QCOMPARE(QChar(v.parity), gotParity);
        // The rest of the call took effect, or none of it.
        QCOMPARE(bool(back.c_lflag & ICANON), error != 0);
    }

    // The old calls: a Bxxx code sets its rate, BOTHER keeps the rate, and a
    // rate with a code reads back as that code (the kernel does so too).
    void oldTermiosCalls() {
        emulated::Cable cable;
        Tty tty(emulated::kDeviceNode);
        QVERIFY(tty.ok());
        termios t{};
        QCOMPARE(ioctl(tty.fd(), TCGETS, &t), 0);
        QCOMPARE(t.c_cflag & CBAUD, tcflag_t(B9600));
        t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD)) | B57600;
        QCOMPARE(ioctl(tty.fd(), TCSETS, &t), 0);
        QCOMPARE(cable.device().rate, 57600u);
        t.c_cflag = (t.c_cflag & ~tcflag_t(CBAUD)) | BOTHER;
        QCOMPARE(ioctl(tty.fd(), TCSETS, &t), 0);
        QCOMPARE(cable.device().rate, 57600u);
        QCOMPARE(SetFormat(tty.fd(), 19200), 0);  // asked as BOTHER 19200
        termios2 back{};
        QCOMPARE(ioctl(tty.fd(), TCGETS2, &back), 0);
        QCOMPARE(back.c_cflag & CBAUD, tcflag_t(B19200));
        QCOMPARE(back.c_ospeed, speed_t(19200));
    }

    // Each output reaches the inputs it is wired to, and only those, with
    // one counted edge per change; faults move or stop it.
    void modemWiring_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("fromDevice");  // the device port toggles (else the connect port)
        QTest::addColumn<int>("output");       // TIOCM_RTS or TIOCM_DTR
        QTest::addColumn<int>("inputs");       // what changes at the other port

        QTest::newRow("device RTS") << "" << true << TIOCM_RTS << TIOCM_CTS;
        QTest::newRow("device DTR") << "" << true << TIOCM_DTR << TIOCM_DSR;
        QTest::newRow("connect RTS") << "" << false << TIOCM_RTS << (TIOCM_CTS | TIOCM_RNG);
        QTest::newRow("connect DTR") << "" << false << TIOCM_DTR << (TIOCM_DSR | TIOCM_CD);
        QTest::newRow("open rts") << "open=rts" << true << TIOCM_RTS << 0;
        QTest::newRow("open dtr") << "open=dtr" << true << TIOCM_DTR << 0;
        QTest::newRow("open cts") << "open=cts" << false << TIOCM_RTS << TIOCM_RNG;
        QTest::newRow("open ri") << "open=ri" << false << TIOCM_RTS << TIOCM_CTS;
        QTest::newRow("open dsr") << "open=dsr" << false << TIOCM_DTR << TIOCM_CD;
        QTest::newRow("open dcd") << "open=dcd" << false << TIOCM_DTR << TIOCM_DSR;
        QTest::newRow("swap rts-dtr") << "swap=rts-dtr" << true << TIOCM_RTS << TIOCM_DSR;
        QTest::newRow("swap cts-dsr") << "swap=cts-dsr" << false << TIOCM_RTS
                                      << (TIOCM_DSR | TIOCM_RNG);
        QTest::newRow("swap ri-dcd") << "swap=ri-dcd" << false << TIOCM_RTS << (TIOCM_CTS | TIOCM_CD);
        QTest::newRow("stuck cts") << "stuck=cts:high" << false << TIOCM_RTS << TIOCM_RNG;
    }
    void modemWiring() {
        QFETCH(QString, switches);
        QFETCH(bool, fromDevice);
        QFETCH(int, output);
        QFETCH(int, inputs);
        emulated::Config config = Switches(switches);
        config.connect.counters = emulated::Adapter::Counters::Counting;
        emulated::Cable cable(config);
        Tty device(emulated::kDeviceNode), connect(emulated::kConnectNode);
        QVERIFY(device.ok() && connect.ok());
        const int toggler = fromDevice ? device.fd() : connect.fd();
        const int watcher = fromDevice ? connect.fd() : device.fd();
        // Both ports low first: an open raises DTR and RTS.
        const int both = TIOCM_RTS | TIOCM_DTR;
        QCOMPARE(ioctl(device.fd(), TIOCMBIC, &both), 0);
        QCOMPARE(ioctl(connect.fd(), TIOCMBIC, &both), 0);
        const int inputMask = TIOCM_CTS | TIOCM_DSR | TIOCM_RNG | TIOCM_CD;
        const int before = Modem(watcher) & inputMask;
        serial_icounter_struct c0{}, c1{};
        QVERIFY(Counters(watcher, c0));

        QCOMPARE(ioctl(toggler, TIOCMBIS, &output), 0);
        QCOMPARE(Modem(toggler) & output, output);  // the port reads its own output back
        QCOMPARE((Modem(watcher) & inputMask) ^ before, inputs);
        QCOMPARE(ioctl(toggler, TIOCMBIC, &output), 0);
        QCOMPARE(Modem(watcher) & inputMask, before);
        QVERIFY(Counters(watcher, c1));
        const int counted = (c1.cts != c0.cts ? TIOCM_CTS : 0) | (c1.dsr != c0.dsr ? TIOCM_DSR : 0) |
                            (c1.rng != c0.rng ? TIOCM_RNG : 0) | (c1.dcd != c0.dcd ? TIOCM_CD : 0);
        QCOMPARE(counted, inputs);
        const auto edges = [&](int bit, int a, int b) { return (inputs & bit) ? b - a : 0; };
        QCOMPARE(edges(TIOCM_CTS, c0.cts, c1.cts) + edges(TIOCM_DSR, c0.dsr, c1.dsr) +
                     edges(TIOCM_RNG, c0.rng, c1.rng) + edges(TIOCM_CD, c0.dcd, c1.dcd),
                 2 * __builtin_popcount(unsigned(inputs)));
    }

    // An open raises DTR and RTS; the last close drops them (HUPCL). The far
    // end sees both.
    void openAndCloseMoveTheLines() {
        emulated::Cable cable;
        Tty connect(emulated::kConnectNode);
        QVERIFY(connect.ok());
        QCOMPARE(Modem(connect.fd()) & (TIOCM_CTS | TIOCM_DSR), 0);
        {
            Tty device(emulated::kDeviceNode);
            QVERIFY(device.ok());
            QCOMPARE(Modem(connect.fd()) & (TIOCM_CTS | TIOCM_DSR), TIOCM_CTS | TIOCM_DSR);
            QCOMPARE(cable.device().openCount, 1);
        }
        QTRY_COMPARE(cable.device().openCount, 0);
        QCOMPARE(Modem(connect.fd()) & (TIOCM_CTS | TIOCM_DSR), 0);
    }

    // TIOCMIWAIT returns when an input of its mask changes, and not for
    // another; counters and the wait follow the adapter's switches.
    void modemWait() {
        emulated::Cable cable;
        Tty device(emulated::kDeviceNode), connect(emulated::kConnectNode);
        QVERIFY(device.ok() && connect.ok());
        // The lines the connect port's open raised have reached the device
        // end before the wait starts; a late one would end it.
        QTRY_COMPARE(Modem(device.fd()) & (TIOCM_CTS | TIOCM_DSR), TIOCM_CTS | TIOCM_DSR);
        std::atomic<int> result{1};
        std::thread waiter([&] { result = ioctl(device.fd(), TIOCMIWAIT, TIOCM_DSR); });
        std::this_thread::sleep_for(100ms);
        const int rts = TIOCM_RTS, dtr = TIOCM_DTR;
        QCOMPARE(ioctl(connect.fd(), TIOCMBIC, &rts), 0);  // CTS and RI change: not asked for
        std::this_thread::sleep_for(100ms);
        QCOMPARE(result.load(), 1);
        QCOMPARE(ioctl(connect.fd(), TIOCMBIC, &dtr), 0);
        waiter.join();
        QCOMPARE(result.load(), 0);
    }
    void adapterWithoutCountersOrWait() {
        emulated::Cable cable(Switches("counters=missing,no-modem-wait"));
        Tty device(emulated::kDeviceNode);
        serial_icounter_struct c{};
        errno = 0;
        QVERIFY(!Counters(device.fd(), c));
        QCOMPARE(errno, ENOTTY);
        errno = 0;
        QCOMPARE(ioctl(device.fd(), TIOCMIWAIT, TIOCM_CTS), -1);
        QCOMPARE(errno, ENOTTY);
        QVERIFY(Modem(device.fd()) >= 0);  // the levels are there
    }
    void countersAtZero() {
        emulated::Cable cable(Switches("counters=zero"));
        Tty device(emulated::kDeviceNode), connect(emulated::kConnectNode);
        const int rts = TIOCM_RTS;
        QCOMPARE(ioctl(connect.fd(), TIOCMBIC, &rts), 0);
        QCOMPARE(ioctl(connect.fd(), TIOCMBIS, &rts), 0);
        serial_icounter_struct c{};
        QVERIFY(Counters(device.fd(), c));
        QCOMPARE(c.cts + c.dsr + c.rng + c.dcd, 0);
        QCOMPARE(Modem(device.fd()) & TIOCM_CTS, TIOCM_CTS);
    }

    // Both ends agree: the block arrives whole, each way, no sooner than its
    // bits take, and the sender's output queue drains in that time.
    void dataWhenBothAgree_data() {
        QTest::addColumn<unsigned>("rate");
        QTest::addColumn<int>("bits");
        QTest::addColumn<QChar>("parity");
        QTest::addColumn<bool>("twoStops");
        QTest::addColumn<int>("bitsPerByte");
        QTest::newRow("9600 8N1") << 9600u << 8 << QChar('N') << false << 10;
        QTest::newRow("115200 8N1") << 115200u << 8 << QChar('N') << false << 10;
        QTest::newRow("115200 8O2") << 115200u << 8 << QChar('O') << true << 12;
        QTest::newRow("115200 8M1") << 115200u << 8 << QChar('M') << false << 11;
        QTest::newRow("115200 7E1") << 115200u << 7 << QChar('E') << false << 10;
        QTest::newRow("57600 5N1.5") << 57600u << 5 << QChar('N') << true << 0;  // 7.5 bits
    }
    void dataWhenBothAgree() {
        QFETCH(unsigned, rate);
        QFETCH(int, bits);
        QFETCH(QChar, parity);
        QFETCH(bool, twoStops);
        QFETCH(int, bitsPerByte);
        Pair pair;
        QVERIFY(pair.cable.error().empty() && pair.device.ok() && pair.connect.ok());
        for (int fd : {pair.device.fd(), pair.connect.fd()})
            QCOMPARE(SetFormat(fd, rate, bits, parity.toLatin1(), twoStops), 0);
        Bytes block = Pattern(512);
        for (auto &c : block) c &= static_cast<unsigned char>((1u << bits) - 1);
        const double halfBits = bitsPerByte ? 2.0 * bitsPerByte : 15.0;
        const auto lineTime = std::chrono::microseconds(
            static_cast<long>(block.size() * halfBits / 2 * 1e6 / rate));
        for (bool toDevice : {true, false}) {
            const int from = toDevice ? pair.connect.fd() : pair.device.fd();
            const int to = toDevice ? pair.device.fd() : pair.connect.fd();
            const auto start = Clock::now();
            QVERIFY(WriteAll(from, block));
            const Bytes got = ReadFor(to, block.size(), 10s);
            const auto took = Clock::now() - start;
            QCOMPARE(got, block);
            QVERIFY2(took >= lineTime - 2ms,
                     QByteArray::number(qint64(std::chrono::duration_cast<std::chrono::microseconds>(took).count())));
            QCOMPARE(OutputQueue(from), 0);
        }
    }

    // The ends disagree: what arrives is not what was sent, as a UART's
    // sampling makes it, and the same every time. A parity mismatch with
    // parity checking off is the exception a real UART makes too: the data
    // bits arrive intact.
    void dataWhenTheyDisagree_data() {
        QTest::addColumn<QString>("sender");  // rate,bits,parity,stops
        QTest::addColumn<QString>("receiver");
        QTest::addColumn<bool>("intact");
        QTest::newRow("rate") << "115200,8,N,1" << "57600,8,N,1" << false;
        QTest::newRow("rate far off") << "115200,8,N,1" << "9600,8,N,1" << false;
        QTest::newRow("data bits") << "115200,8,N,1" << "115200,7,N,1" << false;
        QTest::newRow("parity on one end") << "115200,8,N,1" << "115200,8,E,1" << false;
        QTest::newRow("receiver wants two stop bits") << "115200,8,N,1" << "115200,8,N,2" << false;
        QTest::newRow("receiver takes one of two") << "115200,8,N,2" << "115200,8,N,1" << true;
        QTest::newRow("odd against even, unchecked") << "115200,8,O,1" << "115200,8,E,1" << true;
    }
    void dataWhenTheyDisagree() {
        QFETCH(QString, sender);
        QFETCH(QString, receiver);
        QFETCH(bool, intact);
        const Bytes block = Pattern(256, 7);
        Bytes first;
        for (int round = 0; round < 2; ++round) {
            Pair pair;
            QVERIFY(pair.cable.error().empty() && pair.device.ok() && pair.connect.ok());
            const auto set = [](int fd, const QString &format) {
                const QStringList f = format.split(',');
                return SetFormat(fd, f[0].toUInt(), f[1].toInt(), f[2][0].toLatin1(), f[3] == "2");
            };
            QCOMPARE(set(pair.connect.fd(), sender), 0);
            QCOMPARE(set(pair.device.fd(), receiver), 0);
            const Bytes got = Carry(pair.connect.fd(), pair.device.fd(), block, 1500ms);
            if (intact) {
                QCOMPARE(got, block);
                return;
            }
            QVERIFY(got != block);
            if (round == 0) {
                first = got;
            } else {
                QCOMPARE(got, first);
            }
        }
    }

    // With parity checking on, a character with a parity error arrives as a
    // NUL, as n_tty passes it on without PARMRK.
    void parityErrorsWhenChecked() {
        Pair pair;
        QVERIFY(pair.cable.error().empty() && pair.device.ok() && pair.connect.ok());
        QCOMPARE(SetFormat(pair.connect.fd(), 115200, 8, 'O'), 0);
        QCOMPARE(SetFormat(pair.device.fd(), 115200, 8, 'E', false, true), 0);
        const Bytes got = Carry(pair.connect.fd(), pair.device.fd(), Bytes{0x41, 0x42, 0x43});
        QCOMPARE(got, (Bytes{0, 0, 0}));
        QCOMPARE(pair.cable.device().parityErrors, std::uint64_t(3));
    }

    // Faults of the data wires.
    void dataFaults_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<bool>("toDevice");
        QTest::addColumn<int>("arrives");  // -1: the block, changed; else how many bytes arrive
        QTest::newRow("open tx") << "open=tx" << true << 0;
        QTest::newRow("open tx, the other way") << "open=tx" << false << 512;
        QTest::newRow("open rx") << "open=rx" << false << 0;
        QTest::newRow("noise") << "noise=10" << true << -1;
        QTest::newRow("crossed pair") << "swap=tx-rx" << true << 0;
    }
    void dataFaults() {
        QFETCH(QString, switches);
        QFETCH(bool, toDevice);
        QFETCH(int, arrives);
        Pair pair(Switches(switches));
        QVERIFY(pair.ready());
        const Bytes block = Pattern(512, 3);
        const int from = toDevice ? pair.connect.fd() : pair.device.fd();
        const int to = toDevice ? pair.device.fd() : pair.connect.fd();
        const Bytes got = Carry(from, to, block, 1000ms);
        if (arrives >= 0) {
            QCOMPARE(int(got.size()), arrives);
            if (arrives) QCOMPARE(got, block);
            return;
        }
        // One flipped bit in every tenth byte, walking through the bits.
        QCOMPARE(got.size(), block.size());
        for (std::size_t k = 0; k < block.size(); ++k) {
            const unsigned char want =
                k % 10 == 9 ? static_cast<unsigned char>(block[k] ^ (1u << ((k / 10) % 8))) : block[k];
            QCOMPARE(got[k], want);
        }
    }
    // A crossed data pair: each port hears itself.
    void crossedPairEchoes() {
        Pair pair(Switches("swap=tx-rx"));
        QVERIFY(pair.ready());
        const Bytes block = Pattern(64);
        QCOMPARE(Carry(pair.connect.fd(), pair.connect.fd(), block), block);
    }

    // The output queue counts what is not sent yet; TCOFLUSH drops it,
    // TCIFLUSH drops what came in; TCSBRK (as tcdrain calls it) waits until
    // everything was sent.
    void queuesAndFlushes() {
        Pair pair;
        QVERIFY(pair.ready(9600));
        const Bytes block = Pattern(200);
        QVERIFY(WriteAll(pair.connect.fd(), block));
        const int queued = OutputQueue(pair.connect.fd());
        QVERIFY2(queued > 150, QByteArray::number(queued));
        QCOMPARE(ioctl(pair.connect.fd(), TCFLSH, TCOFLUSH), 0);
        QVERIFY(OutputQueue(pair.connect.fd()) <= 1);  // the character on the wire goes on
        const Bytes got = ReadFor(pair.device.fd(), block.size(), 500ms);
        QVERIFY2(got.size() < 100, QByteArray::number(int(got.size())));

        const auto start = Clock::now();
        QVERIFY(WriteAll(pair.connect.fd(), Pattern(20)));
        QCOMPARE(ioctl(pair.connect.fd(), TCSBRK, 1), 0);
        QVERIFY(Clock::now() - start >= 20ms);  // 20 bytes at 9600: 20.8 ms
        QCOMPARE(OutputQueue(pair.connect.fd()), 0);
        std::this_thread::sleep_for(20ms);
        int inQueue = 0;
        QCOMPARE(ioctl(pair.device.fd(), FIONREAD, &inQueue), 0);
        QVERIFY2(inQueue >= 19, QByteArray::number(inQueue));
        QCOMPARE(ioctl(pair.device.fd(), TCFLSH, TCIFLUSH), 0);
        QCOMPARE(ioctl(pair.device.fd(), FIONREAD, &inQueue), 0);
        QCOMPARE(inQueue, 0);
    }

    // TIOCEXCL is recorded until TIOCNXCL or the last close.
    void exclusiveMode() {
        emulated::Cable cable;
        {
            Tty tty(emulated::kDeviceNode);
            QCOMPARE(ioctl(tty.fd(), TIOCEXCL), 0);
            QVERIFY(cable.device().exclusive);
            QCOMPARE(ioctl(tty.fd(), TIOCNXCL), 0);
            QVERIFY(!cable.device().exclusive);
            QCOMPARE(ioctl(tty.fd(), TIOCEXCL), 0);
        }
        QTRY_VERIFY(!cable.device().exclusive);
    }

    // Pulling the device adapter: the open descriptor is hung up, a pending
    // wait fails, the connect port sees the device's outputs drop, udev hears
    // "remove" and the node is gone.
    void unplug() {
        emulated::Config config;
        config.connect.counters = emulated::Adapter::Counters::Counting;
        emulated::Cable cable(config);
        const auto backend = plat::MakeRealBackend(std::map<int, std::string>{});
        const int monitor = backend->hotplugFd();  // after the test bed, as udev monitors need
        QVERIFY(monitor >= 0);
        Tty device(emulated::kDeviceNode), connect(emulated::kConnectNode);
        QVERIFY(device.ok() && connect.ok());
        QCOMPARE(Modem(connect.fd()) & (TIOCM_CTS | TIOCM_DSR), TIOCM_CTS | TIOCM_DSR);
        serial_icounter_struct before{};
        QVERIFY(Counters(connect.fd(), before));
        std::atomic<int> waited{1};
        std::atomic<int> waitError{0};
        std::thread waiter([&] {
            waited = ioctl(device.fd(), TIOCMIWAIT, TIOCM_CTS);
            waitError = errno;
        });
        std::this_thread::sleep_for(50ms);
        cable.unplug();
        waiter.join();
        QCOMPARE(waited.load(), -1);
        QCOMPARE(waitError.load(), EIO);

        pollfd p{device.fd(), POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 1000), 1);
        QVERIFY(p.revents & POLLHUP);
        char c;
        QCOMPARE(::read(device.fd(), &c, 1), ssize_t(0));
        errno = 0;
        QCOMPARE(::write(device.fd(), "x", 1), ssize_t(-1));
        QCOMPARE(errno, EIO);
        errno = 0;
        QCOMPARE(Modem(device.fd()), -1);
        QCOMPARE(errno, EIO);

        QCOMPARE(Modem(connect.fd()) & (TIOCM_CTS | TIOCM_DSR), 0);
        serial_icounter_struct after{};
        QVERIFY(Counters(connect.fd(), after));
        QCOMPARE(after.cts - before.cts, 1);
        QCOMPARE(after.dsr - before.dsr, 1);

        pollfd m{monitor, POLLIN, 0};
        QCOMPARE(::poll(&m, 1, 2000), 1);
        QVERIFY(backend->takeHotplugEvents());
        struct stat st {};
        QCOMPARE(::stat(emulated::kDeviceNode, &st), -1);
        QCOMPARE(backend->listPorts().size(), std::size_t(1));
        QVERIFY(cable.device().gone);
    }

    // A timed unplug comes the given time after the device port's first open.
    void unplugAfter() {
        emulated::Cable cable(Switches("unplug-after=300"));
        QVERIFY(!cable.waitUnplugged(400ms));  // not before anybody opened it
        const auto opened = Clock::now();
        Tty device(emulated::kDeviceNode);
        QVERIFY(device.ok());
        QVERIFY(cable.waitUnplugged(5000ms));
        QVERIFY(Clock::now() - opened >= 290ms);
        pollfd p{device.fd(), POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 1000), 1);
        QVERIFY(p.revents & POLLHUP);
    }

    // Several cables in one test bed: udev shows each one's adapters with
    // nodes, sockets and serial numbers of their own (the first as a lone
    // cable has them), and what happens on one cable (a line, data, its
    // fault, an unplug) reaches no other.
    void benchOfCables() {
        emulated::Bench bench({{}, Switches("open=rts"), {}});
        QVERIFY2(bench.error().empty(), bench.error().c_str());
        QCOMPARE(bench.size(), 3);
        const auto backend = plat::MakeRealBackend(std::map<int, std::string>{});
        const auto ports = backend->listPorts();
        QCOMPARE(ports.size(), std::size_t(6));
        std::set<std::string> sockets, serials;
        for (int k = 0; k < 3; ++k) {
            const emulated::Names &names = bench.cable(k).names();
            const plat::PortInfo &device = ports[std::size_t(2 * k)],
                                 &connect = ports[std::size_t(2 * k + 1)];
            QCOMPARE(device.node, names.deviceNode);
            QCOMPARE(device.idPath, names.deviceSocket);
            QCOMPARE(device.driver, std::string(emulated::kDeviceDriver));
            QVERIFY(device.usb && device.usb->serial == names.deviceSerial);
            QCOMPARE(device.byId, "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_" +
                                      names.deviceSerial + "-if00-port0");
            QCOMPARE(connect.node, names.connectNode);
            QCOMPARE(connect.idPath, names.connectSocket);
            QCOMPARE(connect.driver, std::string(emulated::kConnectDriver));
            QVERIFY(connect.usb && connect.usb->serial == names.connectSerial);
            for (const plat::PortInfo *p : {&device, &connect}) {
                sockets.insert(p->idPath);
                serials.insert(p->usb->serial);
            }
            QVERIFY(QFile::exists(QString::fromStdString(bench.cable(k).eepromFile())));
        }
        QCOMPARE(sockets.size(), std::size_t(6));
        QCOMPARE(serials.size(), std::size_t(6));
        const emulated::Names &first = bench.cable(0).names();
        QCOMPARE(first.deviceNode, std::string(emulated::kDeviceNode));
        QCOMPARE(first.deviceSocket, std::string(emulated::kDeviceSocket));
        QCOMPARE(first.deviceSerial, std::string(emulated::kDeviceSerial));
        QCOMPARE(first.connectNode, std::string(emulated::kConnectNode));
        QCOMPARE(first.connectSocket, std::string(emulated::kConnectSocket));
        QCOMPARE(first.connectSerial, std::string(emulated::kConnectSerial));

        std::vector<std::unique_ptr<Tty>> devices, connects;
        for (int k = 0; k < 3; ++k) {
            devices.push_back(std::make_unique<Tty>(bench.cable(k).names().deviceNode.c_str()));
            connects.push_back(std::make_unique<Tty>(bench.cable(k).names().connectNode.c_str()));
            QVERIFY(devices[k]->ok() && connects[k]->ok());
            QCOMPARE(SetFormat(devices[k]->fd(), 115200), 0);
            QCOMPARE(SetFormat(connects[k]->fd(), 115200), 0);
        }
        // Each device port's open raised its RTS; only cable 2's wire is broken.
        const auto cts = [&](int k) { return bool(Modem(connects[k]->fd()) & TIOCM_CTS); };
        QVERIFY(cts(0) && !cts(1) && cts(2));
        const int rts = TIOCM_RTS;
        QCOMPARE(ioctl(devices[2]->fd(), TIOCMBIC, &rts), 0);
        QVERIFY(cts(0) && !cts(2));

        bench.cable(1).unplug();
        QVERIFY(bench.cable(1).device().gone);
        QCOMPARE(backend->listPorts().size(), std::size_t(5));
        QVERIFY(!bench.cable(0).device().gone && !bench.cable(2).device().gone);
        QVERIFY(cts(0));
        const Bytes block = Pattern(64);
        QCOMPARE(Carry(connects[2]->fd(), devices[2]->fd(), block), block);
        QCOMPARE(Carry(devices[0]->fd(), connects[0]->fd(), block), block);
        QCOMPARE(bench.cable(0).device().received, std::uint64_t(0));
        QCOMPARE(bench.cable(2).connect().received, std::uint64_t(0));
    }

    void switches_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::newRow("empty") << "" << true;
        QTest::newRow("several") << "open=rts,open=tx,swap=ri-dcd,stuck=dsr:low,noise=50" << true;
        QTest::newRow("driver") << "rates=9600:115200,unsupported-rate=refuse,counters=zero,no-modem-wait,sizes=78,no-mark-space,divisor-clock=24000000" << true;
        QTest::newRow("unknown path") << "open=xyz" << false;
        QTest::newRow("bad swap") << "swap=rts-cts" << false;
        QTest::newRow("stuck data") << "stuck=tx:high" << false;
        QTest::newRow("noise zero") << "noise=0" << false;
        QTest::newRow("bad rate") << "rates=9600:fast" << false;
        QTest::newRow("unknown") << "melt" << false;
    }
    void switches() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        emulated::Config config;
        std::string error;
        QCOMPARE(emulated::ParseSwitches(text.toStdString(), config, &error), ok);
        if (!ok) QVERIFY(!error.empty());
    }
};

TEST_GUILESS_MAIN(TestEmulatedModel)
#include "tst_emulated_model.moc"
