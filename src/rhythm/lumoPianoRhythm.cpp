#include "lumoPianoRhythm.h"

#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoStrings.h"

#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QSocketNotifier>
#include <QSpinBox>

namespace lumo {

namespace {
constexpr int kRowPitch = 25;         ///< px between rows
constexpr int kStepPitch = 23;        ///< px between step boxes
constexpr int kEdgeWidth = 2;         ///< px of a sunken window edge
const QColor kBeatColor(166, 202, 240);  ///< sky blue: first step of each beat

int ClampWidth(int v) { return std::clamp(v, 1, 8); }

// Screen updates are held while controls are rebuilt, so they appear at once.
class TUpdateLock {
public:
    explicit TUpdateLock(QWidget *w) : FWidget(w), FWas(w->updatesEnabled()) { w->setUpdatesEnabled(false); }
    ~TUpdateLock() { FWidget->setUpdatesEnabled(FWas); }

private:
    QWidget *FWidget;
    bool FWas;
};
}  // namespace

TLumoPianoRhythm::TLumoPianoRhythm(QWidget *AOwner)
    : QScrollArea(AOwner), FOwner(AOwner), FContent(new QWidget), FColumnMark(new QWidget(FContent))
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
    CreateRowControls();
    CreateStepBoxes();
    FEngine.SetTempo(FSpeed, FEngine.Now());
    FEngineNotifier = new QSocketNotifier(FEngine.NotifyFd(), QSocketNotifier::Read, this);
    connect(FEngineNotifier, &QSocketNotifier::activated, this, [this] { Guarded([&] { ProcessEngineNotes(); }); });
}

TLumoPianoRhythm::~TLumoPianoRhythm()
{
    FEngine.Stop(FEngine.Now());
    FEngine.SetSink(nullptr);  // the Stop's note-offs go out first
    FRhythmList.clear();
}

// ---- properties ------------------------------------------------------------------------------

void TLumoPianoRhythm::SetFileName(const QString &Value)
{
    FFileName = Value;
    if (FOnFileChanged) FOnFileChanged(this);
}

void TLumoPianoRhythm::SetCount(int Value)
{
    Value = ClampWidth(Value);
    if (Value == FCount) return;
    FCount = Value;
    CreateRowControls();
    CreateStepBoxes();
    Rebuild();
}

void TLumoPianoRhythm::SetBeats(int Value)
{
    Value = ClampWidth(Value);
    if (Value == FBeats) return;
    FBeats = Value;
    if (FOnBeatsChange) FOnBeatsChange(Value);
    CreateStepBoxes();
    Rebuild();
}

void TLumoPianoRhythm::SetSteps(int Value)
{
    Value = ClampWidth(Value);
    if (Value == FSteps) return;
    FSteps = Value;
    if (FOnStepsChange) FOnStepsChange(Value);
    CreateStepBoxes();
    Rebuild();
}

void TLumoPianoRhythm::SetSpeed(int32_t Value)
{
    if (Value == FSpeed) return;
    FSpeed = Value;
    FEngine.SetTempo(Value, FEngine.Now());
    if (FOnSpeedChange) FOnSpeedChange(Value);
}

void TLumoPianoRhythm::SetAutoWidth(bool Value)
{
    FAutoWidth = Value;
    if (Value) ApplyAutoWidth();
}

void TLumoPianoRhythm::SetChannel(int Value)
{
    if (Value == FChannel) return;
    FChannel = static_cast<uint8_t>(std::clamp(Value, 1, 16));
}

// ---- rows --------------------------------------------------------------------------------------

