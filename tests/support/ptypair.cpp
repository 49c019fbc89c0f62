/*
 * Opens a pseudo-terminal pair, prepares its slave side and closes whichever descriptors are still
 * open at destruction.
 */
#include "ptypair.h"

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

namespace testsupport {

Pty::Pty(Slave kept, const std::function<void(int slave)> &slaveSetup) {
    if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) {
        master = slave = -1;
        return;
    }
    slavePath = ttyname(slave);
    if (slaveSetup) slaveSetup(slave);
    if (kept == kCloseSlave) {
        ::close(slave);
        slave = -1;
    }
}

Pty::~Pty() {
    closeMaster();
    if (slave >= 0) ::close(slave);
}

void Pty::setNonBlocking() const {
    fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK);
}

void Pty::closeMaster() {
    if (master >= 0) ::close(master);
    // With -1 here a second call, such as the destructor's, closes nothing.
    master = -1;
}

QString Pty::lockName() const {
    // mid(5) drops "/dev/"; a slash left in would split the file name into folders.
    return "LCK.." + path().mid(5).replace('/', '_');
}

}  // namespace testsupport
