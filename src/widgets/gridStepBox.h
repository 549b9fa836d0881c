// SPDX-License-Identifier: GPL-3.0-or-later
// One step of one row of the grid: a check box that paints what the rhythm holds for its step
// (velocity, probability, condition, ratchet, the row's mute) and says it in its tooltip. It keeps
// only where it is; the values come from the grid's model.
#pragma once

#include "rhythmCore.h"

#include <QCheckBox>
#include <QString>

namespace lumo {

class TLumoPianoRhythm;

// Checked while the step is marked; the grid keeps that in step with the model. A click marks it
// at normal velocity, or unmarks it.
class TStepBox : public QCheckBox {
public:
    static constexpr int kSize = 17;  ///< px

    TStepBox(TLumoPianoRhythm *Grid, QWidget *Parent, int Row, int Step);
    int Row() const { return FRow; }
    int Step() const { return FStep; }
    // The step as the model holds it.
    uint8_t Velocity() const;  ///< 0 when unmarked
    uint8_t Level() const;     ///< what it plays at: its velocity, or normal when unmarked
    uint8_t Probability() const;
    TStepCondition Condition() const;
    uint8_t Ratchet() const;
    bool Muted() const;        ///< its row is muted
    QString Description() const;  ///< the step in words, as its tooltip says it

protected:
    bool event(QEvent *E) override;
    void paintEvent(QPaintEvent *E) override;
    bool hitButton(const QPoint &Pos) const override { return rect().contains(Pos); }

private:
    const TRhythmRow &Source() const;

    TLumoPianoRhythm *FGrid;
    int FRow, FStep;
};

}  // namespace lumo
