#include "cfxamqp.h"

#include <QElapsedTimer>
#include <deque>
#include <map>
#include <proton/connection.hpp>
#include <proton/connection_options.hpp>
#include <proton/container.hpp>
#include <proton/delivery.hpp>
#include <proton/error_condition.hpp>
#include <proton/message.hpp>
#include <proton/message_id.hpp>
#include <proton/messaging_handler.hpp>
#include <proton/sender.hpp>
#include <proton/sender_options.hpp>
#include <proton/ssl.hpp>
#include <proton/target.hpp>
#include <proton/target_options.hpp>
#include <proton/timestamp.hpp>
#include <proton/tracker.hpp>
#include <proton/transport.hpp>
#include <proton/work_queue.hpp>
#include <string>

#include "recorder.h"

namespace results {

namespace {

std::string Std(const QString &s) {
    return s.toStdString();
}

class Sender : public proton::messaging_handler {
  public:
    Sender(const CfxAmqpTarget &target, const CfxAmqpHooks &hooks)
        : target_(target), hooks_(hooks) {
        where_ = QString("%1:%2").arg(target.url.host).arg(target.url.port);
    }

    bool Ok() const { return error_.isEmpty(); }
    const QString &Error() const { return error_; }
    int Sent() const { return sent_; }

    void on_container_start(proton::container &c) override {
        container_ = &c;
        heard_.start();
        proton::connection_options co;
        // The watch below gives up first, with its own reason.
        co.idle_timeout(proton::duration(2 * kServerSilenceMs));
        co.virtual_host(Std(target_.url.host));
        if (!target_.user.isEmpty()) {
            co.user(Std(target_.user)).password(Std(target_.password));
            co.sasl_allowed_mechs("PLAIN");
            // On amqp:// the station chose a plain connection; amqps keeps
            // the password off the wire.
            co.sasl_allow_insecure_mechs(!target_.url.tls);
        }
        // The broker's certificate must chain to the CA and name its host.
        if (target_.url.tls)
            co.ssl_client_options(target_.ca.isEmpty()
                                      ? proton::ssl_client_options()
                                      : proton::ssl_client_options(Std(target_.ca)));
        const std::string url = QString("%1://%2:%3")
                                    .arg(target_.url.tls ? "amqps" : "amqp", target_.url.host)
                                    .arg(target_.url.port)
                                    .toStdString();
        proton::sender_options so;
        // A durable node: a queue the sender declares outlives a broker restart.
        so.target(proton::target_options()
                      .address(Std(target_.url.address))
                      .durability_mode(proton::terminus::CONFIGURATION));
        // The address goes in the target alone: in the URL Proton would drop its
        // leading '/'.
        c.open_sender(url, so, co);
        Watch();
    }

    void on_sender_open(proton::sender &) override { heard_.restart(); }

    void on_sendable(proton::sender &s) override {
        heard_.restart();
        sender_ = s;
        Pump();
    }

    void on_tracker_accept(proton::tracker &t) override {
        heard_.restart();
        Settled(t, true, {});
    }
    void on_tracker_reject(proton::tracker &t) override {
        heard_.restart();
        Settled(t, false, "the broker rejected it");
    }
    // Released: not taken, to be sent again. The next attempt starts from
    // it, and those after it that the broker took already go again too
    // (the same UniqueIDs), so that the stream ends in queue order.
    void on_tracker_release(proton::tracker &t) override {
        heard_.restart();
        const auto it = inFlight_.find(std::string(t.tag()));
        if (it == inFlight_.end()) return;
        const qint64 seq = it->second;
        inFlight_.erase(it);
        if (released_ < 0 || seq < released_) released_ = seq;
        Fail(QString("%1: the broker released message %2: it and those after it wait")
                 .arg(where_)
                 .arg(seq));
    }

    void on_transport_error(proton::transport &t) override { Fail(Text(t.error())); }
    void on_connection_error(proton::connection &c) override { Fail(Text(c.error())); }
    void on_session_error(proton::session &s) override { Fail(Text(s.error())); }
    void on_sender_error(proton::sender &s) override { Fail(Text(s.error())); }
    void on_connection_close(proton::connection &) override { Stop(); }
    void on_error(const proton::error_condition &e) override { Fail(Text(e)); }

  private:
    // "HOST:PORT: Connection refused"; a broker's own condition keeps its
    // name ("amqp:unauthorized-access: ...").
    QString Text(const proton::error_condition &e) const {
        const QString name = QString::fromStdString(e.name());
        QString text = QString::fromStdString(e.description());
        const qsizetype cut = text.indexOf(" - disconnected");
        if (cut > 0) text.truncate(cut);
        if (!name.isEmpty() && !name.startsWith("proton:"))
            text = text.isEmpty() ? name : name + ": " + text;
        return where_ + ": " + (text.isEmpty() ? QString("the connection was lost") : text);
    }

