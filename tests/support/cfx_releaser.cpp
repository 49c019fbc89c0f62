// An AMQP 1.0 peer that takes messages as a broker would and releases one:
//   cfx_releaser NTH
// The NTH message it receives is held and released 300 ms later, while the
// ones after it are accepted at once (a broker's settlements need not come
// in the order of the transfers). Listens on 127.0.0.1 until it is ended;
// prints its port on the first line, then one line per event:
// "connection" when a sender connects, "accept ID" or "release ID" for a
// message by its message id.
#include <cstdio>
#include <cstdlib>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/listen_handler.hpp>
#include <proton/listener.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver_options.hpp>
#include <proton/work_queue.hpp>
#include <string>

namespace {

void Line(const std::string &text) {
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
}

class Releaser : public proton::messaging_handler, public proton::listen_handler {
  public:
    explicit Releaser(int nth) : nth_(nth) {}

    void on_container_start(proton::container &c) override {
        c.receiver_options(proton::receiver_options().auto_accept(false).credit_window(1000));
        c.listen("127.0.0.1:0", *this);
    }
    void on_open(proton::listener &l) override { Line(std::to_string(l.port())); }
    proton::connection_options on_accept(proton::listener &) override {
        return proton::connection_options().handler(*this);
    }
    void on_connection_open(proton::connection &c) override {
        Line("connection");
        c.open();
    }
    void on_message(proton::delivery &d, proton::message &m) override {
        const std::string id = proton::to_string(m.id());
        if (++count_ != nth_) {
            Line("accept " + id);
            d.accept();
            return;
        }
        d.work_queue().schedule(proton::duration(300), [d, id]() mutable {
            Line("release " + id);
            d.release();
        });
    }
    // A sender that gives up goes; the next one is served the same way.
    void on_transport_error(proton::transport &) override {}

  private:
    int nth_, count_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: cfx_releaser NTH\n");
        return 2;
    }
    Releaser r(std::atoi(argv[1]));
    try {
        proton::container(r).run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cfx_releaser: %s\n", e.what());
        return 1;
    }
    return 0;
}
