// SPDX-License-Identifier: GPL-3.0-or-later
#include "chainEditor.h"

#include "lumoApp.h"
#include "uLanguage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QSpinBox>
#include <QTableWidget>
#include <QVBoxLayout>

namespace lumo {

namespace {
// Edits a chain in a table whose rows are its only store: a pattern box and a repeats box stand in
// each row, and Chain reads them back in row order. The constructor fills the rows from the bank
// through AddEntry, and the caller takes the result from HasChain and Chain. The bank itself is
// never changed here. Moving an entry rebuilds the rows, and UpdateButtons follows each change of
// the selection or the number of rows.
QString T(const char *Text) { return TranslateText(QString::fromUtf8(Text)); }
}  // namespace

TChainEditor::TChainEditor(QWidget *Parent, const TRhythmBank &Bank) : QDialog(Parent)
{
    setObjectName(QStringLiteral("ChainEditor"));
    setWindowTitle(T("Chain"));
    // One name for each pattern in the bank's order, so an index in the box is the pattern's
    // index. The third pattern shows as "3", or as "3: Fill" when it is named Fill.
    for (size_t i = 0; i < Bank.Patterns.size(); ++i) {
        const std::string &name = Bank.Patterns[i].Name;
        FPatternNames << (name.empty() ? QString::number(i + 1) : QStringLiteral("%1: %2").arg(i + 1).arg(ToQ(name)));
    }
    auto *column = new QVBoxLayout(this);
    FTable = new QTableWidget(0, 2, this);
    FTable->setObjectName(QStringLiteral("ChainEntries"));
    FTable->setHorizontalHeaderLabels({T("Pattern"), T("Repeats")});
    FTable->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    FTable->setSelectionBehavior(QAbstractItemView::SelectRows);
    FTable->setSelectionMode(QAbstractItemView::SingleSelection);
    column->addWidget(FTable, 1);
    auto *buttons = new QHBoxLayout;
    FAdd = new QPushButton(T("Add"), this);
    FRemove = new QPushButton(T("Remove"), this);
    FUp = new QPushButton(T("Up"), this);
    FDown = new QPushButton(T("Down"), this);
    for (QPushButton *b : {FAdd, FRemove, FUp, FDown}) buttons->addWidget(b);
    buttons->addStretch(1);
    column->addLayout(buttons);
    FLoop = new QCheckBox(T("Start again after the last entry"), this);
    FLoop->setObjectName(QStringLiteral("ChainLoop"));
    // A bank without a chain starts with the loop ticked.
    FLoop->setChecked(!Bank.HasChain || Bank.Chain.Loop);
    column->addWidget(FLoop);
    auto *box = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel, this);
    box->button(QDialogButtonBox::Ok)->setText(T("OK"));
    box->button(QDialogButtonBox::Cancel)->setText(T("Cancel"));
    connect(box, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
    column->addWidget(box);

    connect(FAdd, &QPushButton::clicked, this, [this] {
        // After the selected entry, with its pattern: chains repeat patterns more often than not.
        const int at = FTable->currentRow();
        int pattern = 0;
        if (at >= 0) pattern = qobject_cast<QComboBox *>(FTable->cellWidget(at, 0))->currentIndex();
        AddEntry(pattern, 1);
        // AddEntry appends, so the new row is moved to just below the selected one: with four rows
        // and row 1 selected, row 4 goes to 2. Nothing moves if the last row was selected. In a
        // full table AddEntry adds nothing and this would move an old row; the disabled Add button
        // prevents that.
        if (at >= 0 && at + 1 < FTable->rowCount() - 1) MoveEntry(FTable->rowCount() - 1, at + 1);
    });
    connect(FRemove, &QPushButton::clicked, this, [this] {
        const int at = FTable->currentRow();
        if (at >= 0) FTable->removeRow(at);
        // Called outright, because the current row can keep its number while the count of rows
        // changes.
        UpdateButtons();
    });
    connect(FUp, &QPushButton::clicked, this, [this] {
        const int at = FTable->currentRow();
        if (at > 0) MoveEntry(at, at - 1);
    });
    connect(FDown, &QPushButton::clicked, this, [this] {
        const int at = FTable->currentRow();
        if (at >= 0 && at + 1 < FTable->rowCount()) MoveEntry(at, at + 1);
    });
    connect(FTable, &QTableWidget::currentCellChanged, this, [this] { UpdateButtons(); });
    if (Bank.HasChain)
        for (const TChainEntry &e : Bank.Chain.Entries) AddEntry(e.Pattern, e.Repeats);
    // Each AddEntry left its own row current; the dialog opens on the first.
    if (FTable->rowCount() > 0) FTable->setCurrentCell(0, 0);
    UpdateButtons();
    resize(360, 320);
}

void TChainEditor::AddEntry(int Pattern, int Repeats)
{
    if (FTable->rowCount() >= kMaxChainEntries) return;
    const int row = FTable->rowCount();
    FTable->insertRow(row);
    auto *pattern = new QComboBox(FTable);
    pattern->addItems(FPatternNames);
    // A pattern outside the bank is brought to the nearest one: index 9 with four patterns becomes
    // 3.
    pattern->setCurrentIndex(std::clamp(Pattern, 0, static_cast<int>(FPatternNames.size()) - 1));
    FTable->setCellWidget(row, 0, pattern);
    auto *repeats = new QSpinBox(FTable);
    repeats->setRange(1, kMaxChainRepeats);
    repeats->setValue(std::clamp(Repeats, 1, kMaxChainRepeats));
    FTable->setCellWidget(row, 1, repeats);
    FTable->setCurrentCell(row, 0);
    UpdateButtons();
}

// Reads the whole chain, reorders it and builds the rows again, as the boxes are cell widgets. To
// is the entry's final row: with A B C D, moving 3 to 1 gives A D B C, and 0 to 2 gives B C A D.
void TChainEditor::MoveEntry(int From, int To)
{
    const int n = FTable->rowCount();
    if (From < 0 || From >= n || To < 0 || To >= n || From == To) return;
    const TRhythmChain c = Chain();
    std::vector<TChainEntry> e = c.Entries;
    const TChainEntry moved = e[static_cast<size_t>(From)];
    e.erase(e.begin() + From);
    e.insert(e.begin() + To, moved);
    // Removes the boxes too, so their values must have been read by now.
    FTable->setRowCount(0);
    for (const TChainEntry &x : e) AddEntry(x.Pattern, x.Repeats);
    FTable->setCurrentCell(To, 0);
    UpdateButtons();
}

// An empty table stands for no chain at all.
bool TChainEditor::HasChain() const { return FTable->rowCount() > 0; }

// Relies on AddEntry having put both boxes in each row; the casts are not tested.
TRhythmChain TChainEditor::Chain() const
{
    TRhythmChain c;
    c.Loop = FLoop->isChecked();
    for (int r = 0; r < FTable->rowCount(); ++r) {
        const auto *p = qobject_cast<QComboBox *>(FTable->cellWidget(r, 0));
        const auto *n = qobject_cast<QSpinBox *>(FTable->cellWidget(r, 1));
        c.Entries.push_back({p->currentIndex(), n->value()});
    }
    return c;
}

// A current row of -1 means none is selected, and leaves only Add to be enabled, if there is room.
void TChainEditor::UpdateButtons()
{
    const int at = FTable->currentRow(), n = FTable->rowCount();
    FAdd->setEnabled(n < kMaxChainEntries);
    FRemove->setEnabled(at >= 0);
    FUp->setEnabled(at > 0);
    FDown->setEnabled(at >= 0 && at + 1 < n);
}

}  // namespace lumo