    void Settled(proton::tracker &t, bool accepted, const QString &reason) {
        const auto it = inFlight_.find(std::string(t.tag()));
        if (it == inFlight_.end()) return;
        const qint64 seq = it->second;
        inFlight_.erase(it);
        QString why;
        if (accepted) {
            done_.push_back(seq);
            if (done_.size() >= kForwardBatch && !Flush()) return;
        } else {
            QString text = reason;
            const std::string condition = t.sender().error().what();
            if (!condition.empty()) text += ": " + QString::fromStdString(condition);
            if (!Flush() || !hooks_.rejected(seq, text, &why)) return Fail(why);
        }
        Pump();
    }

    // Marks what the broker accepted up to the first message it has not:
    // one still unsettled, or released. An accepted message after that gap
    // stays waiting and is sent again after it.
    bool Flush() {
        qint64 limit = released_;
        for (const auto &[tag, seq] : inFlight_)
            if (limit < 0 || seq < limit) limit = seq;
        std::vector<qint64> ready, later;
        for (const qint64 seq : done_) (limit < 0 || seq < limit ? ready : later).push_back(seq);
        done_ = std::move(later);
        if (ready.empty()) return true;
        QString why;
        if (!hooks_.accepted(ready, &why)) {
            Fail(why);
            return false;
        }
        sent_ += int(ready.size());
        return true;
    }

    void Pump() {
        if (!error_.isEmpty() || closing_ || !sender_) return;
        while (int(inFlight_.size()) < kCfxWindow && sender_.credit() > 0) {
            if (pending_.empty()) {
                if (exhausted_) break;
                std::vector<QueuedMessage> batch;
                QString why;
                if (!hooks_.next(&batch, &why)) return Fail(why);
                if (batch.empty()) {
                    exhausted_ = true;
                    break;
                }
                for (QueuedMessage &m : batch) pending_.push_back(std::move(m));
            }
            Send(pending_.front());
            pending_.pop_front();
        }
        if (exhausted_ && pending_.empty() && inFlight_.empty() && Flush()) {
            closing_ = true;
            sender_.connection().close();
        }
    }

    void Send(const QueuedMessage &q) {
        const CfxMessage &m = q.message;
        proton::message msg;
        msg.body(proton::binary(std::string(m.json.constData(), std::size_t(m.json.size()))));
        msg.durable(true);
        msg.id(proton::message_id(Std(m.uniqueId)));
        msg.content_type("application/json; charset=\"utf-8\"");
        msg.subject(Std(m.source + "." + m.messageName));
        msg.reply_to(Std(m.source));
        msg.creation_time(proton::timestamp(m.timeStamp.toMSecsSinceEpoch()));
        const QString topic = m.messageName.left(m.messageName.lastIndexOf('.'));
        msg.properties().put("cfx-topic", Std(topic));
        msg.properties().put("cfx-message", Std(m.messageName));
        msg.properties().put("cfx-handle", Std(m.source));
        msg.properties().put("cfx-target", proton::scalar());
        // The queue's number as the delivery tag: each settlement names its
        // message (Proton's own tags repeat within a link).
        const std::string tag = std::to_string(q.seq);
        sender_.send(msg, proton::binary(tag));
        inFlight_[tag] = q.seq;
    }

    // A broker that says nothing for the silence bound is given up on.
    void Watch() {
        container_->schedule(proton::duration(200), [this] {
            if (stopped_) return;
            if (heard_.elapsed() > kServerSilenceMs) {
                // Everything went: a close the broker does not answer fails nothing.
                if (closing_) return Stop();
                Fail(QString("%1: no answer from the broker for %2 s")
                         .arg(where_)
                         .arg(kServerSilenceMs / 1000));
                return;
            }
            Watch();
        });
    }

    void Fail(const QString &why) {
        if (error_.isEmpty()) error_ = why.isEmpty() ? where_ + ": failed" : why;
        Stop();
    }

    void Stop() {
        if (stopped_) return;
        stopped_ = true;
        // What the broker accepted before a failure is marked all the same.
        Flush();
        container_->stop();
    }

    CfxAmqpTarget target_;
    CfxAmqpHooks hooks_;
    QString where_, error_;
    proton::container *container_ = nullptr;
    proton::sender sender_;
    std::deque<QueuedMessage> pending_;
    std::map<std::string, qint64> inFlight_;  // by delivery tag
    std::vector<qint64> done_;                // accepted, not yet reported
    QElapsedTimer heard_;
    int sent_ = 0;
    qint64 released_ = -1;  // the first message released, if one was
    bool exhausted_ = false, closing_ = false, stopped_ = false;
};

}  // namespace

bool SendAmqp(const CfxAmqpTarget &target, const CfxAmqpHooks &hooks, int *sent, QString *error) {
    Sender handler(target, hooks);
    try {
        proton::container container(handler);
        container.run();
    } catch (const std::exception &e) {
        if (handler.Ok())
            *error = QString("AMQP: %1").arg(e.what());
        else
            *error = handler.Error();
        *sent = handler.Sent();
        return false;
    }
    *sent = handler.Sent();
    if (!handler.Ok()) *error = handler.Error();
    return handler.Ok();
}

}  // namespace results
