/*
 * Shows a rhythm as a grid of rows and step boxes, and keeps the playing engine and the undo
 * history in line with it. The controls hold the row and step values, and RhythmData gathers them
 * with the grid's own fields. A typical edit changes a control or field, calls Rebuild to publish
 * a snapshot to the engine, then Record, which pushes a TGridEdit if the rhythm differs from
 * FCommitted. Undo, redo, New and Open run the other way through Applied, which fills the controls
 * while FApplying keeps the single changes out of the history. Notes from the engine return
 * through ProcessEngineNotes as callbacks.
 */
#include "lumoPianoRhythm.h"

#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoStrings.h"

#include <QAbstractItemView>
#include <QAction>
#include <QActionGroup>
#include <QComboBox>
#include <QHBoxLayout>
#include <QHelpEvent>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QRandomGenerator>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QToolButton>
#include <QToolTip>
#include <QUndoCommand>
#include <QUndoStack>
#include <QWidgetAction>

namespace lumo {

namespace {
constexpr int kRowPitch = 25;         ///< px between rows
constexpr int kStepPitch = 23;        ///< px between step boxes
// The loudness field starts at 157 and is 36 wide, so it ends at 193 and leaves a gap of 3 before
// the steps.
constexpr int kStepLeft = 196;        ///< px: the first step box, right of mute, instrument and loudness
constexpr int kStepSize = 17;         ///< px
constexpr int kEdgeWidth = 2;         ///< px of a sunken window edge
constexpr int kLevelStep = 8;         ///< velocity per Louder or Softer
const QColor kBeatColor(166, 202, 240);  ///< sky blue: first step of each beat

// Kinds of edit that merge while one gesture lasts (a slider dragged, a number spun).
enum TMergeKind : int { kNoMerge = 0, kMergeSpeed = 1, kMergeSwing, kMergeHumanizeTime, kMergeHumanizeVelocity, kMergeVelocity, kMergeProbability };

// Rows, beats and steps share this limit, so a row has at most 8 * 8 = 64 steps.
int ClampWidth(int v) { return std::clamp(v, 1, 8); }

QString Text(uint32_t Id) { return ToQ(LoadResourceString(Id)); }

// Screen updates are held while controls are rebuilt, so they appear at once.
class TUpdateLock {
public:
    // Keeps the earlier state rather than assuming it was on, so a lock taken while updates are
    // already held does not release them too soon.
    explicit TUpdateLock(QWidget *w) : FWidget(w), FWas(w->updatesEnabled()) { w->setUpdatesEnabled(false); }
    ~TUpdateLock() { FWidget->setUpdatesEnabled(FWas); }

private:
    QWidget *FWidget;
    bool FWas;
};

// The cycles of the keys P, C and R.
constexpr uint8_t kProbabilityCycle[] = {100, 75, 50, 25};
// Key C walks this list by looking up the step's present condition. Kinds without numbers carry 0,
// 0 because SetStepCondition stores them that way; otherwise the lookup would miss them.
const TStepCondition kConditionCycle[] = {
    {TConditionKind::Always, 0, 0}, {TConditionKind::Ratio, 1, 2}, {TConditionKind::Ratio, 2, 2},
    {TConditionKind::Ratio, 1, 4},  {TConditionKind::Ratio, 2, 4}, {TConditionKind::Ratio, 3, 4},
    {TConditionKind::Ratio, 4, 4},  {TConditionKind::First, 0, 0}, {TConditionKind::NotFirst, 0, 0},
    {TConditionKind::Fill, 0, 0},   {TConditionKind::NotFill, 0, 0},
};

QString ConditionName(const TStepCondition &C)
{
    switch (C.Kind) {
    case TConditionKind::Always: return Text(SCondAlways);
    case TConditionKind::Ratio: return Text(SCondRatio).arg(C.A).arg(C.B);
    case TConditionKind::First: return Text(SCondFirst);
    case TConditionKind::NotFirst: return Text(SCondNotFirst);
    case TConditionKind::Fill: return Text(SCondFill);
    case TConditionKind::NotFill: return Text(SCondNotFill);
    }
    return {};
}

QString RatchetName(int M) { return M == 1 ? Text(SRatchetSingle) : Text(SRatchetNotes).arg(M); }

// A number field inside a menu, with its label.
QWidgetAction *NumberAction(QMenu *Menu, const QString &Label, int Min, int Max, int Value, const std::function<void(int)> &Changed)
{
    auto *action = new QWidgetAction(Menu);
    auto *holder = new QWidget(Menu);
    auto *row = new QHBoxLayout(holder);
    row->setContentsMargins(24, 2, 8, 2);
    row->addWidget(new QLabel(Label, holder));
    auto *spin = new QSpinBox(holder);
    spin->setRange(Min, Max);
    spin->setValue(Value);
    // Connected after the start value is set, so merely building the menu makes no edit. With
    // holder as the context, the connection ends when the menu's widgets go.
    QObject::connect(spin, &QSpinBox::valueChanged, holder, [Changed](int v) { Guarded([&] { Changed(v); }); });
    row->addWidget(spin, 1);
    action->setDefaultWidget(holder);
    Menu->addAction(action);
    return action;
}
}  // namespace

// ---- undo ----------------------------------------------------------------------------------------

// One edit: the rhythm before and after it. New and Open also change the file the rhythm belongs to.
class TGridEdit : public QUndoCommand {
public:
    // Holds two whole rhythms instead of a difference, so undo and redo just hand one of them to
    // the grid.
    TGridEdit(TLumoPianoRhythm *Grid, const char *What, TRhythmData Before, TRhythmData After, int MergeKind, int Gesture)
        : QUndoCommand(QString::fromLatin1(What)), FGrid(Grid), FBefore(std::move(Before)), FAfter(std::move(After)),
          FMergeKind(MergeKind), FGesture(Gesture)
    {
    }
    // Without this call, undo and redo leave the grid's file name and format as they are at that
    // moment. With it they restore both, and the edit no longer merges with others.
    void SetFiles(QString NameBefore, TRhythmFormat FormatBefore, QString NameAfter, TRhythmFormat FormatAfter)
    {
        FFiles = true;
        FNameBefore = std::move(NameBefore);
        FNameAfter = std::move(NameAfter);
        FFormatBefore = FormatBefore;
        FFormatAfter = FormatAfter;
    }
    // Qt tries mergeWith only between commands with the same id, and -1 means never. The cast in
    // mergeWith rests on that.
    int id() const override { return FMergeKind == kNoMerge ? -1 : FMergeKind; }
    bool mergeWith(const QUndoCommand *Other) override
    {
        const auto *o = static_cast<const TGridEdit *>(Other);
        // The same kind is not enough: the gesture number must match too, so two separate drags of
        // one slider stay two undo steps.
        if (o->FGesture != FGesture || FFiles || o->FFiles) return false;
        FAfter = o->FAfter;
        // A tempo dragged from 120 to 130 and back to 120 changes nothing in the end; the stack
        // drops an edit marked obsolete.
        setObsolete(FAfter == FBefore);
        return true;
    }
    void undo() override { Set(FBefore, FNameBefore, FFormatBefore); }
    void redo() override
    {
        // QUndoStack::push calls redo at once. Applying the rhythm then would only fill the
        // controls again with what they show.
        if (FFresh) {
            FFresh = false;  // pushed after the controls already show it
            return;
        }
        Set(FAfter, FNameAfter, FFormatAfter);
    }

private:
    void Set(const TRhythmData &Data, const QString &Name, TRhythmFormat Format)
    {
        Guarded([&] { FGrid->Applied(Data, FFiles ? Name : FGrid->FileName(), FFiles ? Format : FGrid->FileFormat()); });
    }
    TLumoPianoRhythm *FGrid;
    TRhythmData FBefore, FAfter;
    int FMergeKind, FGesture;
    bool FFresh = true;
    bool FFiles = false;
    QString FNameBefore, FNameAfter;
    TRhythmFormat FFormatBefore = TRhythmFormat::Batuka, FFormatAfter = TRhythmFormat::Batuka;
};

// ---- step box ------------------------------------------------------------------------------------

TStepBox::TStepBox(TLumoPianoRhythm *Grid, QWidget *Parent, int Row, int Step)
    : QCheckBox(Parent), FGrid(Grid), FRow(Row), FStep(Step)
{
    // Makes the box emit customContextMenuRequested, which CreateStepBoxes connects to the step
    // menu. The hover attribute below brings the HoverEnter and HoverLeave events that event()
    // passes to the grid.
    setContextMenuPolicy(Qt::CustomContextMenu);
    setAttribute(Qt::WA_Hover);
}

void TStepBox::SetLevel(uint8_t Value)
{
    // A level is never 0: silence is the missing check mark, not a velocity.
    Value = std::clamp<uint8_t>(Value, 1, 127);
    if (Value == FLevel) return;
    FLevel = Value;
    update();
}

void TStepBox::SetProbability(uint8_t Value)
{
    // paintEvent relies on this limit, since 100 gives it an alpha of exactly 255.
    FProbability = std::min<uint8_t>(Value, 100);
    update();
}

void TStepBox::SetCondition(const TStepCondition &Value)
{
    FCondition = Value;
    update();
}

void TStepBox::SetRatchet(uint8_t Value)
{
    FRatchet = std::clamp<uint8_t>(Value, 1, kMaxRatchet);
    update();
}

void TStepBox::SetMuted(bool Value)
{
    if (Value == FMuted) return;
    FMuted = Value;
    update();
}

QString TStepBox::Description() const
{
    // The first line is there for an unmarked step too. Probability, condition and ratchet add a
    // line only when they differ from their defaults, whether or not the step is marked.
    QStringList lines;
    lines << (isChecked() ? Text(SStepVelocity).arg(FStep + 1).arg(FLevel) : Text(SStepOff).arg(FStep + 1));
    if (FProbability != kDefaultProbability) lines << Text(SStepProbability).arg(FProbability);
    switch (FCondition.Kind) {
    case TConditionKind::Always: break;
    case TConditionKind::Ratio: lines << Text(SStepRatio).arg(FCondition.A).arg(FCondition.B); break;
    case TConditionKind::First: lines << Text(SStepFirst); break;
    case TConditionKind::NotFirst: lines << Text(SStepNotFirst); break;
    case TConditionKind::Fill: lines << Text(SStepFill); break;
    case TConditionKind::NotFill: lines << Text(SStepNotFill); break;
    }
    if (FRatchet > 1) lines << Text(SStepRatchet).arg(FRatchet);
    if (FMuted) lines << Text(SRowMuted);
    return lines.join(QLatin1Char('\n'));
}

bool TStepBox::event(QEvent *E)
{
    switch (E->type()) {
    case QEvent::ToolTip:
        // The text is made at the moment it is shown, so the setters need not keep a tooltip up to
        // date.
        QToolTip::showText(static_cast<QHelpEvent *>(E)->globalPos(), Description(), this);
        return true;
    case QEvent::HoverEnter:
        FGrid->StepEntered(this, true);
        break;
    case QEvent::HoverLeave:
        FGrid->StepEntered(this, false);
        break;
    default:
        break;
    }
    // Hover events go on to QCheckBox after the grid has been told; only the tooltip ends here.
    return QCheckBox::event(E);
}

void TStepBox::paintEvent(QPaintEvent *)
{
    // The box fills from the bottom with the velocity; a fainter fill plays only sometimes; a
    // ratchet divides the fill into its notes; a corner mark tells that a condition applies.
    QPainter p(this);
    const QPalette &pal = palette();
    // drawRect with a pen of 1 covers one pixel more than the rectangle's size, so 16 by 16 here
    // outlines the full 17. The inner area is then 13 by 13, one pixel clear of the frame.
    const QRect box(0, 0, kStepSize - 1, kStepSize - 1);
    p.fillRect(box, pal.color(QPalette::Base));
    const QRect inner = box.adjusted(2, 2, -1, -1);
    const QColor theme = pal.color(QPalette::Highlight);
    if (isChecked()) {
        QColor fill = FMuted ? pal.color(QPalette::Mid) : theme;
        // Runs from 70 at 0 % to 255 at 100 %, so a marked step that never plays can still be
        // seen.
        fill.setAlpha(70 + 185 * FProbability / 100);
        // Rounded to the nearest pixel of 13: level 127 gives 13 and level 64 gives 7. Level 1
        // would give 0, so at least 2 are drawn to tell it from an unmarked step.
        const int h = std::max(2, (inner.height() * FLevel + 63) / 127);
        const QRect bar(inner.left(), inner.bottom() - h + 1, inner.width(), h);
        p.fillRect(bar, fill);
        p.setPen(QPen(pal.color(QPalette::Base), 1));
        // A ratchet of 3 needs two lines, at 13 / 3 = 4 and 26 / 3 = 8 pixels from the left of the
        // fill.
        for (int i = 1; i < FRatchet; ++i) {
            const int x = inner.left() + inner.width() * i / FRatchet;
            p.drawLine(x, bar.top(), x, bar.bottom());
        }
    }
    if (FCondition.Kind != TConditionKind::Always) {
        // Blue is a ratio, green the first-loop pair, orange the fill pair. The negated one of a
        // pair is drawn hollow, and the mark is fainter while the step is off.
        QColor mark = FCondition.Kind == TConditionKind::Ratio ? QColor(0, 90, 200)
                      : FCondition.Kind == TConditionKind::First || FCondition.Kind == TConditionKind::NotFirst ? QColor(0, 140, 60)
                                                                                                                : QColor(230, 120, 0);
        if (!isChecked()) mark.setAlpha(110);
        const QPoint corner[3] = {box.topLeft(), box.topLeft() + QPoint(7, 0), box.topLeft() + QPoint(0, 7)};
        p.setPen(QPen(mark, 1));
        const bool negated = FCondition.Kind == TConditionKind::NotFirst || FCondition.Kind == TConditionKind::NotFill;
        p.setBrush(negated ? QBrush(Qt::NoBrush) : QBrush(mark));
        p.drawPolygon(corner, 3);
    }
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(hasFocus() ? theme : pal.color(QPalette::Dark), 1));
    p.drawRect(box);
    if (hasFocus()) p.drawRect(box.adjusted(1, 1, -1, -1));
}

