// The simulated cable as a device that comes and goes: the list of ports,
// findPort, the hot-plug descriptor, plug-after and unplug-after.
#include <poll.h>

#include <QElapsedTimer>
#include <QTest>

#include "backend.h"
#include "controldevice.h"
#include "readable.h"
#include "testmain.h"

namespace {

std::shared_ptr<plat::Backend> Make(const std::string &switches) {
    std::string error;
    auto cable = plat::MakeSimulatedCable(switches, &error);
    if (!cable) qWarning("%s", error.c_str());
    return cable;
}

using testsupport::Readable;

std::vector<std::string> Nodes(const std::vector<plat::PortInfo> &ports) {
    std::vector<std::string> nodes;
    for (const auto &port : ports) nodes.push_back(port.node);
    return nodes;
}

using Nodes_t = std::vector<std::string>;

}  // namespace

class TestSimPlug : public QObject {
    Q_OBJECT

  private slots:
    void listsBothPorts() {
        const auto cable = Make("device-port=COM4,connect-port=COM2,usb-serial=QX0042");
        QVERIFY(cable);
        const auto ports = cable->listPorts();
        QCOMPARE(Nodes(ports), (Nodes_t{"sim:COM2", "sim:COM4"}));
        QCOMPARE(ports[0].driver, std::string("simulated"));
        QVERIFY(!ports[0].usb);
        QCOMPARE(ports[1].driver, std::string("simulated"));
        QCOMPARE(ports[1].idPath, std::string("sim-usb-0:1:1.0"));
        QVERIFY(ports[1].usb);
        QCOMPARE(ports[1].usb->vid, std::string("1209"));
        QCOMPARE(ports[1].usb->pid, std::string("0001"));
        QCOMPARE(ports[1].usb->serial, std::string("QX0042"));

        QCOMPARE(cable->findPort("COM4"), std::optional(ports[1]));
        QCOMPARE(cable->findPort("COM2"), std::optional(ports[0]));
        QVERIFY(!cable->findPort("COM3"));
        QCOMPARE(plat::GetLastErrorText(), std::string("COM3 is not a port of the simulated cable"));
        QCOMPARE(Make("")->findPort("COM3")->usb->serial, std::string("SIM00001"));
        // Without plug-after nothing comes or goes.
        QVERIFY(!Readable(cable->hotplugFd(), 50));
        QVERIFY(!cable->takeHotplugEvents());
    }

    // Before plug-after the device port and the control device do not exist;
    // the descriptor becomes readable when they appear.
    void plugAfter() {
        QElapsedTimer timer;
        timer.start();
        const auto cable = Make("plug-after=300");
        QVERIFY(cable);
        const int fd = cable->hotplugFd();
        QVERIFY(fd >= 0);
        QCOMPARE(Nodes(cable->listPorts()), (Nodes_t{"sim:COM1"}));
        QVERIFY(!cable->findPort("COM3"));
        QCOMPARE(plat::GetLastErrorText(), std::string("no device in this socket"));
        plat::SetLastError(plat::ERROR_SUCCESS, "");
        QVERIFY(cable->openPort("COM3") == nullptr);
        QCOMPARE(plat::GetLastError(), plat::ERROR_FILE_NOT_FOUND);
        QCOMPARE(plat::GetLastErrorText(), std::string("no device in this socket"));
        QVERIFY(cable->openControlDevice(plat::kControlDeviceName) == nullptr);
        QVERIFY(cable->openPort("COM1") != nullptr);
        QVERIFY(!cable->takeHotplugEvents());

        QVERIFY(Readable(fd, 5000));
        QVERIFY(timer.elapsed() >= 300);
        QVERIFY(cable->takeHotplugEvents());
        QVERIFY(!Readable(fd, 0));
        QVERIFY(!cable->takeHotplugEvents());
        QCOMPARE(Nodes(cable->listPorts()), (Nodes_t{"sim:COM1", "sim:COM3"}));
        QVERIFY(cable->openPort("COM3") != nullptr);
        QVERIFY(cable->openControlDevice(plat::kControlDeviceName) != nullptr);
    }

