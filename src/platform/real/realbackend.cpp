// Real serial ports: COMn maps to a tty device, opened as a termios line.
#include <string>

#include "backend.h"
#include "termiosline.h"

namespace plat {
namespace {

class RealBackend final : public Backend {
  public:
    explicit RealBackend(std::map<int, std::string> paths) : paths_(std::move(paths)) {}

    std::unique_ptr<SerialLine> openPort(const std::string &name) override {
        if (ComPortNumber(name) == 0) {
            SetLastError(ERROR_FILE_NOT_FOUND, "No such file or directory");
            return nullptr;
        }
        return real::OpenTermiosLine(describePort(name));
    }

    // Real ports have no cable driver behind them.
    std::unique_ptr<ControlDevice> openControlDevice(const std::string &) override {
        SetLastError(ERROR_FILE_NOT_FOUND, "No such file or directory");
        return nullptr;
    }

    std::string describePort(const std::string &name) override {
        const int n = ComPortNumber(name);
        if (n == 0) return std::string();
        const auto it = paths_.find(n);
        return it != paths_.end() ? it->second : "/dev/ttyS" + std::to_string(n - 1);
    }

  private:
    const std::map<int, std::string> paths_;
};

}  // namespace

std::shared_ptr<Backend> MakeRealBackend(const std::map<int, std::string> &portPaths) {
    return std::make_shared<RealBackend>(portPaths);
}

bool ParsePortMapping(const std::string &argument, std::map<int, std::string> &portPaths,
                      std::string *error) {
    const auto fail = [&](const std::string &message) {
        if (error) *error = message;
        return false;
    };
    const auto eq = argument.find('=');
    const std::string port = argument.substr(0, eq);
    const int n = ComPortNumber(port);
    if (eq == std::string::npos || n == 0)
        return fail("--port expects COMn=PATH with n from 1 to 9, got '" + argument + "'");
    const std::string path = argument.substr(eq + 1);
    if (path.empty())
        return fail("--port " + port + "= lacks the device path, got '" + argument + "'");
    portPaths[n] = path;
    return true;
}

}  // namespace plat