// ---- grid ----------------------------------------------------------------------------------------

TLumoPianoRhythm::TLumoPianoRhythm(QWidget *AOwner)
    : QScrollArea(AOwner), FOwner(AOwner), FContent(new QWidget), FColumnMark(new QWidget(FContent)),
      FUndo(new QUndoStack(this))
{
    FColumnMark->setObjectName(QStringLiteral("PlayingColumn"));
    FColumnMark->setAutoFillBackground(true);
    FColumnMark->hide();
    setObjectName(QStringLiteral("LumoPianoRhythm"));
    setFrameShape(QFrame::NoFrame);
    setWidget(FContent);
    setWidgetResizable(false);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // Rows come before steps, because a step box takes its muted look from its row's button.
    CreateRowControls();
    CreateStepBoxes();
    CreateStepActions();
    FEngine.SetTempo(FSpeed, FEngine.Now());
    // The descriptor becomes readable when the engine has left notes. The slot then runs on the
    // grid's own thread, where the callbacks may touch widgets.
    FEngineNotifier = new QSocketNotifier(FEngine.NotifyFd(), QSocketNotifier::Read, this);
    connect(FEngineNotifier, &QSocketNotifier::activated, this, [this] { Guarded([&] { ProcessEngineNotes(); }); });
    // Taken last, when the controls exist, so the first Record compares with what the grid really
    // shows.
    FCommitted = RhythmData();
}

