// SPDX-License-Identifier: GPL-3.0-or-later
#include "lumoPianoRhythm.h"

#include "gridUndo.h"
#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoStrings.h"
#include "uLanguage.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QMenu>
#include <QRandomGenerator>
#include <QSpinBox>
#include <QToolButton>
#include <QUndoStack>

namespace lumo {

namespace {
// Draws a rhythm model as rows of controls and turns what the user does there into undoable edits.
// A control or setter changes the model, the model calls ModelChanged back, and the Show methods
// bring the controls in line with their signals blocked. Record then compares the model's bank
// with FCommitted, the state after the last edit, and pushes the difference on the undo stack.
// Undo, redo, New and Open go through Applied, which keeps Record quiet until the whole bank is
// in.
constexpr int kRowPitch = 25;         ///< px between rows
constexpr int kStepPitch = 23;        ///< px between step boxes
constexpr int kStepLeft = 196;        ///< px: the first step box, right of mute, instrument and loudness
constexpr int kStepSize = TStepBox::kSize;
constexpr int kEdgeWidth = 2;         ///< px of a sunken window edge
const QColor kBeatColor(166, 202, 240);  ///< sky blue: first step of each beat

// The grid's rhythm before anything is loaded.
TRhythmData GridDefaults()
{
    // Gives 2 beats of 4 steps, so 8 boxes in each of the 6 rows. Rows must hold as many entries
    // as Count says, since the grid reads one for each row it lays out.
    TRhythmData d;
    d.Count = 6;
    d.Beats = 2;
    d.Steps = 4;
    d.Rows.assign(d.Count, TRhythmRow{});
    return d;
}

QString Text(uint32_t Id) { return ToQ(LoadResourceString(Id)); }

// A row's box: the map's named notes, the row's own Key where the map has no name for it, and no
// sound last, so that every named note keeps its place whatever the row holds. The names are the
// map's source texts: the language walk translates the General MIDI ones as it finds them.
void FillKeyBox(QComboBox *Box, const TNoteNameMap &Names, int Key)
{
    // Clearing and filling move the current index, and on a connected box that would write a wrong
    // key into the model.
    const QSignalBlocker quiet(Box);
    Box->clear();
    for (int n = 0; n < kNoteCount; ++n) {
        if (Names.Has(n))
            Box->addItem(QStringLiteral("%1: %2").arg(n).arg(QString::fromStdString(Names.Names[static_cast<size_t>(n)])), n);
        else if (n == Key)
            Box->addItem(QStringLiteral("%1: %2").arg(n).arg(TranslateText(QStringLiteral("Note %1")).arg(n)), n);
    }
    Box->addItem(TranslateText(QStringLiteral("No sound")), -1);
    // Adding the first item to an empty box selects it, so the selection is taken off again. A
    // caller that refills a box in use must follow with ShowKey.
    Box->setCurrentIndex(-1);
}

// Screen updates are held while controls are rebuilt, so they appear at once.
class TUpdateLock {
public:
    // The state found is put back, not simply true, so a lock taken inside another leaves updates
    // off until the outer one ends.
    explicit TUpdateLock(QWidget *w) : FWidget(w), FWas(w->updatesEnabled()) { w->setUpdatesEnabled(false); }
    ~TUpdateLock() { FWidget->setUpdatesEnabled(FWas); }

private:
    QWidget *FWidget;
    bool FWas;
};

}  // namespace

// ---- grid ----------------------------------------------------------------------------------------

TLumoPianoRhythm::TLumoPianoRhythm(QWidget *AOwner)
    : QScrollArea(AOwner), FOwner(AOwner), FContent(new QWidget), FColumnMark(new QWidget(FContent)),
      FOwnModel(std::make_unique<TRhythmModel>(GridDefaults())), FModel(FOwnModel.get()), FUndo(new QUndoStack(this))
{
    // The controls are laid out from these copies, and the Show methods later compare the model
    // with them to find what changed, so they have to match the model before anything is built.
    const TRhythmData &d = FModel->Data();
    FCount = d.Count;
    FBeats = d.Beats;
    FSteps = d.Steps;
    FSpeed = d.Speed;
    FGroove = {d.Swing, d.HumanizeTime, d.HumanizeVelocity, d.Seed};
    FListener = FModel->Listen([this](const TRhythmChange &c) { ModelChanged(c); });
    FColumnMark->setObjectName(QStringLiteral("PlayingColumn"));
    FColumnMark->setAutoFillBackground(true);
    FColumnMark->hide();
    setObjectName(QStringLiteral("LumoPianoRhythm"));
    setFrameShape(QFrame::NoFrame);
    setWidget(FContent);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    CreateRowControls();
    CreateStepBoxes();
    CreateStepActions();
    // The first edit is measured from here. Without it, that edit's undo would go back to an empty
    // bank instead of the starting rhythm.
    FCommitted = Model().Bank();
}

TLumoPianoRhythm::~TLumoPianoRhythm()
{
    // The stack is a child object, deleted only after the grid's own members are gone. Its edits
    // point at the grid, so they are dropped while it is still whole.
    FUndo->clear();
    // The listener captures this grid, and a model set from outside may live on after it.
    FModel->Unlisten(FListener);
}

void TLumoPianoRhythm::SetModel(TRhythmModel *Value)
{
    TRhythmModel *next = Value ? Value : FOwnModel.get();
    if (next == FModel) return;
    // FListener is a place among the old model's listeners, so it is given back there before
    // FModel moves on.
    FModel->Unlisten(FListener);
    FModel = next;
    FListener = FModel->Listen([this](const TRhythmChange &c) { ModelChanged(c); });
    ModelChanged({TRhythmPart::All});
    // The old edits hold banks of the other model, and undoing one would put that rhythm into this
    // one. It comes last so that an edit recorded while a callback answered ModelChanged goes too.
    ForgetEdits();
}

// ---- properties ------------------------------------------------------------------------------

void TLumoPianoRhythm::SetFileName(const QString &Value)
{
    // Stored before the call, so the callback reads the new name. The same name tells it again;
    // Applied therefore compares first.
    FFileName = Value;
    if (FOnFileChanged) FOnFileChanged(this);
}

void TLumoPianoRhythm::SetCount(int Value)
{
    // The model reports whether anything changed, and its listener has laid out the rows by the
    // time Record runs.
    if (Model().SetRowCount(Value)) Record("Rows");
}

void TLumoPianoRhythm::SetBeats(int Value)
{
    // While ShowShape tells a new bar, the window sets both values back. Going from 2 beats of 4
    // to 3 of 3, the news of 3 beats would return the old 4 steps and undo half the change.
    if (!FTellingBar && Model().SetBeats(Value)) Record("Beats");
}

void TLumoPianoRhythm::SetSteps(int Value)
{
    if (!FTellingBar && Model().SetSteps(Value)) Record("Steps");
}

void TLumoPianoRhythm::SetSpeed(int32_t Value)
{
    // A slider dragged from 120 to 126 gives six changes but one undo step, as they share a merge
    // kind and a gesture number.
    if (Model().SetTempo(Value)) Record("Tempo", kMergeSpeed);
}

void TLumoPianoRhythm::SetAutoWidth(bool Value)
{
    FAutoWidth = Value;
    // Switching it off leaves the owner at the width it was last given.
    if (Value) ApplyAutoWidth();
}

void TLumoPianoRhythm::SetChannel(int Value)
{
    if (Value == FChannel) return;
    // Held to the MIDI channels 1 to 16, so 0 becomes 1 and 20 becomes 16. The channel is not part
    // of the bank and makes no undo step.
    FChannel = static_cast<uint8_t>(std::clamp(Value, 1, 16));
}

void TLumoPianoRhythm::SetSwing(int Value)
{
    if (Model().SetSwing(Value)) Record("Swing", kMergeSwing);
}

void TLumoPianoRhythm::SetHumanizeTime(int Value)
{
    if (Model().SetHumanizeTime(Value)) Record("Humanize time", kMergeHumanizeTime);
}

void TLumoPianoRhythm::SetHumanizeVelocity(int Value)
{
    if (Model().SetHumanizeVelocity(Value)) Record("Humanize velocity", kMergeHumanizeVelocity);
}

void TLumoPianoRhythm::SetSeed(uint32_t Value)
{
    if (Model().SetSeed(Value)) Record("Seed");
}

void TLumoPianoRhythm::NewSeed()
{
    const uint32_t now = Seed();
    // Starting from the current seed makes the loop draw at least once, and again if the draw
    // happens to repeat it.
    uint32_t seed = now;
    while (seed == now) seed = QRandomGenerator::system()->generate();
    SetSeed(seed);
}

void TLumoPianoRhythm::RaiseGroove()
{
    if (FOnGrooveChange) FOnGrooveChange(this);
}

// ---- rows --------------------------------------------------------------------------------------

void TLumoPianoRhythm::CreateRowControls()
{
    TUpdateLock hold(this);
    // The three lists hold one entry per row at the row's own index, so they are emptied and
    // refilled together. New controls start unmuted, at loudness 8 and with nothing selected;
    // ShowAll then gives them the model's values through ShowRow.
    for (auto &c : ComboBoxList) delete c.second;
    for (auto &s : SpinEditList) delete s.second;
    for (QToolButton *m : MuteButtons) delete m;
    ComboBoxList.clear();
    SpinEditList.clear();
    MuteButtons.clear();
    for (int r = 0; r < FCount; ++r) {
        auto *mute = new QToolButton(FContent);
        mute->setObjectName(QStringLiteral("btnMute%1").arg(r));
        mute->setText(QStringLiteral("M"));
        mute->setToolTip(Text(SMuteHint));
        mute->setCheckable(true);
        // A click on mute leaves the keyboard focus where it was, so a focused step stays the one
        // the keys act on.
        mute->setFocusPolicy(Qt::NoFocus);
        mute->setAutoRaise(true);
        connect(mute, &QToolButton::toggled, this, [this, r](bool on) { Guarded([&] { SetRowMute(r, on); }); });
        MuteButtons.push_back(mute);

        auto *box = new QComboBox(FContent);
        box->setObjectName(QStringLiteral("cbbProgram%1").arg(r));
        FillKeyBox(box, FNoteNames, r < Model().RowCount() ? RowKey(Model().Data().Rows[static_cast<size_t>(r)]) : -1);
        box->setMaxVisibleItems(16);
        box->view()->setMinimumWidth(170);
        // Row 2 sits at y = 8 + 25 * 2 = 58.
        box->setGeometry(30, 8 + kRowPitch * r, 121, box->sizeHint().height());
        // Chosen by the program or the user, the model takes it; only the user's choice is an edit.
        connect(box, &QComboBox::currentIndexChanged, this,
                [this, box, r](int i) { Model().SetRowKey(r, i < 0 ? -1 : box->itemData(i).toInt()); });
        // Qt sends this after currentIndexChanged, so the model already holds the new key when
        // Record looks. Choosing the same entry again sends only this signal, and Record then
        // finds nothing to store.
        connect(box, &QComboBox::activated, this, [this, box](int) { DoProgramChange(box); });
        box->show();
        ComboBoxList.emplace_back(QString::number(r), box);
        // Placed only now because its height is taken from the key box.
        mute->setGeometry(8, 8 + kRowPitch * r, 20, box->sizeHint().height());
        mute->show();

        auto *edit = new QSpinBox(FContent);
        edit->setObjectName(QStringLiteral("seVolume%1").arg(r));
        edit->setRange(1, 8);
        // Set before the signal is connected, so the starting value is not written into the model.
        edit->setValue(8);
        edit->setGeometry(157, 8 + kRowPitch * r, 36, box->sizeHint().height());
        // The model takes the value first, as DoVolumeChange ends in Record, which reads the
        // model. These edits do not merge: each change is a step of its own.
        connect(edit, &QSpinBox::valueChanged, this, [this, edit, r](int v) {
            Model().SetRowLoudness(r, v);
            DoVolumeChange(edit);
        });
        edit->show();
        SpinEditList.emplace_back(QString::number(r), edit);
    }
}

void TLumoPianoRhythm::CreateStepBoxes()
{
    TUpdateLock hold(this);
    // It may point at one of the boxes deleted next.
    FHovered = nullptr;
    for (auto &c : CheckBoxList) delete c.second;
    CheckBoxList.clear();
    const int n = FBeats * FSteps;
    // StepBox finds a box at Row * FBoxStride + Step: with 8 per row, row 2 and step 3 give entry
    // 19. It is kept apart from FBeats * FSteps because ShowShape changes those before the boxes
    // follow.
    FBoxStride = n;
    for (int r = 0; r < FCount; ++r) {
        for (int j = 0; j < n; ++j) {
            auto *box = new TStepBox(this, FContent, r, j);
            box->setObjectName(QStringLiteral("cbIndex%1").arg(r * n + j));
            box->setGeometry(kStepLeft + kStepPitch * j, 10 + kRowPitch * r, kStepSize, kStepSize);
            // With 4 steps to a beat, this colours columns 0, 4, 8 and so on.
            if (j % FSteps == 0) {
                box->setAutoFillBackground(true);
                box->setBackgroundRole(QPalette::Window);
                QPalette pal = box->palette();
                pal.setColor(QPalette::Window, kBeatColor);
                pal.setColor(QPalette::Base, kBeatColor);
                box->setPalette(pal);
            }
            connect(box, &QCheckBox::toggled, this, [this, box](bool on) { DoStepClick(box, on); });
            connect(box, &QWidget::customContextMenuRequested, this,
                    [this, box](const QPoint &at) { Guarded([&] { ShowStepMenu(box, at); }); });
            box->show();
            CheckBoxList.emplace_back(QString::number(j), box);
        }
    }
    // For 6 rows of 8 steps this is 196 + 184 + 4 = 384 px wide and 8 + 150 + 4 = 162 px high.
    FContent->resize(kStepLeft + kStepPitch * n + 4, 8 + kRowPitch * FCount + 4);
    // A shorter bar may no longer have the lit column. The mark is placed again in either case,
    // since its height follows the number of rows.
    if (FPlayingColumn >= n) FPlayingColumn = -1;
    PlaceColumnMark();
    ApplyAutoWidth();
}

void TLumoPianoRhythm::ApplyAutoWidth()
{
    if (!FAutoWidth || !FOwner) return;
    // For 8 steps the owner gets 196 + 8 + 184 + 4 = 392 px, unless the minimum is larger. The
    // width is fixed, so the user cannot drag it.
    FOwner->setFixedWidth(std::max(FMinOwnerWidth, kStepLeft + 8 + kStepPitch * FBeats * FSteps + 2 * kEdgeWidth));
}

void TLumoPianoRhythm::SetMinOwnerWidth(int Value)
{
    if (Value == FMinOwnerWidth) return;
    FMinOwnerWidth = Value;
    ApplyAutoWidth();
}

void TLumoPianoRhythm::SetPlayingColumn(int Step)
{
    // A step outside the bar counts as none, so the mark cannot land beyond the boxes.
    if (Step < 0 || Step >= FBeats * FSteps) Step = -1;
    if (Step == FPlayingColumn) return;
    FPlayingColumn = Step;
    PlaceColumnMark();
}

// Called at every step while playing: only what changed is set, so that the move repaints just
// the column it leaves and the one it lights, with no palette change of the mark each time.
void TLumoPianoRhythm::PlaceColumnMark()
{
    if (FPlayingColumn < 0) {
        FColumnMark->hide();
        return;
    }
    // Mostly the theme's highlight over its window colour: clear in light and dark themes alike.
    const QPalette &theme = palette();
    const QColor hi = theme.color(QPalette::Highlight), bg = theme.color(QPalette::Window);
    // Three parts highlight to one part window colour: channel values of 200 and 40 give (600 +
    // 40) / 4 = 160.
    const QColor mark((3 * hi.red() + bg.red()) / 4, (3 * hi.green() + bg.green()) / 4, (3 * hi.blue() + bg.blue()) / 4);
    if (FColumnMark->palette().color(QPalette::Window) != mark) {
        QPalette pal = FColumnMark->palette();
        pal.setColor(QPalette::Window, mark);
        FColumnMark->setPalette(pal);
    }
    // Step 4 puts the mark at x = 196 + 92 - 3 = 285, 3 px left of its box, and one step pitch
    // wide.
    const QRect place(kStepLeft + kStepPitch * FPlayingColumn - 3, 4, kStepPitch, kRowPitch * FCount + 4);
    if (FColumnMark->geometry() != place) FColumnMark->setGeometry(place);
    // lower() moves a widget to the front of its parent's child list, so a mark found there is
    // already at the back and needs no restacking.
    if (FContent->children().value(0) != FColumnMark) FColumnMark->lower();  // behind the step boxes
    // isHidden asks about the mark itself; isVisible would also be false while the window is not
    // shown.
    if (FColumnMark->isHidden()) FColumnMark->show();
}

void TLumoPianoRhythm::DoProgramChange(QComboBox *Box)
{
    // The callback comes before Record, so a change it makes directly on the model falls into the
    // same undo step.
    if (FOnRhythmChange) FOnRhythmChange(Box);
    Record("Instrument");
}

void TLumoPianoRhythm::DoVolumeChange(QSpinBox *Edit)
{
    if (FOnVolumeChange) FOnVolumeChange(Edit);
    Record("Loudness");
}

void TLumoPianoRhythm::DoStepClick(TStepBox *Box, bool On)
{
    // A click marks the step at normal, or unmarks it.
    Model().SetStepVelocity(Box->Row(), Box->Step(), On ? kNoteOnVelocity : 0);
    if (FOnRhythmClick) FOnRhythmClick(Box);
    Record("Step");
}

void TLumoPianoRhythm::Rebuild() {}

TRhythmList TLumoPianoRhythm::RhythmList(bool Sorted) const
{
    TRhythmList list;
    lumo::BuildRhythmList(Model().Data(), FChannel, Sorted, list);
    return list;
}

// ---- showing the model -----------------------------------------------------------------------

void TLumoPianoRhythm::ModelChanged(const TRhythmChange &What)
{
    switch (What.Part) {
    case TRhythmPart::Step: ShowStep(What.Row, What.Step); break;
    case TRhythmPart::Row: ShowRow(What.Row); break;
    case TRhythmPart::Tempo: ShowTempo(); return;  // the engine was told; its snapshot waits for the next edit
    case TRhythmPart::Groove: ShowGroove(); break;
    case TRhythmPart::Bank:
    case TRhythmPart::Chain:
        if (FOnBankChange) FOnBankChange(this);
        return;
    // After a switch from pattern 0 to 2, the next edit starts from a bank that names pattern 2,
    // and undoing it does not jump back to 0.
    case TRhythmPart::Pattern:
        // What is shown is no edit: each edit's undo shows the pattern it was made on.
        if (!FApplying) FCommitted.Current = Model().Current();
        [[fallthrough]];
    case TRhythmPart::Rows:
    case TRhythmPart::Bar:
    case TRhythmPart::All:
        ShowAll();
        // Bar and Rows change only the shape of the pattern shown, so the bank callback is left
        // for the two cases that show another pattern or a whole new bank.
        if (What.Part != TRhythmPart::Bar && What.Part != TRhythmPart::Rows && FOnBankChange) FOnBankChange(this);
        break;
    }
    Rebuild();
}

void TLumoPianoRhythm::ShowAll()
{
    // The shape goes first, because ShowRow reaches the controls by row and by stride and needs
    // them laid out for the model's present size.
    ShowShape();
    ShowTempo();
    for (int r = 0; r < FCount; ++r) ShowRow(r);
    ShowGroove();
}

void TLumoPianoRhythm::ShowShape()
{
    const TRhythmData &d = Model().Data();
    const bool rows = d.Count != FCount;
    if (rows) {
        FCount = d.Count;
        FHovered = nullptr;
        CreateRowControls();
    }
    bool bar = false;
    {
        // The window shows beats and steps in spin edits that set both back on each change.
        ++FTellingBar;
        // Counts down on leaving the block, even if a callback throws. A counter lets a ShowShape
        // called from within a callback end without lifting the outer one's guard.
        const struct TDone {
            int &n;
            ~TDone() { --n; }
        } done{FTellingBar};
        if (Model().Data().Beats != FBeats) {
            // Updated before the callback, so that a nested ShowShape sees no difference and does
            // not tell it twice.
            FBeats = Model().Data().Beats;
            bar = true;
            if (FOnBeatsChange) FOnBeatsChange(FBeats);
        }
        // Asked of the model again, as the beats callback has just run and may have changed it.
        if (Model().Data().Steps != FSteps) {
            FSteps = Model().Data().Steps;
            bar = true;
            if (FOnStepsChange) FOnStepsChange(FSteps);
        }
    }
    // Done once, after both values are known. New rows need boxes as well, even when the bar is
    // the same.
    if (rows || bar) CreateStepBoxes();
}

void TLumoPianoRhythm::ShowRow(int Row)
{
    // Rows laid out and rows in the model can differ for a moment while a new shape comes in, so
    // both limits are checked.
    if (Row < 0 || Row >= FCount || Row >= Model().RowCount()) return;
    const TRhythmRow &row = Model().Data().Rows[Row];
    // Copied out because the volume callback further down may change the model while the row is
    // being shown.
    const int loudness = row.Loudness;
    const bool mute = row.Mute;
    ShowKey(Row);
    if (QToolButton *button = MuteButtons[Row]; button->isChecked() != mute) {
        // Without this the button would call SetRowMute and record an edit for a change that came
        // from the model.
        const QSignalBlocker quiet(button);
        button->setChecked(mute);
    }
    if (QSpinBox *edit = SpinEditList[Row].second; edit->value() != loudness) {
        {
            const QSignalBlocker quiet(edit);
            edit->setValue(loudness);
        }
        if (FOnVolumeChange) FOnVolumeChange(edit);  // as the user's change would
    }
    for (int j = 0; j < FBoxStride; ++j) ShowStep(Row, j);
}

void TLumoPianoRhythm::ShowKey(int Row)
{
    QComboBox *box = ComboBoxList[static_cast<size_t>(Row)].second;
    const int key = RowKey(Model().Data().Rows[static_cast<size_t>(Row)]);
    // A key the map does not name has no entry yet. Key 20 would get one of its own, in its place
    // by number.
    if (key >= 0 && box->findData(key) < 0) FillKeyBox(box, FNoteNames, key);
    // A row without a key shows no selection, or "No sound" where the user chose it.
    const int at = key >= 0 ? box->findData(key) : box->currentIndex() >= 0 && box->currentData().toInt() == -1 ? box->currentIndex() : -1;
    if (box->currentIndex() != at) {
        const QSignalBlocker quiet(box);
        box->setCurrentIndex(at);
    }
}

void TLumoPianoRhythm::SetNoteNames(const TNoteNameMap &Value)
{
    if (Value == FNoteNames) return;
    FNoteNames = Value;
    // Filling a box leaves it with no selection, so ShowKey has to follow to bring back the row's
    // key.
    for (int r = 0; r < FCount && r < Model().RowCount(); ++r) {
        FillKeyBox(ComboBoxList[static_cast<size_t>(r)].second, FNoteNames, RowKey(Model().Data().Rows[static_cast<size_t>(r)]));
        ShowKey(r);
    }
}

void TLumoPianoRhythm::ShowStep(int Row, int Step)
{
    // The step is checked against the stride, not the model's bar, which may already be longer
    // than the boxes laid out.
    if (Row < 0 || Row >= FCount || Step < 0 || Step >= FBoxStride || Row >= Model().RowCount()) return;
    TStepBox *box = StepBox(Row, Step);
    const bool marked = Model().Data().Rows[Row].Velocity[Step] > 0;
    // Comes before the early return, because a velocity going from 64 to 100 needs repainting
    // though the box stays checked.
    box->update();
    if (box->isChecked() == marked) return;
    {
        const QSignalBlocker quiet(box);
        box->setChecked(marked);
    }
    if (FOnRhythmClick) FOnRhythmClick(box);  // a mark that changes tells it as a click does
}

void TLumoPianoRhythm::ShowTempo()
{
    const int32_t speed = Model().Data().Speed;
    // A window that answers the callback by setting the same tempo ends here, so the two do not
    // call each other in a circle.
    if (speed == FSpeed) return;
    FSpeed = speed;
    if (FOnSpeedChange) FOnSpeedChange(speed);
}

void TLumoPianoRhythm::ShowGroove()
{
    const TRhythmData &d = Model().Data();
    const TGroove groove{d.Swing, d.HumanizeTime, d.HumanizeVelocity, d.Seed};
    if (groove == FGroove) return;
    // Stored before the callback, so an answer with the same values finds nothing new.
    FGroove = groove;
    RaiseGroove();
}

// ---- step and row edits ----------------------------------------------------------------------

void TLumoPianoRhythm::SetStepVelocity(int Row, int Step, int Value, bool Gesture)
{
    // The model may refuse or already hold the value; Record then sees an unchanged bank and makes
    // no edit. The other step edits rely on this too.
    Model().SetStepVelocity(Row, Step, Value);
    Record("Velocity", Gesture ? kMergeVelocity : kNoMerge);
}

void TLumoPianoRhythm::SetStepProbability(int Row, int Step, int Value, bool Gesture)
{
    Model().SetStepProbability(Row, Step, Value);
    Record("Probability", Gesture ? kMergeProbability : kNoMerge);
}

void TLumoPianoRhythm::SetStepCondition(int Row, int Step, const TStepCondition &Value)
{
    Model().SetStepCondition(Row, Step, Value);  // no such condition: nothing
    Record("Condition");
}

void TLumoPianoRhythm::SetStepRatchet(int Row, int Step, int Value)
{
    Model().SetStepRatchet(Row, Step, Value);
    Record("Ratchet");
}

void TLumoPianoRhythm::ClearStep(int Row, int Step)
{
    Model().ClearStep(Row, Step);
    Record("Clear step");
}

bool TLumoPianoRhythm::RowMute(int Row) const { return Model().Data().Rows[Row].Mute; }

void TLumoPianoRhythm::SetRowMute(int Row, bool Value)
{
    Model().SetRowMute(Row, Value);
    Record("Mute");
}

// ---- data ------------------------------------------------------------------------------------

void TLumoPianoRhythm::Reset()
{
    // A new rhythm: one edit, which gives back the rhythm and its file when undone.
    const QString name = FFileName;
    const TRhythmFormat format = FFileFormat;
    // Taken before Applied, which overwrites FCommitted and the file format; the undo needs the
    // old ones.
    const TRhythmBank before = FCommitted;
    TRhythmData fresh;
    // The shape and tempo are kept, while the rows and the groove start at their defaults.
    fresh.Count = Count();
    fresh.Beats = Beats();
    fresh.Steps = Steps();
    fresh.Speed = Speed();
    fresh.Rows.assign(fresh.Count, TRhythmRow{});
    Applied(BankOf(fresh), FFileName, TRhythmFormat::Batuka);  // each step that was marked tells it as a click does
    FFileName.clear();  // without the file notification
    FFileFormat = TRhythmFormat::Batuka;
    auto *edit = new TGridEdit(this, "New", before, FCommitted, kNoMerge, FGesture);
    edit->SetFiles(name, format, QString(), TRhythmFormat::Batuka);
    // push calls redo at once. The edit skips that first call, since the model already holds the
    // new rhythm.
    FUndo->push(edit);
}

void TLumoPianoRhythm::ForgetEdits()
{
    FUndo->clear();
    // The next edit must start from the present state, or it would also take in changes made
    // before the stack was emptied.
    FCommitted = Model().Bank();
}

void TLumoPianoRhythm::Edit(const char *What, const std::function<void()> &Change)
{
    // A setter used inside Change may record a mergeable edit itself, and the new gesture number
    // keeps it out of an earlier drag.
    EndGesture();
    Change();
    Record(What);
}

void TLumoPianoRhythm::Record(const char *What, int MergeKind)
{
    // While Applied works, the model passes through half-loaded states that must not become undo
    // steps.
    if (FApplying || FHoldRebuild) return;
    const TRhythmBank &now = Model().Bank();
    // Callers may thus call Record after any attempt, whether or not it changed something.
    if (now == FCommitted) return;
    auto *edit = new TGridEdit(this, What, std::move(FCommitted), now, MergeKind, FGesture);
    // The old value was moved into the edit, so it is refilled before push, whose signals may run
    // code that comes back here.
    FCommitted = now;
    FUndo->push(edit);
}

// ---- file and export -------------------------------------------------------------------------

void TLumoPianoRhythm::SaveToFile() { WriteRhythmBank(FromQ(FFileName), Model().Bank(), FFileFormat); }

void TLumoPianoRhythm::LoadFromFile()
{
    const std::string name = FromQ(FFileName);
    // Without such a file the grid keeps its rhythm and its undo stack.
    if (!FileExists(name)) return;
    TRhythmFormat format{};
    const TRhythmBank data = ReadRhythmBank(name, &format);  // checked whole before the grid changes
    OpenRhythm(data, FFileName, format);
}

void TLumoPianoRhythm::OpenRhythm(const TRhythmBank &Bank, const QString &AFileName, TRhythmFormat Format)
{
    const QString name = FFileName;
    const TRhythmFormat format = FFileFormat;
    const TRhythmBank before = FCommitted;
    Applied(Bank, AFileName, Format);
    // The after state is FCommitted, not Bank: it includes what the window answered during
    // Applied, so redo gives back what the grid really held.
    auto *edit = new TGridEdit(this, "Open", before, FCommitted, kNoMerge, FGesture);
    edit->SetFiles(name, format, AFileName, Format);
    FUndo->push(edit);
}

void TLumoPianoRhythm::ApplyRhythmData(const TRhythmData &Data)
{
    TRhythmBank bank = Model().Bank();
    bank.Patterns[static_cast<size_t>(bank.Current)] = Data;
    ShareKit(bank, bank.Current);
    Applied(bank, FFileName, FFileFormat);
    Record("Rhythm");
}

void TLumoPianoRhythm::Applied(const TRhythmBank &Bank, const QString &AFileName, TRhythmFormat Format)
{
    // Setters the window calls in the meantime still reach the model, but Record returns without
    // making an edit.
    ++FApplying;
    FHoldRebuild = true;
    // Runs on every way out, the early return and an exception included. FCommitted is read from
    // the model at the end, so it includes the window's answers.
    struct TDone {
        TLumoPianoRhythm *g;
        ~TDone()
        {
            g->FHoldRebuild = false;
            g->Rebuild();
            --g->FApplying;
            g->FCommitted = g->Model().Bank();
        }
    } done{this};
    // Undoing a plain edit passes the present name, and then no file notification goes out.
    if (AFileName != FFileName) SetFileName(AFileName);
    FFileFormat = Format;
    // With no pattern there is nothing to index, and the clamp below would get an upper limit of
    // -1.
    if (Bank.Patterns.empty()) return;
    // Rows, bar and tempo first and one by one, as the window hears of each and may answer (its
    // tempo slider holds its own range); what it answered stays.
    TRhythmModel &m = Model();
    // With 3 patterns, a Current of 5 is taken as 2 and one of -1 as 0.
    const TRhythmData &shown = Bank.Patterns[static_cast<size_t>(std::clamp(Bank.Current, 0, static_cast<int>(Bank.Patterns.size()) - 1))];
    m.SetRowCount(shown.Count);
    m.SetBeats(shown.Beats);
    m.SetSteps(shown.Steps);
    m.SetTempo(shown.Speed);
    TRhythmBank rest = Bank;
    // If a file asks for tempo 300 and the window's slider answers with 240, each pattern gets
    // 240; otherwise ReplaceBank would bring the 300 back.
    for (TRhythmData &p : rest.Patterns) p.Speed = m.Data().Speed;
    rest.Patterns[static_cast<size_t>(std::clamp(rest.Current, 0, static_cast<int>(rest.Patterns.size()) - 1))].Count = m.Data().Count;
    m.ReplaceBank(rest);
}

// ---- the bank --------------------------------------------------------------------------------

void TLumoPianoRhythm::SetCurrentPattern(int Pattern) { Model().SetCurrent(Pattern); }

void TLumoPianoRhythm::BankEdit(const char *What, const std::function<void()> &Change)
{
    EndGesture();
    // The pattern shown before the edit is the one its undo shows again.
    const int shown = FCommitted.Current;
    Change();
    // Change may have shown another pattern, which moved FCommitted.Current along. Adding pattern
    // 3 while 0 is shown must give an edit from 0 to 3, so the 0 is put back before Record stores
    // it.
    FCommitted.Current = shown;
    Record(What);
}

int TLumoPianoRhythm::AddPattern()
{
    int added = -1;
    BankEdit("Add pattern", [&] {
        added = Model().AddPattern();
        // Shown within the same edit, so one undo removes the pattern and returns to the former
        // one. In a full bank added stays -1 and nothing is recorded.
        if (added >= 0) Model().SetCurrent(added);
    });
    return added;
}

void TLumoPianoRhythm::CopyPattern(int From, int To)
{
    BankEdit("Copy pattern", [&] {
        // The target is shown only if the copy was made.
        if (Model().CopyPattern(From, To)) Model().SetCurrent(To);
    });
}

void TLumoPianoRhythm::ClearPattern(int Pattern)
{
    BankEdit("Clear pattern", [&] { Model().ClearPattern(Pattern); });
}

void TLumoPianoRhythm::RenamePattern(int Pattern, const QString &Name)
{
    BankEdit("Rename pattern", [&] { Model().RenamePattern(Pattern, FromQ(Name.trimmed())); });
}

void TLumoPianoRhythm::DeletePattern(int Pattern)
{
    BankEdit("Delete pattern", [&] { Model().DeletePattern(Pattern); });
}

void TLumoPianoRhythm::SetChain(bool Has, const TRhythmChain &Chain)
{
    BankEdit("Chain", [&] { Model().SetChain(Has, Chain); });
}

void TLumoPianoRhythm::SetRowLength(int Row, int Length)
{
    EndGesture();
    Model().SetRowLength(Row, Length);
    Record("Row length");
}

// Writes the current pattern alone, not the chain, on the grid's channel.
void TLumoPianoRhythm::ExportToFile(const QString &AFileName)
{
    // One loop, from the same schedule the engine plays (Fill off).
    ExportRhythm(RhythmData(), FChannel, 1, LoadResourceString(SRhythmTrack), FromQ(AFileName));
}

}  // namespace lumo
