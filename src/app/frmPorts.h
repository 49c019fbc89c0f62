// Configuration > "Ports ...": the serial devices found, and which COM name
// each one is bound to, by its USB socket, by the cable itself or by its
// path. Follows plugs and unplugs while it is open.
#pragma once

#include <QDialog>
#include <map>
#include <optional>

#include "backend.h"
#include "portbinding.h"

class CableWatch;
class QDialogButtonBox;
class QLabel;
class QTableWidget;

class TfrmPorts : public QDialog {
    Q_OBJECT
  public:
    // `bindings`: the station file's [ports] as they stand.
    TfrmPorts(CableWatch &watch, std::map<int, core::PortBinding> bindings,
              QWidget *parent = nullptr);

    enum Column { colCom, colBindTo, colNode, colDriver, colUsbId, colSerial, colProduct,
                  colSocket, colHeldBy, colCount };
    enum BindKind { bkSocket, bkCable, bkPath };  // the items of the "Bind to" box
    static const char *const BindKindTexts[3];

    QTableWidget *tblPorts = nullptr;
    QLabel *lblLinks = nullptr;
    QDialogButtonBox *Buttons = nullptr;

    // The bindings as the table says now; nullopt with the reason in *error
    // when two rows ask for the same COM name.
    std::optional<std::map<int, core::PortBinding>> Bindings(QString *error) const;
    // Row of the device at `node` (or of a binding with nothing present, by
    // its text), -1 when none.
    int RowOf(const QString &key) const;
    // Chooses COM name n (0: none) and a kind for a row, as the operator would.
    void Choose(int row, int n, BindKind kind);

    void Refresh();
    void accept() override;

    // The binding a row of `info` gets for `kind`, as the station file reads
    // it back; nullopt, with the reason in *why when given, where the device
    // cannot be bound that way (no socket, no serial number, a node that is
    // not a path).
    static std::optional<core::PortBinding> Candidate(const plat::PortInfo &info, BindKind kind,
                                                      QString *why = nullptr);

  private:
    struct Row {
        QString key;  // the node, or "binding:TEXT" for a binding with nothing present
        std::optional<plat::PortInfo> info;
        std::optional<core::PortBinding> absent;
        int com = 0;
        BindKind kind = bkPath;
    };
    void Fill();
    void ShowLinks();
    static bool KindPossible(const plat::PortInfo &info, BindKind kind) {
        return Candidate(info, kind).has_value();
    }
    CableWatch &Watch;
    std::map<int, core::PortBinding> Start;
    std::vector<Row> Rows;
};