TLumoPianoRhythm::~TLumoPianoRhythm()
{
    FEngine.Stop(FEngine.Now());
    FEngine.SetSink(nullptr);  // the Stop's note-offs go out first
    FUndo->clear();
    FRhythmList.clear();
}

// ---- properties ------------------------------------------------------------------------------

void TLumoPianoRhythm::SetFileName(const QString &Value)
{
    // Notifies even when the name is the same; Applied compares first to avoid that.
    FFileName = Value;
    if (FOnFileChanged) FOnFileChanged(this);
}

// Replaces the row controls and step boxes with blank ones, so instruments, loudness, mutes and
// marks are lost from the grid. Undo can bring them back because FCommitted still holds the rhythm
// from before. Applied calls this first and fills the new controls afterwards.
void TLumoPianoRhythm::SetCount(int Value)
{
    Value = ClampWidth(Value);
    if (Value == FCount) return;
    FCount = Value;
    FHovered = nullptr;
    CreateRowControls();
    CreateStepBoxes();
    Rebuild();
    Record("Rows");
}

void TLumoPianoRhythm::SetBeats(int Value)
{
    Value = ClampWidth(Value);
    if (Value == FBeats) return;
    FBeats = Value;
    if (FOnBeatsChange) FOnBeatsChange(Value);
    // A box is found at row * (beats * steps) + step, so a new width moves the boxes of later rows
    // and the whole list is made again, unmarked.
    CreateStepBoxes();
    Rebuild();
    Record("Beats");
}

void TLumoPianoRhythm::SetSteps(int Value)
{
    Value = ClampWidth(Value);
    if (Value == FSteps) return;
    FSteps = Value;
    if (FOnStepsChange) FOnStepsChange(Value);
    CreateStepBoxes();
    Rebuild();
    Record("Steps");
}

void TLumoPianoRhythm::SetSpeed(int32_t Value)
{
    if (Value == FSpeed) return;
    FSpeed = Value;
    // Tempo reaches the engine directly, from this moment on, so no new snapshot is published for
    // it.
    FEngine.SetTempo(Value, FEngine.Now());
    if (FOnSpeedChange) FOnSpeedChange(Value);
    Record("Tempo", kMergeSpeed);
}

void TLumoPianoRhythm::SetAutoWidth(bool Value)
{
    FAutoWidth = Value;
    // Switching it off leaves the owner at the width last fixed.
    if (Value) ApplyAutoWidth();
}

void TLumoPianoRhythm::SetChannel(int Value)
{
    if (Value == FChannel) return;
    // The channel is not part of TRhythmData, so no edit is recorded. It reaches the engine with
    // the next snapshot that BuildRhythmList publishes.
    FChannel = static_cast<uint8_t>(std::clamp(Value, 1, 16));
}

void TLumoPianoRhythm::SetSwing(int Value)
{
    // Clamped before the comparison, so pushing a slider beyond its end neither notifies nor
    // records again. The humanize setters do the same.
    Value = std::clamp(Value, kMinSwing, kMaxSwing);
    if (Value == FSwing) return;
    FSwing = Value;
    RaiseGroove();
    Rebuild();
    Record("Swing", kMergeSwing);
}

void TLumoPianoRhythm::SetHumanizeTime(int Value)
{
    Value = std::clamp(Value, 0, kMaxHumanizeTime);
    if (Value == FHumanizeTime) return;
    FHumanizeTime = Value;
    RaiseGroove();
    Rebuild();
    Record("Humanize time", kMergeHumanizeTime);
}

void TLumoPianoRhythm::SetHumanizeVelocity(int Value)
{
    Value = std::clamp(Value, 0, kMaxHumanizeVelocity);
    if (Value == FHumanizeVelocity) return;
    FHumanizeVelocity = Value;
    RaiseGroove();
    Rebuild();
    Record("Humanize velocity", kMergeHumanizeVelocity);
}

void TLumoPianoRhythm::SetSeed(uint32_t Value)
{
    if (Value == FSeed) return;
    FSeed = Value;
    RaiseGroove();
    Rebuild();
    // Not a merging kind: a seed is chosen, not dragged, so undo steps back through them one by
    // one.
    Record("Seed");
}

void TLumoPianoRhythm::NewSeed()
{
    // SetSeed ignores an equal value, so the draw is repeated until the seed differs and the
    // request has an effect.
    uint32_t seed = FSeed;
    while (seed == FSeed) seed = QRandomGenerator::system()->generate();
    SetSeed(seed);
}

