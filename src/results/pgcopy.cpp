#include "pgcopy.h"

#include <dlfcn.h>

#include <QSqlDriver>
#include <algorithm>
#include <cstring>
#include <type_traits>

namespace results {

namespace {

// The few libpq calls used here, with libpq's own values of its enums
// (ExecStatusType, the PG_DIAG_ field codes), which are part of its ABI.
struct Libpq {
    using Conn = void;
    using Result = void;
    int (*socket)(const Conn *) = nullptr;
    Result *(*exec)(Conn *, const char *) = nullptr;
    int (*putCopyData)(Conn *, const char *, int) = nullptr;
    int (*putCopyEnd)(Conn *, const char *) = nullptr;
    Result *(*getResult)(Conn *) = nullptr;
    int (*resultStatus)(const Result *) = nullptr;
    char *(*resultErrorField)(const Result *, int) = nullptr;
    char *(*errorMessage)(const Conn *) = nullptr;
    void (*clear)(Result *) = nullptr;

    static constexpr int kCommandOk = 1;  // PGRES_COMMAND_OK
    static constexpr int kCopyIn = 4;     // PGRES_COPY_IN
    static constexpr int kSqlState = 'C';       // PG_DIAG_SQLSTATE
    static constexpr int kMessage = 'M';        // PG_DIAG_MESSAGE_PRIMARY

    bool copies = false;  // every COPY call was found

    static const Libpq &Get() {
        static const Libpq pq;
        return pq;
    }

