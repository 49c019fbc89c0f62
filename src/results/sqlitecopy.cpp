#include "sqlitecopy.h"

#include <dlfcn.h>
#include <sqlite3.h>

#include <QSqlDriver>
#include <QVariant>
#include <charconv>
#include <cstring>
#include <type_traits>

namespace results {

namespace {

struct Sqlite {
    int (*prepare)(sqlite3 *, const char *, int, sqlite3_stmt **, const char **) = nullptr;
    int (*bindText)(sqlite3_stmt *, int, const char *, int, void (*)(void *)) = nullptr;
    int (*bindDouble)(sqlite3_stmt *, int, double) = nullptr;
    int (*bindInt64)(sqlite3_stmt *, int, sqlite3_int64) = nullptr;
    int (*bindNull)(sqlite3_stmt *, int) = nullptr;
    int (*bindBlob)(sqlite3_stmt *, int, const void *, int, void (*)(void *)) = nullptr;
    const void *(*columnBlob)(sqlite3_stmt *, int) = nullptr;
    int (*reset)(sqlite3_stmt *) = nullptr;
    int (*step)(sqlite3_stmt *) = nullptr;
    int (*columnCount)(sqlite3_stmt *) = nullptr;
    int (*columnType)(sqlite3_stmt *, int) = nullptr;
    const unsigned char *(*columnText)(sqlite3_stmt *, int) = nullptr;
    double (*columnDouble)(sqlite3_stmt *, int) = nullptr;
    int (*columnBytes)(sqlite3_stmt *, int) = nullptr;
    int (*finalize)(sqlite3_stmt *) = nullptr;
    const char *(*errmsg)(sqlite3 *) = nullptr;
    bool found = false;

    static const Sqlite &Get() {
        static const Sqlite s;
        return s;
    }

