/*
 * Sums the header, row and frame sizes of a table and sets them as its minimum size, within limits
 * taken from the screen.
 */
#include "tablefit.h"

#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <QTableWidget>
#include <algorithm>

void FitTableToContents(QTableWidget *table, int minHeight, int screenShare) {
    const int frame = table->frameWidth() * 2;
    const int bar = table->verticalScrollBar()->sizeHint().width();
    int height = table->horizontalHeader()->sizeHint().height() + frame + 2;
    for (int i = 0; i < table->rowCount(); ++i) height += table->rowHeight(i);
    const QRect screen =
        table->screen() ? table->screen()->availableGeometry() : QRect(0, 0, 1024, 768);
    // std::clamp needs minHeight to be no more than the upper limit: with the 768 fallback and a
    // share of 2, that is 384.
    table->setMinimumSize(std::min(table->horizontalHeader()->length() + frame + bar, screen.width() - 60),
                          std::clamp(height, minHeight, screen.height() / screenShare));
}
