// SPDX-License-Identifier: GPL-3.0-or-later
// The strip of pattern buttons above the grid: one per pattern of the bank (its name, or its
// number), a + that adds one, the Chain switch and the chain's place while it plays. The shown
// pattern's button is down; while playing, the playing one is lit and a queued one blinks. Each
// button's menu copies, clears, renames and deletes. The strip only shows and asks: the window
// wires its requests to the grid (edits) and to the player (choosing, the chain).
#pragma once

#include "rhythmCore.h"

#include <QWidget>

#include <functional>
#include <vector>

class QHBoxLayout;
class QLabel;
class QMenu;
class QTimer;
class QToolButton;

namespace lumo {

class TPatternStrip : public QWidget {
public:
    explicit TPatternStrip(QWidget *Parent);

    // What the bank holds: the buttons follow it.
    void ShowBank(const TRhythmBank &Bank);
    // What plays: Playing/Queued -1 for none; Entry -1 outside chain mode (Repeat from 1).
    void ShowPlaying(int Playing, int Queued, bool Chain, int Entry, int Repeat);

    std::function<void(int Pattern)> OnChoose;
    std::function<void()> OnAdd;
    std::function<void(int From, int To)> OnCopy;  ///< To = the number of patterns: a new one
    std::function<void(int Pattern)> OnClear, OnRename, OnDelete;
    std::function<void(bool On)> OnChain;
    std::function<void()> OnEditChain;

    // For the window's keys and tests.
    int ButtonCount() const { return static_cast<int>(FButtons.size()); }
    QToolButton *Button(int Pattern) const { return FButtons[static_cast<size_t>(Pattern)]; }
    QToolButton *AddButton() const { return FAdd; }
    QToolButton *ChainButton() const { return FChain; }
    QLabel *ChainPlace() const { return FPlace; }
    // The menu of a pattern's button, built for it; the caller owns it.
    QMenu *PatternMenu(int Pattern);
    bool Blinking() const;

private:
    void Paint();
    QHBoxLayout *FRow;
    std::vector<QToolButton *> FButtons;
    QToolButton *FAdd, *FChain, *FEditChain;
    QLabel *FPlace;
    QTimer *FBlink;
    bool FBlinkOn = false;
    int FCurrent = 0, FCount = 1, FPlaying = -1, FQueued = -1, FEntries = 0;
    std::vector<TChainEntry> FChainEntries;
    bool FChainLoop = true;
};

}  // namespace lumo