// Fill belongs to the performance, not to the rhythm: it goes straight to the engine, is not in
// RhythmData and cannot be undone.
void TLumoPianoRhythm::SetFill(bool Value)
{
    if (Value == FFill) return;
    FFill = Value;
    FEngine.SetFill(Value);
}

void TLumoPianoRhythm::RaiseGroove()
{
    if (FOnGrooveChange) FOnGrooveChange(this);
}

// ---- rows --------------------------------------------------------------------------------------

void TLumoPianoRhythm::CreateRowControls()
{
    TUpdateLock hold(this);
    for (auto &c : ComboBoxList) delete c.second;
    for (auto &s : SpinEditList) delete s.second;
    for (QToolButton *m : MuteButtons) delete m;
    ComboBoxList.clear();
    SpinEditList.clear();
    MuteButtons.clear();
    QStringList items;
    for (const auto &k : PercussionKeys) items << QStringLiteral("%1: %2").arg(k.iData).arg(QLatin1String(k.sName));
    for (int r = 0; r < FCount; ++r) {
        auto *mute = new QToolButton(FContent);
        mute->setObjectName(QStringLiteral("btnMute%1").arg(r));
        mute->setText(QStringLiteral("M"));
        mute->setToolTip(Text(SMuteHint));
        mute->setCheckable(true);
        // A click on mute must not take the focus from a step box, since KeyStep prefers the
        // focused step.
        mute->setFocusPolicy(Qt::NoFocus);
        mute->setAutoRaise(true);
        connect(mute, &QToolButton::toggled, this, [this, r](bool on) { Guarded([&] { SetRowMute(r, on); }); });
        MuteButtons.push_back(mute);

        auto *box = new QComboBox(FContent);
        box->setObjectName(QStringLiteral("cbbProgram%1").arg(r));
        // The position in this list is what RhythmData stores as Instrument; iData goes along only
        // as the item's data.
        for (int i = 0; i < items.size(); ++i) box->addItem(items[i], PercussionKeys[i].iData);
        // -1 means that no instrument is chosen yet, and RhythmData passes it on as such.
        box->setCurrentIndex(-1);
        box->setMaxVisibleItems(16);
        box->view()->setMinimumWidth(170);
        box->setGeometry(30, 8 + kRowPitch * r, 121, box->sizeHint().height());
        // activated comes only from the user's choice, not from setCurrentIndex, so Applied can
        // fill the box without an edit. The loudness field below uses valueChanged, which setValue
        // does trigger.
        connect(box, &QComboBox::activated, this, [this, box](int) { DoProgramChange(box); });
        box->show();
        ComboBoxList.emplace_back(QString::number(r), box);
        mute->setGeometry(8, 8 + kRowPitch * r, 20, box->sizeHint().height());
        mute->show();

        auto *edit = new QSpinBox(FContent);
        edit->setObjectName(QStringLiteral("seVolume%1").arg(r));
        edit->setRange(1, 8);
        edit->setValue(8);
        edit->setGeometry(157, 8 + kRowPitch * r, 36, box->sizeHint().height());
        connect(edit, &QSpinBox::valueChanged, this, [this, edit](int) { DoVolumeChange(edit); });
        edit->show();
        SpinEditList.emplace_back(QString::number(r), edit);
    }
}

void TLumoPianoRhythm::CreateStepBoxes()
{
    TUpdateLock hold(this);
    // Cleared before the boxes are deleted, or a key press could act on a box that is gone.
    FHovered = nullptr;
    for (auto &c : CheckBoxList) delete c.second;
    CheckBoxList.clear();
    const int n = FBeats * FSteps;
    for (int r = 0; r < FCount; ++r) {
        // A change of beats or steps keeps the mute buttons, so the new boxes must take over their
        // state.
        const bool muted = r < static_cast<int>(MuteButtons.size()) && MuteButtons[r]->isChecked();
        for (int j = 0; j < n; ++j) {
            auto *box = new TStepBox(this, FContent, r, j);
            box->setObjectName(QStringLiteral("cbIndex%1").arg(r * n + j));
            box->setGeometry(kStepLeft + kStepPitch * j, 10 + kRowPitch * r, kStepSize, kStepSize);
            box->SetMuted(muted);
            // With 4 steps to a beat this colours steps 0, 4, 8 and so on. Base is set as well
            // because paintEvent fills the box with it.
            if (j % FSteps == 0) {
                box->setAutoFillBackground(true);
                box->setBackgroundRole(QPalette::Window);
                QPalette pal = box->palette();
                pal.setColor(QPalette::Window, kBeatColor);
                pal.setColor(QPalette::Base, kBeatColor);
                box->setPalette(pal);
            }
            // Runs for marks set by code as well as for clicks. Unmarking puts the level back to
            // normal, so the next click does not bring back an old ghost or accent.
            connect(box, &QCheckBox::toggled, this, [this, box](bool on) {
                if (!on) box->SetLevel(kNoteOnVelocity);  // a click marks it at normal again
                DoStepClick(box);
            });
            connect(box, &QWidget::customContextMenuRequested, this,
                    [this, box](const QPoint &at) { Guarded([&] { ShowStepMenu(box, at); }); });
            box->show();
            // Boxes are appended row by row. Other methods find them by position alone, so this
            // order must stay.
            CheckBoxList.emplace_back(QString::number(j), box);
        }
    }
    // For 16 steps the width is 196 + 23 * 16 + 4 = 568, and for 4 rows the height is 8 + 25 * 4 +
    // 4 = 112.
    FContent->resize(kStepLeft + kStepPitch * n + 4, 8 + kRowPitch * FCount + 4);
    // A narrower grid may no longer have the playing column; the mark is hidden until a valid step
    // comes.
    if (FPlayingColumn >= n) FPlayingColumn = -1;
    PlaceColumnMark();
    ApplyAutoWidth();
}

void TLumoPianoRhythm::ApplyAutoWidth()
{
    if (!FAutoWidth || !FOwner) return;
    // For 16 steps this asks for 196 + 8 + 368 + 4 = 576 pixels, unless the owner's minimum is
    // larger.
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
    // A step outside the present grid counts as none, and -1 hides the mark.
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
    // Three parts highlight to one part window: a channel of 200 over 40 gives 640 / 4 = 160.
    const QColor mark((3 * hi.red() + bg.red()) / 4, (3 * hi.green() + bg.green()) / 4, (3 * hi.blue() + bg.blue()) / 4);
    if (FColumnMark->palette().color(QPalette::Window) != mark) {
        QPalette pal = FColumnMark->palette();
        pal.setColor(QPalette::Window, mark);
        FColumnMark->setPalette(pal);
    }
    // Starts 3 pixels left of the box and is one pitch wide: 3 + 17 + 3 = 23, so the box sits in
    // the middle.
    const QRect place(kStepLeft + kStepPitch * FPlayingColumn - 3, 4, kStepPitch, kRowPitch * FCount + 4);
    if (FColumnMark->geometry() != place) FColumnMark->setGeometry(place);
    // The first child is the lowest in the stack. Step boxes made later are added after it, so
    // lowering is rarely needed again.
    if (FContent->children().value(0) != FColumnMark) FColumnMark->lower();  // behind the step boxes
    // isHidden asks about the mark itself; isVisible would also be false while the window is not
    // shown.
    if (FColumnMark->isHidden()) FColumnMark->show();
}