void TLumoPianoRhythm::CreateRowControls()
{
    TUpdateLock hold(this);
    for (auto &c : ComboBoxList) delete c.second;
    for (auto &s : SpinEditList) delete s.second;
    ComboBoxList.clear();
    SpinEditList.clear();
    QStringList items;
    for (const auto &k : PercussionKeys) items << QStringLiteral("%1: %2").arg(k.iData).arg(QLatin1String(k.sName));
    for (int r = 0; r < FCount; ++r) {
        auto *box = new QComboBox(FContent);
        box->setObjectName(QStringLiteral("cbbProgram%1").arg(r));
        for (int i = 0; i < items.size(); ++i) box->addItem(items[i], PercussionKeys[i].iData);
        box->setCurrentIndex(-1);
        box->setMaxVisibleItems(16);
        box->view()->setMinimumWidth(170);
        box->setGeometry(8, 8 + kRowPitch * r, 121, box->sizeHint().height());
        connect(box, &QComboBox::activated, this, [this, box](int) { DoProgramChange(box); });
        box->show();
        ComboBoxList.emplace_back(QString::number(r), box);

        auto *edit = new QSpinBox(FContent);
        edit->setObjectName(QStringLiteral("seVolume%1").arg(r));
        edit->setRange(1, 8);
        edit->setValue(8);
        edit->setGeometry(135, 8 + kRowPitch * r, 36, box->sizeHint().height());
        connect(edit, &QSpinBox::valueChanged, this, [this, edit](int) { DoVolumeChange(edit); });
        edit->show();
        SpinEditList.emplace_back(QString::number(r), edit);
    }
}

void TLumoPianoRhythm::CreateStepBoxes()
{
    TUpdateLock hold(this);
    for (auto &c : CheckBoxList) delete c.second;
    CheckBoxList.clear();
    const int n = FBeats * FSteps;
    for (int r = 0; r < FCount; ++r) {
        for (int j = 0; j < n; ++j) {
            auto *box = new QCheckBox(FContent);
            box->setObjectName(QStringLiteral("cbIndex%1").arg(r * n + j));
            box->setGeometry(174 + kStepPitch * j, 10 + kRowPitch * r, 17, 17);
            if (j % FSteps == 0) {
                box->setAutoFillBackground(true);
                box->setBackgroundRole(QPalette::Window);
                QPalette pal = box->palette();
                pal.setColor(QPalette::Window, kBeatColor);
                pal.setColor(QPalette::Base, kBeatColor);
                box->setPalette(pal);
            }
            connect(box, &QCheckBox::toggled, this, [this, box](bool) { DoStepClick(box); });
            box->show();
            CheckBoxList.emplace_back(QString::number(j), box);
        }
    }
    FContent->resize(174 + kStepPitch * n + 4, 8 + kRowPitch * FCount + 4);
    if (FPlayingColumn >= n) FPlayingColumn = -1;
    PlaceColumnMark();
    ApplyAutoWidth();
}

void TLumoPianoRhythm::ApplyAutoWidth()
{
    if (!FAutoWidth || !FOwner) return;
    FOwner->setFixedWidth(std::max(FMinOwnerWidth, 182 + kStepPitch * FBeats * FSteps + 2 * kEdgeWidth));
}

void TLumoPianoRhythm::SetMinOwnerWidth(int Value)
{
    if (Value == FMinOwnerWidth) return;
    FMinOwnerWidth = Value;
    ApplyAutoWidth();
}

void TLumoPianoRhythm::SetPlayingColumn(int Step)
{
    if (Step < 0 || Step >= FBeats * FSteps) Step = -1;
    if (Step == FPlayingColumn) return;
    FPlayingColumn = Step;
    PlaceColumnMark();
}

void TLumoPianoRhythm::PlaceColumnMark()
{
    if (FPlayingColumn < 0) {
        FColumnMark->hide();
        return;
    }
    // Mostly the theme's highlight over its window colour: clear in light and dark themes alike.
    const QPalette &theme = palette();
    const QColor hi = theme.color(QPalette::Highlight), bg = theme.color(QPalette::Window);
    QPalette pal = FColumnMark->palette();
    pal.setColor(QPalette::Window, QColor((3 * hi.red() + bg.red()) / 4, (3 * hi.green() + bg.green()) / 4, (3 * hi.blue() + bg.blue()) / 4));
    FColumnMark->setPalette(pal);
    FColumnMark->setGeometry(174 + kStepPitch * FPlayingColumn - 3, 4, kStepPitch, kRowPitch * FCount + 4);
    FColumnMark->lower();  // behind the step boxes
    FColumnMark->show();
}