  private:
    Libpq() {
        void *lib = ::dlopen("libpq.so.5", RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) return;
        auto find = [lib](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        find(socket, "PQsocket");
        copies = find(exec, "PQexec") && find(putCopyData, "PQputCopyData") &&
                 find(putCopyEnd, "PQputCopyEnd") && find(getResult, "PQgetResult") &&
                 find(resultStatus, "PQresultStatus") &&
                 find(resultErrorField, "PQresultErrorField") &&
                 find(errorMessage, "PQerrorMessage") && find(clear, "PQclear");
    }
};

// The driver's PGconn*, which Qt names by its struct; null for another
// driver or a closed connection.
void *Connection(const QSqlDriver *driver) {
    if (!driver || driver->dbmsType() != QSqlDriver::PostgreSQL || !driver->isOpen())
        return nullptr;
    const QVariant handle = driver->handle();
    if (!handle.isValid() || (std::strcmp(handle.typeName(), "pg_conn*") != 0 &&
                              std::strcmp(handle.typeName(), "PGconn*") != 0))
        return nullptr;
    return *static_cast<void *const *>(handle.constData());
}

QString Text(const char *text) { return QString::fromUtf8(text ? text : ""); }

// Runs of plain bytes go in whole; only the four special ones are escaped.
void AppendEscaped(QByteArray *out, const QByteArray &text) {
    const char *data = text.constData();
    qsizetype plain = 0;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const char c = data[i];
        const char *escape = c == '\\'   ? "\\\\"
                             : c == '\t' ? "\\t"
                             : c == '\n' ? "\\n"
                             : c == '\r' ? "\\r"
                                         : nullptr;
        if (!escape) continue;
        out->append(data + plain, i - plain);
        out->append(escape);
        plain = i + 1;
    }
    out->append(data + plain, text.size() - plain);
}

}  // namespace

int PgSocket(const QSqlDriver *driver) {
    const Libpq &pq = Libpq::Get();
    void *conn = Connection(driver);
    return conn && pq.socket ? pq.socket(conn) : -1;
}

bool PgCopyAvailable(const QSqlDriver *driver) {
    return Libpq::Get().copies && Connection(driver);
}

void AppendCopyRow(QByteArray *out, const QVariantList &row) {
    bool first = true;
    for (const QVariant &v : row) {
        if (!first) out->append('\t');
        first = false;
        if (v.isNull()) {
            out->append("\\N");
            continue;
        }
        switch (v.typeId()) {
            case QMetaType::Bool:
                out->append(v.toBool() ? 't' : 'f');
                break;
            case QMetaType::Int:
            case QMetaType::LongLong:
            case QMetaType::UInt:
            case QMetaType::ULongLong:
                out->append(v.toByteArray());
                break;
            default:
                AppendEscaped(out, v.toString().toUtf8());
        }
    }
    out->append('\n');
}

PgCopyStream::PgCopyStream(const QSqlDriver *driver, PgCopyError *error)
    : conn_(Connection(driver)), error_(error) {
    *error_ = {};
}

// The first error result, with its SQLSTATE; every result is read until
// none is left, so that the connection is ready for the next statement
// whatever happened.
void PgCopyStream::Note(void *result) {
    if (failed_) return;
    failed_ = true;
    const Libpq &pq = Libpq::Get();
    const char *state = pq.resultErrorField(result, Libpq::kSqlState);
    const char *message = pq.resultErrorField(result, Libpq::kMessage);
    error_->state = QString::fromLatin1(state ? state : "");
    error_->text = message ? Text(message) : Text(pq.errorMessage(conn_));
}

void PgCopyStream::Drain() {
    const Libpq &pq = Libpq::Get();
    while (void *result = pq.getResult(conn_)) {
        if (pq.resultStatus(result) != Libpq::kCommandOk) Note(result);
        pq.clear(result);
    }
}

bool PgCopyStream::Begin(const QString &table, const QStringList &columns) {
    const Libpq &pq = Libpq::Get();
    if (!pq.copies || !conn_) {
        failed_ = true;
        error_->text = "the connection to the database was lost";
        return false;
    }
    const QByteArray sql = ("COPY " + table + " (" + columns.join(", ") + ") FROM STDIN").toUtf8();
    void *start = pq.exec(conn_, sql.constData());
    if (!start) {
        failed_ = true;
        error_->text = Text(pq.errorMessage(conn_));
        return false;
    }
    if (pq.resultStatus(start) != Libpq::kCopyIn) {
        Note(start);
        pq.clear(start);
        Drain();
        return false;
    }
    pq.clear(start);
    copying_ = true;
    return true;
}

bool PgCopyStream::Put(const char *data, qsizetype size) {
    if (!copying_) return false;
    const Libpq &pq = Libpq::Get();
    // In pieces libpq's int length takes, each a whole number of rows being
    // no concern of the server's.
    constexpr qsizetype kPiece = 1 << 20;
    for (qsizetype at = 0; at < size; at += kPiece) {
        const int length = int(std::min(kPiece, size - at));
        if (pq.putCopyData(conn_, data + at, length) != 1) {
            // The connection broke while sending: its message is the reason.
            failed_ = true;
            error_->text = Text(pq.errorMessage(conn_));
            pq.putCopyEnd(conn_, "the data could not be sent");
            copying_ = false;
            Drain();
            return false;
        }
    }
    return true;
}

bool PgCopyStream::End(const std::function<void()> &meanwhile) {
    if (!copying_) return false;
    copying_ = false;
    const Libpq &pq = Libpq::Get();
    if (pq.putCopyEnd(conn_, nullptr) != 1) {
        failed_ = true;
        error_->text = Text(pq.errorMessage(conn_));
        Drain();
        return false;
    }
    if (meanwhile) meanwhile();
    Drain();
    return !failed_;
}

void PgCopyStream::Abort(const char *reason) {
    if (!copying_) return;
    copying_ = false;
    failed_ = true;
    Libpq::Get().putCopyEnd(conn_, reason);
    Drain();
}

bool PgCopyIn(const QSqlDriver *driver, const QString &table, const QStringList &columns,
              const QByteArray &data, PgCopyError *error,
              const std::function<void()> &meanwhile) {
    PgCopyStream copy(driver, error);
    return copy.Begin(table, columns) && copy.Put(data.constData(), data.size()) &&
           copy.End(meanwhile);
}

}  // namespace results
