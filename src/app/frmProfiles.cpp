#include "frmProfiles.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QVBoxLayout>

#include "profilefile.h"

TfrmProfiles::TfrmProfiles(const QString &folder, const QString &current, QWidget *owner)
    : QDialog(owner, Qt::Window) {
    setWindowTitle("Profile");
    List = new QTableWidget(0, 4, this);
    List->setHorizontalHeaderLabels({"Part number", "Revision", "Description", "Profile"});
    List->setSelectionBehavior(QAbstractItemView::SelectRows);
    List->setSelectionMode(QAbstractItemView::SingleSelection);
    List->setEditTriggers(QAbstractItemView::NoEditTriggers);
    List->verticalHeader()->hide();
    List->horizontalHeader()->setStretchLastSection(true);
    Problems = new QLabel(this);
    Problems->setWordWrap(true);
    Problems->setTextFormat(Qt::PlainText);
    btnUse = new QPushButton("Use", this);
    btnCancel = new QPushButton("Cancel", this);
    btnUse->setDefault(true);

    std::vector<QString> errors;
    QString error;
    if (!ListProfiles(folder, &Profiles, &errors, &error)) errors.push_back(error);
    List->setRowCount(int(Profiles.size()));
    for (int row = 0; row < int(Profiles.size()); ++row) {
        const core::Profile &p = Profiles[row];
        const QString cells[] = {QString::fromStdString(p.partNumber),
                                 QString::fromStdString(p.revision),
                                 QString::fromStdString(p.description),
                                 QString::fromStdString(p.name)};
        for (int c = 0; c < 4; ++c) List->setItem(row, c, new QTableWidgetItem(cells[c]));
        if (cells[3] == current) List->selectRow(row);
    }
    List->resizeColumnsToContents();
    QStringList lines;
    for (const QString &e : errors) lines << e;
    Problems->setText(lines.join('\n'));
    Problems->setVisible(!lines.isEmpty());
    btnUse->setEnabled(!List->selectedItems().isEmpty());
    connect(List, &QTableWidget::itemSelectionChanged, this,
            [this] { btnUse->setEnabled(!List->selectedItems().isEmpty()); });
    connect(List, &QTableWidget::cellDoubleClicked, this, [this] { accept(); });
    connect(btnUse, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    buttons->addWidget(btnUse);
    buttons->addWidget(btnCancel);
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(List);
    layout->addWidget(Problems);
    layout->addLayout(buttons);
    resize(640, 320);
}

const core::Profile *TfrmProfiles::Chosen() const {
    if (result() != QDialog::Accepted) return nullptr;
    const QList<QTableWidgetItem *> selected = List->selectedItems();
    if (selected.isEmpty()) return nullptr;
    return &Profiles[std::size_t(selected.first()->row())];
}
