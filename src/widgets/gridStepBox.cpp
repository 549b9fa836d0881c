// SPDX-License-Identifier: GPL-3.0-or-later
#include "gridStepBox.h"

#include "lumoApp.h"
#include "lumoPianoRhythm.h"
#include "lumoStrings.h"

#include <QHelpEvent>
#include <QPainter>
#include <QStringList>
#include <QToolTip>

namespace lumo {

namespace {
QString Text(uint32_t Id) { return ToQ(LoadResourceString(Id)); }
}  // namespace

// The box copies no step values: painting and the tooltip read the model anew through Source(), so
// after an edit the box needs a repaint but no update of its own.
TStepBox::TStepBox(TLumoPianoRhythm *Grid, QWidget *Parent, int Row, int Step)
    : QCheckBox(Parent), FGrid(Grid), FRow(Row), FStep(Step)
{
    // With this policy Qt emits customContextMenuRequested for a right click instead of calling
    // the box's own handler, so the menu is up to whoever connects to that signal.
    setContextMenuPolicy(Qt::CustomContextMenu);
    // Qt sends HoverEnter and HoverLeave just to widgets with this attribute, and event() needs
    // both to tell the grid which box is under the mouse.
    setAttribute(Qt::WA_Hover);
}

const TRhythmRow &TStepBox::Source() const
{
    // A box outlives its row only until the grid lays out the new rows.
    static const TRhythmRow kNone;
    // The result refers into the model's rows, so use it at once and don't keep it across an edit
    // that may rearrange them. With 4 rows, a box left at row index 4 reads the empty kNone
    // instead of running past the end.
    const TRhythmData &d = FGrid->Model().Data();
    return FRow < static_cast<int>(d.Rows.size()) ? d.Rows[FRow] : kNone;
}

uint8_t TStepBox::Velocity() const { return Source().Velocity[FStep]; }

uint8_t TStepBox::Level() const
{
    // Velocity 0 means unmarked and is no level to play at, so such a step answers with the normal
    // velocity.
    const uint8_t v = Velocity();
    return v > 0 ? v : kNoteOnVelocity;
}

uint8_t TStepBox::Probability() const { return Source().Probability[FStep]; }

TStepCondition TStepBox::Condition() const { return Source().Condition[FStep]; }

uint8_t TStepBox::Ratchet() const { return Source().Ratchet[FStep]; }

bool TStepBox::Muted() const { return Source().Mute; }

QString TStepBox::Description() const
{
    // Builds the text from one line for the velocity plus a line for each setting that differs
    // from the plain case, so an ordinary step has a single line.
    const TRhythmRow &row = Source();
    const uint8_t velocity = row.Velocity[FStep], probability = row.Probability[FStep], ratchet = row.Ratchet[FStep];
    const TStepCondition &condition = row.Condition[FStep];
    QStringList lines;
    // Steps count from 0 in the code and from 1 in the text: FStep 4 is shown as 5.
    lines << (velocity > 0 ? Text(SStepVelocity).arg(FStep + 1).arg(velocity) : Text(SStepOff).arg(FStep + 1));
    if (probability != kDefaultProbability) lines << Text(SStepProbability).arg(probability);
    switch (condition.Kind) {
    case TConditionKind::Always: break;
    case TConditionKind::Ratio: lines << Text(SStepRatio).arg(condition.A).arg(condition.B); break;
    case TConditionKind::First: lines << Text(SStepFirst); break;
    case TConditionKind::NotFirst: lines << Text(SStepNotFirst); break;
    case TConditionKind::Fill: lines << Text(SStepFill); break;
    case TConditionKind::NotFill: lines << Text(SStepNotFill); break;
    }
    if (ratchet > 1) lines << Text(SStepRatchet).arg(ratchet);
    if (row.Mute) lines << Text(SRowMuted);
    return lines.join(QLatin1Char('\n'));
}

bool TStepBox::event(QEvent *E)
{
    switch (E->type()) {
    case QEvent::ToolTip:
        // The text is made when the tooltip is asked for, so it matches the model at that moment.
        // Returning true ends the event here, before the base class can handle the tooltip.
        QToolTip::showText(static_cast<QHelpEvent *>(E)->globalPos(), Description(), this);
        return true;
    case QEvent::HoverEnter:
        // The grid falls back on this box for its step keys when no menu is open and no box has
        // the focus. The event still goes on to QCheckBox below.
        FGrid->StepEntered(this, true);
        break;
    case QEvent::HoverLeave:
        FGrid->StepEntered(this, false);
        break;
    default:
        break;
    }
    return QCheckBox::event(E);
}

void TStepBox::paintEvent(QPaintEvent *)
{
    // The box fills from the bottom with the velocity; a fainter fill plays only sometimes; a
    // ratchet divides the fill into its notes; a corner mark tells that a condition applies.
    const TRhythmRow &row = Source();
    // The base class paints nothing here, so the order of drawing decides what shows: fill,
    // condition mark, veil, then the frame, which stays at full strength even on a veiled step.
    const uint8_t velocity = row.Velocity[FStep], probability = row.Probability[FStep], ratchet = row.Ratchet[FStep];
    const TStepCondition &condition = row.Condition[FStep];
    const bool marked = velocity > 0;
    QPainter p(this);
    const QPalette &pal = palette();
    const QRect box(0, 0, kSize - 1, kSize - 1);
    p.fillRect(box, pal.color(QPalette::Base));
    // Covers pixels 2 to 14 both ways, 13 by 13, which leaves room for the frame and for the
    // second frame drawn inside it with the focus.
    const QRect inner = box.adjusted(2, 2, -1, -1);
    const QColor theme = pal.color(QPalette::Highlight);
    if (marked) {
        QColor fill = row.Mute ? pal.color(QPalette::Mid) : theme;
        // Probability 100 gives alpha 255, 50 gives 162 and 0 gives 70, so a marked step that
        // never plays can still be seen.
        fill.setAlpha(70 + 185 * probability / 100);
        // Rounds to the nearest pixel of 13: velocity 127 gives 13 and 64 gives 7. Velocity 1
        // would give 0 and is raised to 2, so that it doesn't look unmarked.
        const int h = std::max(2, (inner.height() * velocity + 63) / 127);
        const QRect bar(inner.left(), inner.bottom() - h + 1, inner.width(), h);
        p.fillRect(bar, fill);
        p.setPen(QPen(pal.color(QPalette::Base), 1));
        for (int i = 1; i < ratchet; ++i) {
            // Cuts the bar with one line fewer than the ratchet has notes: ratchet 3 puts them at
            // x 6 and 10.
            const int x = inner.left() + inner.width() * i / ratchet;
            p.drawLine(x, bar.top(), x, bar.bottom());
        }
    }
    if (condition.Kind != TConditionKind::Always) {
        // Blue stands for a ratio, green for the two kinds about the first time, orange for the
        // two about Fill.
        QColor mark = condition.Kind == TConditionKind::Ratio ? QColor(0, 90, 200)
                      : condition.Kind == TConditionKind::First || condition.Kind == TConditionKind::NotFirst ? QColor(0, 140, 60)
                                                                                                              : QColor(230, 120, 0);
        // An unmarked step keeps its condition, shown faintly because it plays nothing.
        if (!marked) mark.setAlpha(110);
        const QPoint corner[3] = {box.topLeft(), box.topLeft() + QPoint(7, 0), box.topLeft() + QPoint(0, 7)};
        p.setPen(QPen(mark, 1));
        // A hollow triangle is the opposite of the filled one of the same colour.
        const bool negated = condition.Kind == TConditionKind::NotFirst || condition.Kind == TConditionKind::NotFill;
        p.setBrush(negated ? QBrush(Qt::NoBrush) : QBrush(mark));
        p.drawPolygon(corner, 3);
    }
    // Past the row's own length a step is kept but does not play: veiled, the first one marked.
    const TRhythmData &d = FGrid->Model().Data();
    const int length = RowLength(d, FRow);
    // In a row of length 12 the steps with FStep 12 and up are veiled, and FStep 12 also gets the
    // line at its left edge where the row ends.
    if (FStep >= length) {
        QColor veil = pal.color(QPalette::Window);
        veil.setAlpha(160);
        p.fillRect(box, veil);
        if (FStep == length) p.fillRect(QRect(0, 0, 2, kSize), pal.color(QPalette::Text));
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(hasFocus() ? theme : pal.color(QPalette::Dark), 1));
    p.drawRect(box);
    if (hasFocus()) p.drawRect(box.adjusted(1, 1, -1, -1));
}

}  // namespace lumo