void TLumoPianoRhythm::DoProgramChange(QComboBox *Box)
{
    if (FOnRhythmChange) FOnRhythmChange(Box);
    Rebuild();
    Record("Instrument");
}

void TLumoPianoRhythm::DoVolumeChange(QSpinBox *Edit)
{
    if (FOnVolumeChange) FOnVolumeChange(Edit);
    Rebuild();
    Record("Loudness");
}

// Also reached when code changes a mark. SetStepVelocity, ClearStep and Applied raise FApplying
// around that, so the Record here does nothing and they make one edit of their own.
void TLumoPianoRhythm::DoStepClick(QCheckBox *Box)
{
    if (FOnRhythmClick) FOnRhythmClick(Box);
    Rebuild();
    Record("Step");
}

void TLumoPianoRhythm::Rebuild()
{
    // While Applied fills the controls this does nothing; it calls Rebuild once when all values
    // are in.
    if (!FHoldRebuild) BuildRhythmList(false);
}

// ---- step and row edits ----------------------------------------------------------------------

void TLumoPianoRhythm::SetStepVelocity(int Row, int Step, int Value, bool Gesture)
{
    TStepBox *box = StepBox(Row, Step);
    Value = std::clamp(Value, 0, 127);
    // The level goes in before the mark, because marking notifies at once and publishes what the
    // box holds. A Value of 0 only unmarks.
    if (Value > 0) box->SetLevel(static_cast<uint8_t>(Value));
    ++FApplying;  // recorded below as one edit, also when the mark changes
    box->setChecked(Value > 0);  // a change of state notifies as a click does
    --FApplying;
    // Needed even after the mark: a step that was already on does not notify when just its level
    // changes.
    Rebuild();
    Record("Velocity", Gesture ? kMergeVelocity : kNoMerge);
}

void TLumoPianoRhythm::SetStepProbability(int Row, int Step, int Value, bool Gesture)
{
    // Clamped before the cast, or 300 would wrap to 44.
    StepBox(Row, Step)->SetProbability(static_cast<uint8_t>(std::clamp(Value, 0, 100)));
    Rebuild();
    Record("Probability", Gesture ? kMergeProbability : kNoMerge);
}

void TLumoPianoRhythm::SetStepCondition(int Row, int Step, const TStepCondition &Value)
{
    TStepCondition c = Value;
    // A ratio must satisfy 1 <= A <= B <= 8; 3:2, for example, is ignored and the step keeps its
    // condition.
    if (c.Kind == TConditionKind::Ratio && !(c.A >= 1 && c.A <= c.B && c.B <= 8)) return;  // no such condition
    // Unused numbers are zeroed so that equal conditions compare equal in the menu, in the cycle
    // of key C and in Record.
    if (c.Kind != TConditionKind::Ratio) c.A = c.B = 0;
    StepBox(Row, Step)->SetCondition(c);
    Rebuild();
    Record("Condition");
}

void TLumoPianoRhythm::SetStepRatchet(int Row, int Step, int Value)
{
    StepBox(Row, Step)->SetRatchet(static_cast<uint8_t>(std::clamp<int>(Value, 1, kMaxRatchet)));
    Rebuild();
    Record("Ratchet");
}

void TLumoPianoRhythm::ClearStep(int Row, int Step)
{
    TStepBox *box = StepBox(Row, Step);
    ++FApplying;  // one edit for all of it
    // If the step was marked, its toggle handler also puts the level back to normal.
    box->setChecked(false);
    box->SetProbability(kDefaultProbability);
    box->SetCondition({});
    box->SetRatchet(kDefaultRatchet);
    --FApplying;
    Rebuild();
    Record("Clear step");
}

bool TLumoPianoRhythm::RowMute(int Row) const { return MuteButtons[Row]->isChecked(); }

void TLumoPianoRhythm::SetRowMute(int Row, bool Value)
{
    QToolButton *button = MuteButtons[Row];
    // Works in two passes. The first only flips the button, whose toggle calls here again; the
    // second finds the state equal, updates the boxes and records. A click on the button enters at
    // the second pass, so both ways give one edit.
    if (button->isChecked() != Value) {
        button->setChecked(Value);  // comes back here through its toggle
        return;
    }
    const int n = FBeats * FSteps;
    for (int j = 0; j < n; ++j) CheckBoxList[Row * n + j].second->SetMuted(Value);
    Rebuild();
    Record("Mute");
}

// ---- keys and the step menu ------------------------------------------------------------------

void TLumoPianoRhythm::StepEntered(TStepBox *Box, bool Inside)
{
    if (Inside) FHovered = Box;
    else if (FHovered == Box) FHovered = nullptr;
}

TStepBox *TLumoPianoRhythm::KeyStep() const
{
    // The step whose menu is open comes first, then the one with the focus, then the one under the
    // mouse. The result is null when there is none, and ActOnKeyStep then does nothing.
    if (FMenuStep) return FMenuStep;
    for (const auto &c : CheckBoxList)
        if (c.second->hasFocus()) return c.second;
    return FHovered;
}

void TLumoPianoRhythm::ActOnKeyStep(const std::function<void(TStepBox *)> &Edit)
{
    if (TStepBox *box = KeyStep()) Edit(box);
}

