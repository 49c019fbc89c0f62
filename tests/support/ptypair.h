// A pseudo-terminal pair: the slave stands for a serial port, the test talks
// to it from the master side.
#pragma once

#include <QString>
#include <functional>
#include <string>

namespace testsupport {

class Pty {
  public:
    enum Slave { kCloseSlave, kKeepSlave };

    // kCloseSlave closes the slave again once `slaveSetup` has run, so that
    // it is as free as an unused serial port; it stays in existence while
    // the master is open. kKeepSlave keeps it open in `slave`. On failure
    // `master` is -1.
    explicit Pty(Slave kept = kCloseSlave, const std::function<void(int slave)> &slaveSetup = {});
    ~Pty();
    Pty(const Pty &) = delete;
    Pty &operator=(const Pty &) = delete;

    bool ok() const { return master >= 0; }
    void setNonBlocking() const;
    void closeMaster();
    // The slave's path as Qt text.
    QString path() const { return QString::fromStdString(slavePath); }
    // Its UUCP lock file's name: "/dev/pts/3" -> "LCK..pts_3".
    QString lockName() const;

    int master = -1;
    int slave = -1;
    std::string slavePath;
};

}  // namespace testsupport