  private:
    Sqlite() {
        void *lib = ::dlopen("libsqlite3.so.0", RTLD_LAZY | RTLD_NOLOAD);
        if (!lib) return;
        auto find = [lib](auto &fn, const char *name) {
            fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
            return fn != nullptr;
        };
        found = find(prepare, "sqlite3_prepare_v2") && find(bindText, "sqlite3_bind_text") &&
                find(step, "sqlite3_step") && find(columnCount, "sqlite3_column_count") &&
                find(columnType, "sqlite3_column_type") &&
                find(columnText, "sqlite3_column_text") &&
                find(columnDouble, "sqlite3_column_double") &&
                find(columnBytes, "sqlite3_column_bytes") && find(finalize, "sqlite3_finalize") &&
                find(errmsg, "sqlite3_errmsg") && find(bindDouble, "sqlite3_bind_double") &&
                find(bindInt64, "sqlite3_bind_int64") && find(bindNull, "sqlite3_bind_null") &&
                find(reset, "sqlite3_reset") && find(bindBlob, "sqlite3_bind_blob") &&
                find(columnBlob, "sqlite3_column_blob");
    }
};

sqlite3 *Handle(const QSqlDriver *driver) {
    if (!driver || driver->dbmsType() != QSqlDriver::SQLite || !driver->isOpen()) return nullptr;
    const QVariant handle = driver->handle();
    if (!handle.isValid() || std::strcmp(handle.typeName(), "sqlite3*") != 0) return nullptr;
    return *static_cast<sqlite3 *const *>(handle.constData());
}

// Plain bytes go in whole; only backslash, tab, newline and carriage
// return are escaped.
void AppendEscaped(QByteArray *out, const char *data, int size) {
    int plain = 0;
    for (int i = 0; i < size; ++i) {
        const char c = data[i];
        if (c != '\\' && c != '\t' && c != '\n' && c != '\r') continue;
        out->append(data + plain, i - plain);
        out->append('\\');
        out->append(c == '\\' ? '\\' : c == '\t' ? 't' : c == '\n' ? 'n' : 'r');
        plain = i + 1;
    }
    out->append(data + plain, size - plain);
}

}  // namespace

bool SqliteRowsAvailable(const QSqlDriver *driver) {
    return Sqlite::Get().found && Handle(driver);
}

bool SqliteRowsAsCopy(const QSqlDriver *driver, const QString &sql, const QStringList &values,
                      const std::function<bool(const QByteArray &)> &sink, QString *error) {
    error->clear();
    const Sqlite &lite = Sqlite::Get();
    sqlite3 *db = Handle(driver);
    if (!lite.found || !db) {
        *error = "the database is not open";
        return false;
    }
    sqlite3_stmt *stmt = nullptr;
    const QByteArray text = sql.toUtf8();
    if (lite.prepare(db, text.constData(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
        *error = QString::fromUtf8(lite.errmsg(db));
        return false;
    }
    std::vector<QByteArray> bound;
    bound.reserve(values.size());
    for (const QString &v : values) bound.push_back(v.toUtf8());
    for (std::size_t i = 0; i < bound.size(); ++i)
        lite.bindText(stmt, int(i + 1), bound[i].constData(), int(bound[i].size()), SQLITE_STATIC);
    const int columns = lite.columnCount(stmt);
    // Handed on in pieces big enough that the server's reading and ours
    // overlap without a call per row.
    constexpr qsizetype kPiece = 256 * 1024;
    QByteArray out;
    out.reserve(kPiece + 64 * 1024);
    int rc = SQLITE_ROW;
    bool stopped = false;
    while ((rc = lite.step(stmt)) == SQLITE_ROW) {
        for (int c = 0; c < columns; ++c) {
            if (c > 0) out.append('\t');
            const int type = lite.columnType(stmt, c);
            if (type == SQLITE_NULL) {
                out.append("\\N", 2);
                continue;
            }
            if (type == SQLITE_FLOAT) {
                // SQLite's own text of a number keeps 15 digits; the
                // shortest text that reads back as the same number may
                // need 17.
                char digits[32];
                const auto end =
                    std::to_chars(digits, digits + sizeof digits, lite.columnDouble(stmt, c));
                out.append(digits, end.ptr - digits);
                continue;
            }
            const char *value = reinterpret_cast<const char *>(lite.columnText(stmt, c));
            const int size = lite.columnBytes(stmt, c);
            if (type == SQLITE_INTEGER)
                out.append(value, size);
            else
                AppendEscaped(&out, value, size);
        }
        out.append('\n');
        if (out.size() >= kPiece) {
            if (!sink(out)) {
                stopped = true;
                break;
            }
            out.resize(0);
        }
    }
    if (!stopped && rc != SQLITE_DONE) *error = QString::fromUtf8(lite.errmsg(db));
    lite.finalize(stmt);
    if (stopped || !error->isEmpty()) return false;
    return out.isEmpty() || sink(out);
}

SqliteStatement::SqliteStatement(const QSqlDriver *driver, const QString &sql) {
    const Sqlite &lite = Sqlite::Get();
    sqlite3 *db = Handle(driver);
    db_ = db;
    if (!lite.found || !db) {
        error_ = "the database is not open";
        return;
    }
    const QByteArray text = sql.toUtf8();
    sqlite3_stmt *stmt = nullptr;
    if (lite.prepare(db, text.constData(), int(text.size()), &stmt, nullptr) != SQLITE_OK) {
        error_ = QString::fromUtf8(lite.errmsg(db));
        return;
    }
    stmt_ = stmt;
}

SqliteStatement::~SqliteStatement() {
    if (stmt_) Sqlite::Get().finalize(static_cast<sqlite3_stmt *>(stmt_));
}

void SqliteStatement::Bind(int column, const std::string &text) {
    Sqlite::Get().bindText(static_cast<sqlite3_stmt *>(stmt_), column, text.data(),
                           int(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::Bind(int column, const QByteArray &text) {
    Sqlite::Get().bindText(static_cast<sqlite3_stmt *>(stmt_), column, text.constData(),
                           int(text.size()), SQLITE_TRANSIENT);
}

void SqliteStatement::Bind(int column, std::optional<double> value) {
    if (value)
        Sqlite::Get().bindDouble(static_cast<sqlite3_stmt *>(stmt_), column, *value);
    else
        Sqlite::Get().bindNull(static_cast<sqlite3_stmt *>(stmt_), column);
}

void SqliteStatement::Bind(int column, qint64 value) {
    Sqlite::Get().bindInt64(static_cast<sqlite3_stmt *>(stmt_), column, value);
}

void SqliteStatement::BindBlob(int column, const std::string &bytes) {
    Sqlite::Get().bindBlob(static_cast<sqlite3_stmt *>(stmt_), column, bytes.data(),
                           int(bytes.size()), SQLITE_TRANSIENT);
}

bool SqliteStatement::Fetch(std::string *value, bool *found) {
    const Sqlite &lite = Sqlite::Get();
    auto *stmt = static_cast<sqlite3_stmt *>(stmt_);
    const int rc = lite.step(stmt);
    *found = rc == SQLITE_ROW;
    if (*found) {
        const void *bytes = lite.columnBlob(stmt, 0);
        if (bytes)
            value->assign(static_cast<const char *>(bytes), std::size_t(lite.columnBytes(stmt, 0)));
        else
            value->clear();
    } else {
        value->clear();
    }
    lite.reset(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    error_ = QString::fromUtf8(lite.errmsg(static_cast<sqlite3 *>(db_)));
    return false;
}

bool SqliteStatement::Run() {
    const Sqlite &lite = Sqlite::Get();
    auto *stmt = static_cast<sqlite3_stmt *>(stmt_);
    const int rc = lite.step(stmt);
    lite.reset(stmt);
    if (rc == SQLITE_DONE || rc == SQLITE_ROW) return true;
    error_ = QString::fromUtf8(lite.errmsg(static_cast<sqlite3 *>(db_)));
    return false;
}

}  // namespace results
