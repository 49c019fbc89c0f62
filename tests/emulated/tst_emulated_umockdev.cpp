// What the emulated cable builds on, tried one by one on a mocked tty before
// anything relies on it: umockdev 0.17's ioctl handlers (struct arguments
// read and written back, a request completed later from another thread),
// the read and write calls a handler sees, and the pseudo-terminal master
// that carries the data (its pending count, its close as a hang-up).
#include "testmain.h"
#include "umockbed.h"

#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <QTest>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using umockbed::UmockBed;
using namespace std::chrono_literals;

namespace {

constexpr char kNode[] = "/dev/ttyUSB0";

// A handler whose answers each case sets up; it runs on umockdev's worker
// thread, so everything it shares with the test is behind a mutex.
struct Probe {
    std::mutex m;
    std::vector<unsigned long> requests;       // every ioctl request seen
    speed_t setRate = 0;                       // c_ospeed of the last TCSETS2
    UMockdevIoctlClient *held = nullptr;       // a TIOCMIWAIT not answered yet
    std::vector<unsigned char> written;        // bytes a write handed to the handler
    bool takeWrites = false;                   // answer writes here (else the pty gets them)
    bool failReads = false;                    // answer reads with EIO
    int connected = 0;                         // clients (open descriptors) seen
    int gone = 0;                              // clients whose descriptor was closed
};

gboolean OnIoctl(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    auto *probe = static_cast<Probe *>(data);
    const unsigned long request = umockdev_ioctl_client_get_request(client);
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    std::lock_guard lock(probe->m);
    probe->requests.push_back(request);
    GError *error = nullptr;
    if (request == TCGETS2 || request == TCSETS2) {
        UMockdevIoctlData *t = umockdev_ioctl_data_resolve(arg, 0, sizeof(termios2), &error);
        if (!t) {
            g_error_free(error);
            umockdev_ioctl_client_complete(client, -1, EFAULT);
            return TRUE;
        }
        auto *tio = reinterpret_cast<termios2 *>(t->data);
        if (request == TCGETS2) {
            std::memset(tio, 0, sizeof *tio);
            tio->c_cflag = BOTHER | CS7 | PARENB;
            tio->c_ospeed = tio->c_ispeed = 12345;
        } else {
            probe->setRate = tio->c_ospeed;
        }
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(t);
        return TRUE;
    }
    if (request == TIOCMGET) {
        UMockdevIoctlData *v = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
        *reinterpret_cast<int *>(v->data) = TIOCM_CTS | TIOCM_RNG;
        umockdev_ioctl_client_complete(client, 0, 0);
        g_object_unref(v);
        return TRUE;
    }
    if (request == TIOCMIWAIT) {  // kept: the test completes it later
        probe->held = UMOCKDEV_IOCTL_CLIENT(g_object_ref(client));
        return TRUE;
    }
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
    return TRUE;
}

gboolean OnRead(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    auto *probe = static_cast<Probe *>(data);
    std::lock_guard lock(probe->m);
    if (!probe->failReads) return FALSE;  // the pty answers
    umockdev_ioctl_client_complete(client, -1, EIO);
    return TRUE;
}

gboolean OnWrite(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    auto *probe = static_cast<Probe *>(data);
    std::lock_guard lock(probe->m);
    if (!probe->takeWrites) return FALSE;
    UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
    probe->written.insert(probe->written.end(), arg->data, arg->data + arg->data_len);
    umockdev_ioctl_client_complete(client, arg->data_len, 0);
    return TRUE;
}

// A client object ends when its descriptor was closed (umockdev 0.17 sends
// no notification of its own for that).
void OnClientEnded(gpointer data, GObject *) {
    auto *probe = static_cast<Probe *>(data);
    std::lock_guard lock(probe->m);
    ++probe->gone;
}

void OnConnected(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer data) {
    auto *probe = static_cast<Probe *>(data);
    g_object_weak_ref(G_OBJECT(client), OnClientEnded, probe);
    std::lock_guard lock(probe->m);
    ++probe->connected;
}

// A test bed with one adapter whose node is answered by a Probe.
struct ProbedBed {
    UmockBed bed;
    Probe probe;
    bool attach() {
        if (!bed.add(umockbed::kUsbAdapterA)) return false;
        UMockdevIoctlBase *handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(OnIoctl), &probe);
        g_signal_connect(handler, "handle-read", G_CALLBACK(OnRead), &probe);
        g_signal_connect(handler, "handle-write", G_CALLBACK(OnWrite), &probe);
        g_signal_connect(handler, "client-connected", G_CALLBACK(OnConnected), &probe);
        const bool ok = umockdev_testbed_attach_ioctl(bed.get(), kNode, handler, nullptr);
        g_object_unref(handler);
        return ok;
    }
    int master() { return umockdev_testbed_get_dev_fd(bed.get(), kNode); }
};