    // unplug-after counts from the first open of the device port and takes
    // the port off the list.
    void unplugAfter() {
        const auto cable = Make("unplug-after=200");
        const int fd = cable->hotplugFd();
        QVERIFY(!Readable(fd, 300));  // not opened yet: nothing happens
        QElapsedTimer timer;
        timer.start();
        auto line = cable->openPort("COM3");
        QVERIFY(line);
        QVERIFY(Readable(fd, 5000));
        QVERIFY(timer.elapsed() >= 200);
        QVERIFY(cable->takeHotplugEvents());
        QCOMPARE(Nodes(cable->listPorts()), (Nodes_t{"sim:COM1"}));
        QVERIFY(!cable->findPort("COM3"));
        QCOMPARE(plat::GetLastErrorText(), std::string("no device in this socket"));
        QVERIFY(cable->openPort("COM3") == nullptr);
        QVERIFY(!Readable(fd, 100));
    }

    // A plug nobody has taken yet is not lost when the first open starts the
    // unplug timer.
    void plugThenUnplugBothReported() {
        const auto cable = Make("plug-after=100,unplug-after=300");
        const int fd = cable->hotplugFd();
        QVERIFY(Readable(fd, 5000));
        auto line = cable->openPort("COM3");
        QVERIFY(line);
        QVERIFY(Readable(fd, 0));
        QVERIFY(cable->takeHotplugEvents());
        QVERIFY(!Readable(fd, 0));
        QVERIFY(Readable(fd, 5000));
        QVERIFY(cable->takeHotplugEvents());
        QCOMPARE(Nodes(cable->listPorts()), (Nodes_t{"sim:COM1"}));
    }

    // cycle=: after each verdict the cable goes REMOVE_MS later and the next
    // one (the next serial number) comes PLUG_MS after that; a verdict while
    // no cable is in changes nothing.
    void cycleChangesTheCable() {
        const auto cable = Make("cycle=100:200,usb-serial=QX0099");
        QVERIFY(cable);
        const int fd = cable->hotplugFd();
        auto serial = [&] {
            const auto port = cable->findPort("COM3");
            return port ? port->usb->serial : std::string("-");
        };
        QCOMPARE(serial(), std::string("QX0099"));
        QVERIFY(!Readable(fd, 150));  // nothing happens before a verdict
        for (const std::string next : {"QX0100", "QX0101"}) {
            QElapsedTimer timer;
            timer.start();
            cable->runEnded();
            QCOMPARE(serial(), std::string(next == "QX0100" ? "QX0099" : "QX0100"));
            QVERIFY(Readable(fd, 2000));
            QVERIFY(cable->takeHotplugEvents());
            QVERIFY(timer.elapsed() >= 100);
            QCOMPARE(serial(), std::string("-"));
            QCOMPARE(plat::GetLastErrorText(), std::string("no device in this socket"));
            QCOMPARE(Nodes(cable->listPorts()), (Nodes_t{"sim:COM1"}));
            QVERIFY(cable->openPort("COM3") == nullptr);
            cable->runEnded();  // no cable in: no change of plan
            QVERIFY(Readable(fd, 2000));
            QVERIFY(cable->takeHotplugEvents());
            QVERIFY(timer.elapsed() >= 300);
            QCOMPARE(serial(), next);
            QVERIFY(cable->openPort("COM3") != nullptr);
        }
        QVERIFY(!Readable(fd, 400));
        // Without cycle= a verdict changes nothing.
        const auto plain = Make("");
        plain->runEnded();
        QVERIFY(!Readable(plain->hotplugFd(), 200));
        QCOMPARE(plain->findPort("COM3")->usb->serial, std::string("SIM00001"));
    }
};

TEST_GUILESS_MAIN(TestSimPlug)
#include "tst_simplug.moc"
