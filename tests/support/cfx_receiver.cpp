// An AMQP 1.0 receiver of its own, apart from the program's sender: reads
// a queue of a broker and prints each message as one JSON line (its AMQP
// properties and its body as received), so that a test judges what reached
// the broker, not what the sender thinks it sent.
//   cfx_receiver URL ADDRESS IDLE_MS [USER PASSWORD]
// Ends after IDLE_MS without a message; exit 1 on a connection error.
#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/receiver.hpp>
#include <proton/receiver_options.hpp>
#include <proton/scalar.hpp>
#include <proton/session.hpp>
#include <proton/source_options.hpp>
#include <proton/transport.hpp>
#include <proton/types.hpp>
#include <proton/work_queue.hpp>
#include <string>

namespace {

QJsonValue Scalar(const proton::scalar &s) {
    switch (s.type()) {
        case proton::NULL_TYPE:
            return QJsonValue::Null;
        case proton::STRING:
            return QString::fromStdString(proton::get<std::string>(s));
        case proton::SYMBOL:
            return QString::fromStdString(proton::get<proton::symbol>(s));
        default:
            return QString::fromStdString(proton::to_string(s));
    }
}

class Receiver : public proton::messaging_handler {
  public:
    Receiver(std::string url, std::string address, int idleMs, std::string user,
             std::string password)
        : url_(std::move(url)),
          address_(std::move(address)),
          idleMs_(idleMs),
          user_(std::move(user)),
          password_(std::move(password)) {}
    bool failed = false;

    void on_container_start(proton::container &c) override {
        proton::connection_options co;
        if (!user_.empty()) {
            co.user(user_).password(password_).sasl_allowed_mechs("PLAIN");
            co.sasl_allow_insecure_mechs(true);
        }
        container_ = &c;
        // The address as given: in the URL Proton would drop its leading '/'.
        receiver_ = c.open_receiver(
            url_, proton::receiver_options().source(proton::source_options().address(address_)),
            co);
        last_ = std::chrono::steady_clock::now();
        Watch(c);
    }
    void on_message(proton::delivery &, proton::message &m) override {
        last_ = std::chrono::steady_clock::now();
        QJsonObject line;
        line["message_id"] = QString::fromStdString(proton::to_string(m.id()));
        line["subject"] = QString::fromStdString(m.subject());
        line["reply_to"] = QString::fromStdString(m.reply_to());
        line["content_type"] = QString::fromStdString(m.content_type());
        line["durable"] = m.durable();
        line["creation_time"] = double(m.creation_time().milliseconds());
        QJsonObject props;
        for (const auto &[k, v] : proton::get<std::map<std::string, proton::scalar>>(
                 proton::value(m.properties().value())))
            props[QString::fromStdString(k)] = Scalar(v);
        line["properties"] = props;
        const proton::value &body = m.body();
        line["body_type"] = QString::fromStdString(proton::type_name(body.type()));
        if (body.type() == proton::BINARY) {
            const proton::binary b = proton::get<proton::binary>(body);
            line["body"] = QString::fromUtf8(
                QByteArray(reinterpret_cast<const char *>(b.data()), int(b.size())));
        }
        std::printf("%s\n", QJsonDocument(line).toJson(QJsonDocument::Compact).constData());
        std::fflush(stdout);
    }
    void on_receiver_detach(proton::receiver &r) override { r.connection().close(); }
    void on_transport_error(proton::transport &t) override { Fail(t.error().what()); }
    void on_connection_error(proton::connection &c) override { Fail(c.error().what()); }
    void on_receiver_error(proton::receiver &r) override { Fail(r.error().what()); }
    void on_session_error(proton::session &s) override { Fail(s.error().what()); }

  private:
    void Fail(const std::string &what) {
        if (done_) return;  // the end of the connection this receiver ended
        std::fprintf(stderr, "cfx_receiver: %s\n", what.c_str());
        failed = true;
        if (container_) container_->stop();
    }
    void Watch(proton::container &c) {
        c.schedule(proton::duration(100), [this, &c] {
            if (done_) return;
            if (std::chrono::steady_clock::now() - last_ > std::chrono::milliseconds(idleMs_)) {
                done_ = true;
                // Detached first: a connection closed at once has its last
                // messages delivered again to the next receiver.
                receiver_.detach();
                c.schedule(proton::duration(2000), [&c] { c.stop(); });
                return;
            }
            Watch(c);
        });
    }
    std::string url_, address_;
    int idleMs_;
    std::string user_, password_;
    std::chrono::steady_clock::time_point last_;
    bool done_ = false;
    proton::receiver receiver_;
    proton::container *container_ = nullptr;
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: cfx_receiver URL ADDRESS IDLE_MS [USER PASSWORD]\n");
        return 2;
    }
    Receiver r(argv[1], argv[2], std::atoi(argv[3]), argc == 6 ? argv[4] : "",
               argc == 6 ? argv[5] : "");
    try {
        proton::container(r).run();
    } catch (const std::exception &e) {
        std::fprintf(stderr, "cfx_receiver: %s\n", e.what());
        return 1;
    }
    return r.failed ? 1 : 0;
}