void TLumoPianoRhythm::CreateStepActions()
{
    // Plain keys for the step under the mouse or with the focus; a number or text being edited
    // keeps them, as it keeps Space.
    auto add = [&](const char *name, uint32_t text, QList<QKeySequence> keys, std::function<void(TStepBox *)> edit) {
        auto *a = new QAction(Text(text), this);
        a->setObjectName(QLatin1String(name));
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        connect(a, &QAction::triggered, this, [this, edit] { Guarded([&] { ActOnKeyStep(edit); }); });
        addAction(a);
        // Kept so that StepMenu can find the action by its object name and show the same keys.
        FStepActions.push_back(a);
    };
    add("actGhost", SMenuGhost, {Qt::Key_G}, [this](TStepBox *b) { SetStepVelocity(b->Row(), b->Step(), kGhostVelocity); });
    add("actNormal", SMenuNormal, {Qt::Key_N}, [this](TStepBox *b) { SetStepVelocity(b->Row(), b->Step(), kNoteOnVelocity); });
    add("actAccent", SMenuAccent, {Qt::Key_A}, [this](TStepBox *b) { SetStepVelocity(b->Row(), b->Step(), kAccentVelocity); });
    add("actLouder", SMenuLouder, {Qt::Key_Plus, Qt::Key_Equal}, [this](TStepBox *b) {
        // An unmarked step starts at normal loudness. Going past 127 is left to the clamp in
        // SetStepVelocity.
        SetStepVelocity(b->Row(), b->Step(), b->isChecked() ? b->Level() + kLevelStep : kNoteOnVelocity);
    });
    add("actSofter", SMenuSofter, {Qt::Key_Minus}, [this](TStepBox *b) {
        // Stops at 1, because 0 would unmark the step.
        if (b->isChecked()) SetStepVelocity(b->Row(), b->Step(), std::max(1, b->Level() - kLevelStep));
    });
    add("actProbability", SNextProbability, {Qt::Key_P}, [this](TStepBox *b) {
        // Takes the largest value in the cycle below the present one: 90 goes to 75. When none is
        // lower, as from 25 or 10, it starts again at 100.
        uint8_t next = kProbabilityCycle[0];
        for (uint8_t p : kProbabilityCycle)
            if (p < b->Probability()) {
                next = p;
                break;
            }
        SetStepProbability(b->Row(), b->Step(), next);
    });
    add("actCondition", SNextCondition, {Qt::Key_C}, [this](TStepBox *b) {
        const auto *end = std::end(kConditionCycle);
        const auto *at = std::find(std::begin(kConditionCycle), end, b->Condition());
        // A condition outside the cycle, such as 5:8, goes to the first entry, as the last one
        // does.
        SetStepCondition(b->Row(), b->Step(), at == end || at + 1 == end ? kConditionCycle[0] : *(at + 1));
    });
    // Counts up by one and returns from kMaxRatchet to 1.
    add("actRatchet", SNextRatchet, {Qt::Key_R}, [this](TStepBox *b) { SetStepRatchet(b->Row(), b->Step(), b->Ratchet() % kMaxRatchet + 1); });
    add("actMute", SMenuMuteRow, {Qt::Key_M}, [this](TStepBox *b) { SetRowMute(b->Row(), !RowMute(b->Row())); });
    add("actClear", SMenuClearStep, {Qt::Key_Delete, Qt::Key_Backspace}, [this](TStepBox *b) { ClearStep(b->Row(), b->Step()); });
}

QMenu *TLumoPianoRhythm::StepMenu(TStepBox *Box)
{
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("StepMenu"));
    // The box can be deleted while the menu lives, when the grid is made anew. The pointer then
    // turns null and the entry does nothing.
    QPointer<TStepBox> box(Box);
    const int r = Box->Row(), j = Box->Step();
    // Each entry acts on this step, whatever the keys would act on meanwhile.
    auto entry = [&](QMenu *into, const QString &text, const char *keysOf, std::function<void()> act) {
        QAction *a = into->addAction(text);
        if (keysOf)
            for (QAction *k : FStepActions)
                if (k->objectName() == QLatin1String(keysOf)) a->setShortcuts(k->shortcuts());
        connect(a, &QAction::triggered, this, [box, act] {
            if (box) Guarded(act);
        });
        return a;
    };
    auto radio = [&](QAction *a, QActionGroup *group, bool on) {
        a->setCheckable(true);
        // setChecked emits no triggered signal, so showing the present choice does not run the
        // entry's action.
        a->setChecked(on);
        a->setActionGroup(group);
    };
    entry(menu, Text(SMenuGhost), "actGhost", [=, this] { SetStepVelocity(r, j, kGhostVelocity); });
    entry(menu, Text(SMenuNormal), "actNormal", [=, this] { SetStepVelocity(r, j, kNoteOnVelocity); });
    entry(menu, Text(SMenuAccent), "actAccent", [=, this] { SetStepVelocity(r, j, kAccentVelocity); });
    // The last argument marks a gesture: values spun while the menu is open merge into one edit.
    NumberAction(menu, Text(SMenuVelocity), 0, 127, Box->Velocity(), [=, this](int v) { SetStepVelocity(r, j, v, true); })
        ->setObjectName(QStringLiteral("Velocity"));
    menu->addSeparator();

    QMenu *prob = menu->addMenu(Text(SMenuProbability));
    prob->setObjectName(QStringLiteral("Probability"));
    auto *probGroup = new QActionGroup(prob);
    // A value not listed here, such as 60, leaves the list without a check and shows in the number
    // field only.
    for (int p : {100, 90, 75, 50, 25, 10, 0})
        radio(entry(prob, QStringLiteral("%1 %").arg(p), nullptr, [=, this] { SetStepProbability(r, j, p); }), probGroup, Box->Probability() == p);
    NumberAction(prob, Text(SOtherValue), 0, 100, Box->Probability(), [=, this](int v) { SetStepProbability(r, j, v, true); });

    QMenu *cond = menu->addMenu(Text(SMenuCondition));
    cond->setObjectName(QStringLiteral("Condition"));
    auto *condGroup = new QActionGroup(cond);
    auto condEntry = [&](const TStepCondition &c) {
        // The action keeps its own copy of c, which it needs because the callers pass temporaries.
        radio(entry(cond, ConditionName(c), nullptr, [=, this] { SetStepCondition(r, j, c); }), condGroup, Box->Condition() == c);
    };
    for (TConditionKind k : {TConditionKind::Always, TConditionKind::First, TConditionKind::NotFirst, TConditionKind::Fill, TConditionKind::NotFill})
        condEntry({k, 0, 0});
    cond->addSeparator();
    // Gives the nine ratios from 1:2 to 4:4.
    for (uint8_t b = 2; b <= 4; ++b)
        for (uint8_t a = 1; a <= b; ++a) condEntry({TConditionKind::Ratio, a, b});
    // Any A:B up to 8: two numbers, kept valid as either changes.
    {
        auto *action = new QWidgetAction(cond);
        auto *holder = new QWidget(cond);
        auto *row = new QHBoxLayout(holder);
        row->setContentsMargins(24, 2, 8, 2);
        row->addWidget(new QLabel(Text(SOtherValue), holder));
        auto *a = new QSpinBox(holder);
        auto *b = new QSpinBox(holder);
        const bool ratio = Box->Condition().Kind == TConditionKind::Ratio;
        a->setRange(1, 8);
        b->setRange(1, 8);
        // A step without a ratio starts from 1:8. The values are set before the signals are
        // connected, so opening the menu leaves its condition alone.
        a->setValue(ratio ? Box->Condition().A : 1);
        b->setValue(ratio ? Box->Condition().B : 8);
        row->addWidget(a);
        row->addWidget(new QLabel(QStringLiteral(":"), holder));
        row->addWidget(b);
        auto apply = [this, a, b, r, j] {
            // With A at 5 and B at 4, B is raised to 5. That change runs apply again from inside,
            // and the outer call then sets the same 5:5, for which Record finds no difference.
            // Lowering B below A likewise puts it back to A.
            if (a->value() > b->value()) b->setValue(a->value());
            Guarded([&] { SetStepCondition(r, j, {TConditionKind::Ratio, static_cast<uint8_t>(a->value()), static_cast<uint8_t>(b->value())}); });
        };
        connect(a, &QSpinBox::valueChanged, holder, apply);
        connect(b, &QSpinBox::valueChanged, holder, apply);
        action->setDefaultWidget(holder);
        cond->addAction(action);
    }

    QMenu *ratchet = menu->addMenu(Text(SMenuRatchet));
    ratchet->setObjectName(QStringLiteral("Ratchet"));
    auto *ratchetGroup = new QActionGroup(ratchet);
    for (int m = 1; m <= kMaxRatchet; ++m)
        radio(entry(ratchet, RatchetName(m), nullptr, [=, this] { SetStepRatchet(r, j, m); }), ratchetGroup, Box->Ratchet() == m);
    menu->addSeparator();

    // The row's state is read again when the entry is chosen, not taken from the time the menu was
    // built.
    QAction *mute = entry(menu, Text(SMenuMuteRow), "actMute", [=, this] { SetRowMute(r, !RowMute(r)); });
    mute->setCheckable(true);
    mute->setChecked(RowMute(r));
    entry(menu, Text(SMenuClearStep), "actClear", [=, this] { ClearStep(r, j); });
    return menu;
}

