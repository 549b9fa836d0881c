// SPDX-License-Identifier: GPL-3.0-or-later
#include "patternStrip.h"

#include "lumoApp.h"
#include "uLanguage.h"

#include <QContextMenuEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QTimer>
#include <QToolButton>

namespace lumo {

namespace {
// Builds and updates a row of pattern buttons and passes what the user does on to callbacks. State
// comes in through ShowBank (patterns, current one, chain) and ShowPlaying (playing, queued, chain
// place), which store it in fields and end in Paint, where the pattern buttons get their down
// state and colours. Clicks and menu actions change no bank here: they call a callback if one is
// set, and the strip changes when the owner calls back in. A timer flips the blink phase and
// repaints while a pattern is queued.
QString T(const char *Text) { return TranslateText(QString::fromUtf8(Text)); }

QString PatternTitle(const TRhythmData &P, int Index)
{
    return P.Name.empty() ? QString::number(Index + 1) : ToQ(P.Name);
}
}  // namespace

TPatternStrip::TPatternStrip(QWidget *Parent) : QWidget(Parent), FRow(new QHBoxLayout(this))
{
    setObjectName(QStringLiteral("PatternStrip"));
    FRow->setContentsMargins(8, 2, 6, 2);
    FRow->setSpacing(3);
    FAdd = new QToolButton(this);
    FAdd->setObjectName(QStringLiteral("AddPattern"));
    FAdd->setText(QStringLiteral("+"));
    FAdd->setToolTip(T("Add a pattern"));
    FAdd->setAutoRaise(true);
    // The callback is looked up at the click, so the owner can set it after construction, and an
    // unset one is skipped.
    connect(FAdd, &QToolButton::clicked, this, [this] { Guarded([&] { if (OnAdd) OnAdd(); }); });
    FRow->addWidget(FAdd);
    FRow->addStretch(1);
    FPlace = new QLabel(this);
    FPlace->setObjectName(QStringLiteral("ChainPlace"));
    FRow->addWidget(FPlace);
    FChain = new QToolButton(this);
    FChain->setObjectName(QStringLiteral("ChainButton"));
    FChain->setText(T("Chain"));
    FChain->setToolTip(T("Plays the chain: each pattern for its repeats, in order"));
    FChain->setCheckable(true);
    // Connected to toggled, which setChecked also emits; ShowPlaying therefore has to block
    // signals when it moves this button.
    connect(FChain, &QToolButton::toggled, this, [this](bool on) { Guarded([&] { if (OnChain) OnChain(on); }); });
    FRow->addWidget(FChain);
    FEditChain = new QToolButton(this);
    FEditChain->setObjectName(QStringLiteral("EditChain"));
    FEditChain->setText(T("Edit Chain..."));
    connect(FEditChain, &QToolButton::clicked, this, [this] { Guarded([&] { if (OnEditChain) OnEditChain(); }); });
    FRow->addWidget(FEditChain);
    // Wakes only while a pattern waits for its bar.
    FBlink = new QTimer(this);
    FBlink->setObjectName(QStringLiteral("QueuedBlink"));
    FBlink->setInterval(250);
    // Each tick flips the phase, so a queued button is lit for 250 ms and plain for 250 ms.
    connect(FBlink, &QTimer::timeout, this, [this] {
        FBlinkOn = !FBlinkOn;
        Paint();
    });
    // Has to come last: ShowBank uses FAdd, FChain and the row made above.
    ShowBank(TRhythmBank{});
}

void TPatternStrip::ShowBank(const TRhythmBank &Bank)
{
    const int count = static_cast<int>(Bank.Patterns.size());
    // Buttons are added and removed only at the end, so the index i captured by a button's
    // handlers stays right for its whole life.
    while (static_cast<int>(FButtons.size()) < count) {
        const int i = static_cast<int>(FButtons.size());
        auto *b = new QToolButton(this);
        b->setObjectName(QStringLiteral("Pattern%1").arg(i + 1));
        b->setCheckable(true);
        b->setAutoRaise(true);
        b->setContextMenuPolicy(Qt::CustomContextMenu);
        connect(b, &QToolButton::clicked, this, [this, i] {
            Guarded([&] {
                if (OnChoose) OnChoose(i);
            });
            Paint();  // the button shows what the bank says, not its own click
        });
        connect(b, &QWidget::customContextMenuRequested, this, [this, b, i](const QPoint &at) {
            QMenu *menu = PatternMenu(i);
            // exec returns once the menu has closed, so the menu can be deleted right after it.
            menu->exec(b->mapToGlobal(at));
            delete menu;
        });
        // The row starts with the pattern buttons, so position i, the old button count, lies just
        // before the + button.
        FRow->insertWidget(i, b);
        FButtons.push_back(b);
    }
    while (static_cast<int>(FButtons.size()) > count) {
        delete FButtons.back();
        FButtons.pop_back();
    }
    for (int i = 0; i < count; ++i) {
        QToolButton *b = FButtons[static_cast<size_t>(i)];
        const TRhythmData &p = Bank.Patterns[static_cast<size_t>(i)];
        b->setText(PatternTitle(p, i));
        QString tip = T("Pattern %1").arg(i + 1);
        // The name is appended after arg has run, so a name holding "%1" is shown as it stands.
        if (!p.Name.empty()) tip += QStringLiteral(": ") + ToQ(p.Name);
        if (i < 9) tip += QStringLiteral(" (Ctrl+%1)").arg(i + 1);
        b->setToolTip(tip);
    }
    FCount = count;
    FCurrent = Bank.Current;
    FAdd->setVisible(count < kMaxPatterns);
    // Kept for ShowPlaying, which gets only an entry's index; without a chain the list is empty
    // and no place is shown.
    FChainEntries = Bank.HasChain ? Bank.Chain.Entries : std::vector<TChainEntry>{};
    FChainLoop = Bank.Chain.Loop;
    // A switch that is down stays enabled without a chain, so the user can still turn it off.
    FChain->setEnabled(Bank.HasChain || FChain->isChecked());
    Paint();
}

void TPatternStrip::ShowPlaying(int Playing, int Queued, bool Chain, int Entry, int Repeat)
{
    FPlaying = Playing;
    FQueued = Queued;
    if (FChain->isChecked() != Chain) {
        // Without the blocker, showing the player's state would call OnChain as if the user had
        // asked.
        const QSignalBlocker quiet(FChain);
        FChain->setChecked(Chain);
    }
    FChain->setEnabled(!FChainEntries.empty() || Chain);
    // Entry counts from 0 and Repeat from 1: Entry 1 of three, Repeat 2, with Repeats 4 reads
    // "Entry 2 of 3, repeat 2 of 4".
    if (Chain && Entry >= 0 && Entry < static_cast<int>(FChainEntries.size())) {
        const TChainEntry &e = FChainEntries[static_cast<size_t>(Entry)];
        FPlace->setText(T("Entry %1 of %2, repeat %3 of %4").arg(Entry + 1).arg(FChainEntries.size()).arg(Repeat).arg(e.Repeats) +
                        (FChainLoop ? QStringLiteral(" ↻") : QString()));
    } else {
        FPlace->clear();
    }
    // Starts only an idle timer: restarting it on calls closer than 250 ms apart would keep it
    // from ever firing. The phase begins lit, so the queued button shows at once.
    if (Queued >= 0 && !FBlink->isActive()) {
        FBlinkOn = true;
        FBlink->start();
    } else if (Queued < 0) {
        FBlink->stop();
    }
    Paint();
}

bool TPatternStrip::Blinking() const { return FBlink->isActive(); }

void TPatternStrip::Paint()
{
    for (int i = 0; i < static_cast<int>(FButtons.size()); ++i) {
        QToolButton *b = FButtons[static_cast<size_t>(i)];
        if (b->isChecked() != (i == FCurrent)) {
            const QSignalBlocker quiet(b);
            b->setChecked(i == FCurrent);
        }
        QString style;
        // Playing goes before queued: a pattern that is both stays green and does not blink.
        if (i == FPlaying) style = QStringLiteral("QToolButton { background: #3c9a3c; color: white; }");
        else if (i == FQueued && FBlinkOn) style = QStringLiteral("QToolButton { background: #d9a520; color: black; }");
        // Setting a style sheet makes Qt restyle the button, so an unchanged one is skipped.
        if (b->styleSheet() != style) b->setStyleSheet(style);
        b->setProperty("playing", i == FPlaying);
        // Stays true through the dark half of the blink, unlike the colour.
        b->setProperty("queued", i == FQueued);
    }
}

QMenu *TPatternStrip::PatternMenu(int Pattern)
{
    auto *menu = new QMenu(this);
    QMenu *copy = menu->addMenu(T("Copy To"));
    copy->setObjectName(QStringLiteral("CopyTo"));
    for (int i = 0; i < FCount; ++i) {
        if (i == Pattern) continue;
        QAction *a = copy->addAction(T("Pattern %1").arg(i + 1));
        connect(a, &QAction::triggered, this, [this, Pattern, i] { Guarded([&] { if (OnCopy) OnCopy(Pattern, i); }); });
    }
    if (FCount < kMaxPatterns) {
        QAction *a = copy->addAction(T("New Pattern"));
        // FCount is read when the action fires; with patterns 0 to 2 it is 3, the index one past
        // the last, which asks for a new pattern.
        connect(a, &QAction::triggered, this, [this, Pattern] { Guarded([&] { if (OnCopy) OnCopy(Pattern, FCount); }); });
    }
    QAction *clear = menu->addAction(T("Clear"));
    clear->setObjectName(QStringLiteral("ClearPattern"));
    connect(clear, &QAction::triggered, this, [this, Pattern] { Guarded([&] { if (OnClear) OnClear(Pattern); }); });
    QAction *rename = menu->addAction(T("Rename..."));
    rename->setObjectName(QStringLiteral("RenamePattern"));
    connect(rename, &QAction::triggered, this, [this, Pattern] { Guarded([&] { if (OnRename) OnRename(Pattern); }); });
    QAction *del = menu->addAction(T("Delete"));
    del->setObjectName(QStringLiteral("DeletePattern"));
    // The last remaining pattern cannot be deleted from here.
    del->setEnabled(FCount > 1);
    connect(del, &QAction::triggered, this, [this, Pattern] { Guarded([&] { if (OnDelete) OnDelete(Pattern); }); });
    return menu;
}

}  // namespace lumo