void TLumoPianoRhythm::DoProgramChange(QComboBox *Box)
{
    if (FOnRhythmChange) FOnRhythmChange(Box);
    Rebuild();
}

void TLumoPianoRhythm::DoVolumeChange(QSpinBox *Edit)
{
    if (FOnVolumeChange) FOnVolumeChange(Edit);
    Rebuild();
}

void TLumoPianoRhythm::DoStepClick(QCheckBox *Box)
{
    if (FOnRhythmClick) FOnRhythmClick(Box);
    Rebuild();
}

void TLumoPianoRhythm::Rebuild()
{
    if (!FHoldRebuild) BuildRhythmList(false);
}

TRhythmData TLumoPianoRhythm::RhythmData() const
{
    TRhythmData d;
    d.Count = FCount;
    d.Beats = FBeats;
    d.Steps = FSteps;
    d.Speed = FSpeed;
    d.Rows.assign(FCount, TRhythmRow{});
    const int n = FBeats * FSteps;
    for (int r = 0; r < FCount; ++r) {
        d.Rows[r].Instrument = ComboBoxList[r].second->currentIndex();
        d.Rows[r].Loudness = SpinEditList[r].second->value();
        for (int j = 0; j < n; ++j) d.Rows[r].Velocity[j] = CheckBoxList[r * n + j].second->isChecked() ? kNoteOnVelocity : 0;
    }
    return d;
}

void TLumoPianoRhythm::BuildRhythmList(bool Sorted)
{
    const TRhythmData data = RhythmData();
    lumo::BuildRhythmList(data, FChannel, Sorted, FRhythmList);
    // What the engine plays follows every unsorted rebuild, from its next step on.
    if (!Sorted) FEngine.Publish(std::make_unique<TEngineSnapshot>(data, FChannel));
}

void TLumoPianoRhythm::Reset()
{
    for (auto &c : CheckBoxList) c.second->setChecked(false);
    for (auto &s : SpinEditList) s.second->setValue(8);
    for (auto &c : ComboBoxList) c.second->setCurrentIndex(-1);
    FFileName.clear();
}

// ---- file and export -------------------------------------------------------------------------

void TLumoPianoRhythm::SaveToFile() { SaveRhythmFile(FromQ(FFileName), RhythmData()); }

void TLumoPianoRhythm::LoadFromFile()
{
    const std::string name = FromQ(FFileName);
    if (!FileExists(name)) return;
    ApplyRhythmData(LoadRhythmFile(name));  // checked whole before the grid changes
}

void TLumoPianoRhythm::ApplyRhythmData(const TRhythmData &Data)
{
    SetCount(Data.Count);
    SetBeats(Data.Beats);
    SetSteps(Data.Steps);
    SetSpeed(Data.Speed);
    FHoldRebuild = true;
    try {
        const int n = FBeats * FSteps;
        for (int r = 0; r < FCount; ++r) {
            const TRhythmRow &row = Data.Rows[r];
            ComboBoxList[r].second->setCurrentIndex(row.Instrument);
            SpinEditList[r].second->setValue(std::clamp(row.Loudness, 1, 8));
            for (int j = 0; j < n; ++j) CheckBoxList[r * n + j].second->setChecked(row.Velocity[j] != 0);
        }
    } catch (...) {
        FHoldRebuild = false;
        Rebuild();
        throw;
    }
    FHoldRebuild = false;
    Rebuild();
}

void TLumoPianoRhythm::ExportToFile(const QString &AFileName)
{
    BuildRhythmList(true);
    ExportRhythmList(FRhythmList, FBeats, FSpeed, FChannel, LoadResourceString(SRhythmTrack), FromQ(AFileName));
}

// ---- clock -------------------------------------------------------------------------------------

void TLumoPianoRhythm::Start()
{
    BuildRhythmList(false);
    const TMidiTime now = FEngine.Now();
    FEngine.SetTempo(FSpeed, now);
    FEngine.Start(now);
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
            if (FOnRhythmTimer) FOnRhythmTimer(n.Step);
            break;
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