int OpenNode() {
    return ::open(kNode, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

// Raw mode on the pseudo-terminal itself, past the handler: a direct system
// call is not seen by the preload library.
bool MakePtyRaw(int fd) {
    termios2 t{};
    if (syscall(SYS_ioctl, fd, TCGETS2, &t) != 0) return false;
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~tcflag_t(ICRNL | IXON);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return syscall(SYS_ioctl, fd, TCSETS2, &t) == 0;
}

}  // namespace

class TestEmulatedUmockdev : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(UmockBed::preloaded(),
                 "run with LD_PRELOAD=libumockdev-preload.so.0 (umockdev-wrapper)");
    }

    // A struct argument is fetched from the caller and written back on
    // completion, both ways; an int pointer too. Each open is a client.
    void structArguments() {
        ProbedBed b;
        QVERIFY(b.attach());
        const int fd = OpenNode();
        QVERIFY2(fd >= 0, std::strerror(errno));
        termios2 t{};
        QCOMPARE(ioctl(fd, TCGETS2, &t), 0);
        QCOMPARE(t.c_ospeed, speed_t(12345));
        QCOMPARE(t.c_cflag & CSIZE, tcflag_t(CS7));
        t.c_ospeed = 54321;
        QCOMPARE(ioctl(fd, TCSETS2, &t), 0);
        int lines = 0;
        QCOMPARE(ioctl(fd, TIOCMGET, &lines), 0);
        QCOMPARE(lines, TIOCM_CTS | TIOCM_RNG);
        errno = 0;
        QCOMPARE(ioctl(fd, TIOCSBRK), -1);
        QCOMPARE(errno, ENOTTY);
        const int second = OpenNode();
        ::close(second);
        ::close(fd);
        const auto closedBy = std::chrono::steady_clock::now() + 2s;
        for (;;) {
            {
                std::lock_guard lock(b.probe.m);
                if (b.probe.gone == 2 || std::chrono::steady_clock::now() > closedBy) break;
            }
            std::this_thread::sleep_for(1ms);
        }
        std::lock_guard lock(b.probe.m);
        QCOMPARE(b.probe.setRate, speed_t(54321));
        QCOMPARE(b.probe.connected, 2);
        QCOMPARE(b.probe.gone, 2);  // a closed descriptor is seen as its client going
    }

    // A request held by the handler is completed later from another thread:
    // the caller blocks until then. Other descriptors of the node are served
    // meanwhile, but the same descriptor waits: the preload sends one request
    // at a time per descriptor.
    void completeLater() {
        ProbedBed b;
        QVERIFY(b.attach());
        const int fd = OpenNode();
        const int other = OpenNode();
        QVERIFY(fd >= 0 && other >= 0);
        std::atomic<int> result{-2};
        std::atomic<bool> sameFdAnswered{false};
        const auto start = std::chrono::steady_clock::now();
        std::thread waiter([&] { result = ioctl(fd, TIOCMIWAIT, TIOCM_CTS); });
        std::this_thread::sleep_for(100ms);
        QCOMPARE(result.load(), -2);
        int lines = 0;
        QCOMPARE(ioctl(other, TIOCMGET, &lines), 0);  // another descriptor: answered
        std::thread sameFd([&] {
            int l = 0;
            ioctl(fd, TIOCMGET, &l);
            sameFdAnswered = true;
        });
        std::this_thread::sleep_for(100ms);
        QVERIFY(!sameFdAnswered.load());
        UMockdevIoctlClient *held = nullptr;
        {
            std::lock_guard lock(b.probe.m);
            held = b.probe.held;
            b.probe.held = nullptr;
        }
        QVERIFY(held != nullptr);
        umockdev_ioctl_client_complete(held, 0, 0);
        g_object_unref(held);
        waiter.join();
        sameFd.join();
        QCOMPARE(result.load(), 0);
        QVERIFY(sameFdAnswered.load());
        QVERIFY(std::chrono::steady_clock::now() - start >= 200ms);
        ::close(other);
        ::close(fd);
    }

    // Reads and writes reach the handler first; what it leaves goes to the
    // pseudo-terminal, whose master sees it (FIONREAD counts what waits
    // there). A read answered with EIO fails with EIO.
    void readAndWrite() {
        ProbedBed b;
        QVERIFY(b.attach());
        const int fd = OpenNode();
        QVERIFY(fd >= 0);
        QVERIFY(MakePtyRaw(fd));
        const int master = b.master();
        QVERIFY(master >= 0);
        {
            std::lock_guard lock(b.probe.m);
            b.probe.takeWrites = true;
        }
        QCOMPARE(::write(fd, "abc", 3), ssize_t(3));
        {
            std::lock_guard lock(b.probe.m);
            QCOMPARE(b.probe.written, (std::vector<unsigned char>{'a', 'b', 'c'}));
            b.probe.takeWrites = false;
        }
        QCOMPARE(::write(fd, "wxyz", 4), ssize_t(4));
        // The pty hands the bytes to the master a moment after the write
        // returned; until then nobody counts them.
        pollfd m{master, POLLIN, 0};
        QCOMPARE(::poll(&m, 1, 1000), 1);
        int pending = 0;
        QCOMPARE(ioctl(master, FIONREAD, &pending), 0);
        QCOMPARE(pending, 4);
        char got[8] = {};
        QCOMPARE(::read(master, got, sizeof got), ssize_t(4));
        QCOMPARE(QByteArray(got, 4), QByteArray("wxyz"));

        QCOMPARE(::write(master, "ok", 2), ssize_t(2));
        pollfd p{fd, POLLIN, 0};
        QCOMPARE(::poll(&p, 1, 1000), 1);
        QCOMPARE(::read(fd, got, sizeof got), ssize_t(2));
        {
            std::lock_guard lock(b.probe.m);
            b.probe.failReads = true;
        }
        errno = 0;
        QCOMPARE(::read(fd, got, sizeof got), ssize_t(-1));
        QCOMPARE(errno, EIO);
        ::close(fd);
    }

    // Closing the master hangs the open descriptor up, as an unplug does to a
    // USB serial port: poll reports POLLHUP, a read gives end of file, a
    // write EIO. The handler still answers ioctls.
    void masterCloseHangsUp() {
        ProbedBed b;
        QVERIFY(b.attach());
        const int fd = OpenNode();
        QVERIFY(fd >= 0);
        QCOMPARE(::close(b.master()), 0);
        pollfd p{fd, POLLIN | POLLOUT, 0};
        QCOMPARE(::poll(&p, 1, 1000), 1);
        QVERIFY2(p.revents & POLLHUP, QByteArray::number(p.revents).constData());
        char c = 0;
        const ssize_t r = ::read(fd, &c, 1);
        const int readError = errno;
        QVERIFY2(r == 0 || (r < 0 && readError == EIO),
                 (QByteArray::number(r) + " " + std::strerror(readError)).constData());
        qInfo("read after hang-up: %zd (%s)", r, r < 0 ? std::strerror(readError) : "end of file");
        errno = 0;
        QCOMPARE(::write(fd, "x", 1), ssize_t(-1));
        QCOMPARE(errno, EIO);
        int lines = 0;
        QCOMPARE(ioctl(fd, TIOCMGET, &lines), 0);
        ::close(fd);
    }
};

TEST_GUILESS_MAIN(TestEmulatedUmockdev)
#include "tst_emulated_umockdev.moc"