void TLumoPianoRhythm::ShowStepMenu(TStepBox *Box, const QPoint &At)
{
    std::unique_ptr<QMenu> menu(StepMenu(Box));
    // Ends an earlier gesture, so that a number spun in this menu does not merge into it.
    EndGesture();
    // exec waits in its own event loop. Until it returns, the step keys act on this box even if
    // the mouse is over another.
    FMenuStep = Box;
    menu->exec(Box->mapToGlobal(At));
    FMenuStep = nullptr;
    EndGesture();  // the numbers spun in it were one edit
}

// ---- data ------------------------------------------------------------------------------------

TRhythmData TLumoPianoRhythm::RhythmData() const
{
    TRhythmData d;
    d.Count = FCount;
    d.Beats = FBeats;
    d.Steps = FSteps;
    d.Speed = FSpeed;
    d.Swing = FSwing;
    d.HumanizeTime = FHumanizeTime;
    d.HumanizeVelocity = FHumanizeVelocity;
    d.Seed = FSeed;
    // Steps beyond the present width keep their defaults, so what a wider grid held there cannot
    // make two rhythms compare as different.
    d.Rows.assign(FCount, TRhythmRow{});
    const int n = FBeats * FSteps;
    for (int r = 0; r < FCount; ++r) {
        TRhythmRow &row = d.Rows[r];
        row.Instrument = ComboBoxList[r].second->currentIndex();
        row.Loudness = SpinEditList[r].second->value();
        row.Mute = MuteButtons[r]->isChecked();
        for (int j = 0; j < n; ++j) {
            const TStepBox *box = CheckBoxList[r * n + j].second;
            row.Velocity[j] = box->Velocity();
            row.Probability[j] = box->Probability();
            row.Condition[j] = box->Condition();
            row.Ratchet[j] = box->Ratchet();
        }
    }
    return d;
}

void TLumoPianoRhythm::BuildRhythmList(bool Sorted)
{
    const TRhythmData data = RhythmData();
    // Qualified because the member function of the same name hides the free one.
    lumo::BuildRhythmList(data, FChannel, Sorted, FRhythmList);
    // What the engine plays follows every unsorted rebuild, from its next step on.
    if (!Sorted) FEngine.Publish(std::make_unique<TEngineSnapshot>(data, FChannel));
}

void TLumoPianoRhythm::Reset()
{
    // A new rhythm: one edit, which gives back the rhythm and its file when undone.
    const QString name = FFileName;
    const TRhythmFormat format = FFileFormat;
    // FCommitted is the rhythm as last recorded, so it can serve as the state to return to without
    // reading the controls again.
    const TRhythmData before = FCommitted;
    TRhythmData fresh;
    // Size and tempo stay as they are; swing, humanize and seed return to their defaults with the
    // rest.
    fresh.Count = FCount;
    fresh.Beats = FBeats;
    fresh.Steps = FSteps;
    fresh.Speed = FSpeed;
    fresh.Rows.assign(FCount, TRhythmRow{});
    ++FApplying;
    try {
        // Each step box that was marked still notifies, as a click does.
        for (auto &c : CheckBoxList) c.second->setChecked(false);
        Applied(fresh, FFileName, TRhythmFormat::Batuka);
    } catch (...) {
        // The count must come down on failure too, or Record would stay silent for good.
        --FApplying;
        throw;
    }
    --FApplying;
    FFileName.clear();  // without the file notification
    FFileFormat = TRhythmFormat::Batuka;
    // Applied has already put the new state into FCommitted. Since the controls show it, the redo
    // that comes with push is skipped.
    auto *edit = new TGridEdit(this, "New", before, FCommitted, kNoMerge, FGesture);
    edit->SetFiles(name, format, QString(), TRhythmFormat::Batuka);
    FUndo->push(edit);
}

void TLumoPianoRhythm::ForgetEdits()
{
    FUndo->clear();
    // What the controls show now becomes the base for the next edit, without being an edit itself.
    FCommitted = RhythmData();
}

void TLumoPianoRhythm::Record(const char *What, int MergeKind)
{
    if (FApplying || FHoldRebuild) return;
    TRhythmData now = RhythmData();
    // Callers may therefore record freely: a nested notification or an unchanged value adds
    // nothing to the history.
    if (now == FCommitted) return;
    auto *edit = new TGridEdit(this, What, std::move(FCommitted), now, MergeKind, FGesture);
    // Set before the push, so FCommitted is valid again by the time listeners of the undo stack
    // run. After the push edit must not be used, as merging may have deleted it.
    FCommitted = std::move(now);
    FUndo->push(edit);
}

// ---- file and export -------------------------------------------------------------------------

void TLumoPianoRhythm::SaveToFile() { WriteRhythmFile(FromQ(FFileName), RhythmData(), FFileFormat); }

