// "Profile ...": the list of the station's test profiles (part number,
// revision, description), from which the operator picks the one the next
// runs use. A window of its own; a profile that does not load is named
// under the list with its reason.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTableWidget>
#include <vector>

#include "profile.h"

class TfrmProfiles : public QDialog {
    Q_OBJECT
  public:
    // The profiles of `folder`; `current` (a name) is selected.
    TfrmProfiles(const QString &folder, const QString &current, QWidget *owner = nullptr);
    // The profile picked with "Use", once the window was accepted.
    const core::Profile *Chosen() const;

    QTableWidget *List = nullptr;
    QLabel *Problems = nullptr;
    QPushButton *btnUse = nullptr;
    QPushButton *btnCancel = nullptr;

  private:
    std::vector<core::Profile> Profiles;
};
