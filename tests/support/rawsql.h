// SQL run on a results database past the program, to set up or inspect what
// the program reads and writes.
#pragma once

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <functional>

namespace testsupport {

// Runs `statements` on a connection of `driver` that `setUp` points at the
// database; an empty list only opens it. Returns the first column of the
// last statement's rows, or one line "error: ..." for the first failure.
inline QStringList ExecRaw(const QString &driver, const std::function<void(QSqlDatabase &)> &setUp,
                           const QStringList &statements) {
    QStringList out;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, "raw");
        setUp(db);
        if (!db.open()) out = QStringList{"error: " + db.lastError().text()};
        QSqlQuery q(db);
        for (int i = 0; db.isOpen() && i < statements.size(); ++i) {
            out.clear();
            if (!q.exec(statements[i])) {
                out << "error: " + q.lastError().text();
                break;
            }
            while (q.isSelect() && q.next()) out << q.value(0).toString();
        }
    }
    QSqlDatabase::removeDatabase("raw");
    return out;
}

}  // namespace testsupport
