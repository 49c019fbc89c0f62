// A table in a dialog sized to what it shows.
#pragma once

class QTableWidget;

// Gives `table` a minimum size with room for its columns and rows as they
// are sized now (up to the screen's width less a margin), but at least
// `minHeight` and at most 1 / `screenShare` of the screen's height. The
// dialog around it grows to that before it is shown.
void FitTableToContents(QTableWidget *table, int minHeight, int screenShare);