void TLumoPianoRhythm::LoadFromFile()
{
    const std::string name = FromQ(FFileName);
    // A missing file is passed over in silence, and the grid, its name and its history stay as
    // they were.
    if (!FileExists(name)) return;
    TRhythmFormat format{};
    const TRhythmData data = ReadRhythmFile(name, &format);  // checked whole before the grid changes
    OpenRhythm(data, FFileName, format);
}

void TLumoPianoRhythm::OpenRhythm(const TRhythmData &Data, const QString &AFileName, TRhythmFormat Format)
{
    // The old name and format must be read before Applied overwrites them, as undo needs them.
    const QString name = FFileName;
    const TRhythmFormat format = FFileFormat;
    const TRhythmData before = FCommitted;
    Applied(Data, AFileName, Format);
    auto *edit = new TGridEdit(this, "Open", before, FCommitted, kNoMerge, FGesture);
    edit->SetFiles(name, format, AFileName, Format);
    FUndo->push(edit);
}

void TLumoPianoRhythm::ApplyRhythmData(const TRhythmData &Data)
{
    Applied(Data, FFileName, FFileFormat);
    Record("Rhythm");
}

void TLumoPianoRhythm::Applied(const TRhythmData &Data, const QString &AFileName, TRhythmFormat Format)
{
    ++FApplying;
    struct TDone {
        TLumoPianoRhythm *g;
        // Runs on an exception as well. The hold ends before Rebuild, or nothing would be
        // published. FCommitted is then read from the controls, so it has the clamped values and
        // not those passed in.
        ~TDone()
        {
            g->FHoldRebuild = false;
            g->Rebuild();
            --g->FApplying;
            g->FCommitted = g->RhythmData();
        }
    } done{this};
    if (AFileName != FFileName) SetFileName(AFileName);
    FFileFormat = Format;
    // The size comes first, because these calls make the boxes that the loop below fills. An
    // unchanged size keeps the present ones.
    SetCount(Data.Count);
    SetBeats(Data.Beats);
    SetSteps(Data.Steps);
    SetSpeed(Data.Speed);
    // From here on a marked box would publish a snapshot of its own, up to 512 times for 8 rows of
    // 64 steps.
    FHoldRebuild = true;
    // Compared before the fields are overwritten, so that the four of them lead to one notice at
    // the end.
    const bool groove = FSwing != Data.Swing || FHumanizeTime != Data.HumanizeTime || FHumanizeVelocity != Data.HumanizeVelocity || FSeed != Data.Seed;
    FSwing = std::clamp(Data.Swing, kMinSwing, kMaxSwing);
    FHumanizeTime = std::clamp(Data.HumanizeTime, 0, kMaxHumanizeTime);
    FHumanizeVelocity = std::clamp(Data.HumanizeVelocity, 0, kMaxHumanizeVelocity);
    FSeed = Data.Seed;
    const int n = FBeats * FSteps;
    for (int r = 0; r < FCount && r < static_cast<int>(Data.Rows.size()); ++r) {
        const TRhythmRow &row = Data.Rows[r];
        // An index outside the list of percussion keys is shown as no instrument.
        ComboBoxList[r].second->setCurrentIndex(row.Instrument >= 0 && row.Instrument < kPercussionKeyCount ? row.Instrument : -1);
        SpinEditList[r].second->setValue(std::clamp(row.Loudness, 1, 8));
        {
            // The toggle would call SetRowMute; the loop below sets the muted look of the boxes
            // itself.
            const QSignalBlocker quiet(MuteButtons[r]);
            MuteButtons[r]->setChecked(row.Mute);
        }
        for (int j = 0; j < n; ++j) {
            TStepBox *box = CheckBoxList[r * n + j].second;
            // The level is set before the mark, as in SetStepVelocity, so that handlers of the
            // toggle see the new one.
            if (row.Velocity[j] > 0) box->SetLevel(row.Velocity[j]);
            box->setChecked(row.Velocity[j] > 0);
            box->SetProbability(row.Probability[j]);
            box->SetCondition(row.Condition[j]);
            box->SetRatchet(row.Ratchet[j]);
            box->SetMuted(row.Mute);
        }
    }
    if (groove) RaiseGroove();
}

void TLumoPianoRhythm::ExportToFile(const QString &AFileName)
{
    // Leaves FRhythmList sorted for whoever reads it, and publishes nothing, so a rhythm being
    // played goes on undisturbed.
    BuildRhythmList(true);
    // One loop, from the same schedule the engine plays (Fill off).
    ExportRhythm(RhythmData(), FChannel, 1, LoadResourceString(SRhythmTrack), FromQ(AFileName));
}

// ---- clock -------------------------------------------------------------------------------------

void TLumoPianoRhythm::Start()
{
    // Published before the start, so the first step already plays what the grid shows.
    BuildRhythmList(false);
    // Read once, so that the tempo and the start refer to the same moment.
    const TMidiTime now = FEngine.Now();
    FEngine.SetTempo(FSpeed, now);
    FEngine.Start(now);
    // Set at once, without waiting for the engine. The count below tells ProcessEngineNotes that
    // one note is still to come for this command.
    FPlaying = true;
    ++FOwnCommands;
}

void TLumoPianoRhythm::Stop(bool Pause)
{
    // The engine ends the notes of the last step played at this moment.
    if (Pause) FEngine.Pause(FEngine.Now());
    else FEngine.Stop(FEngine.Now());
    FPlaying = false;
    ++FOwnCommands;
}

void TLumoPianoRhythm::ProcessEngineNotes()
{
    FEngine.Drain([this](const TEngineNote &n) {
        switch (n.Kind) {
        case TEngineNoteKind::Step:
            // The loop is updated and announced before the step, so a step handler already sees
            // the new loop.
            if (n.Loop != FLoop) {
                FLoop = n.Loop;
                if (FOnLoopChange) FOnLoopChange(FLoop);
            }
            if (FOnRhythmTimer) FOnRhythmTimer(n.Step);
            break;
        // After a quick Start and Stop two notes are on their way and FPlaying is already false.
        // Started lowers the count to 1 and Stopped to 0, and neither touches FPlaying. Only a
        // note that arrives at 0, from a change not made here, sets it. FOnPlayingChange hears of
        // them in either case.
        case TEngineNoteKind::Started:
        case TEngineNoteKind::Paused:
        case TEngineNoteKind::Stopped:
            // Our own commands set the state at once; a later one may already be queued.
            if (FOwnCommands > 0) --FOwnCommands;
            else FPlaying = n.Kind == TEngineNoteKind::Started;
            if (FOnPlayingChange) FOnPlayingChange(n.Kind == TEngineNoteKind::Started);
            break;
        }
    });
}

}  // namespace lumo
