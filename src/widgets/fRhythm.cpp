// SPDX-License-Identifier: GPL-3.0-or-later
#include "fRhythm.h"

#include "fOption2.h"
#include "lumoApp.h"
#include "lumoMidiDevices.h"
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "lumoPianoRhythm.h"
#include "lumoStrings.h"
#include "oscListener.h"
#include "settingsKeys.h"
#include "chainEditor.h"
#include "patternStrip.h"
#include "recoveryKeeper.h"
#include "rhythmPlayer.h"
#include "rhythmRender.h"
#include "uLanguage.h"

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QDir>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFile>
#include <QInputDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QMenu>
#include <QMimeData>
#include <QPushButton>
#include <QRegularExpressionValidator>
#include <QSlider>
#include <QSocketNotifier>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QTimer>
#include <QToolButton>
#include <QUndoStack>
#include <QVBoxLayout>

#include <cstdio>

static void InitIconResources() { Q_INIT_RESOURCE(icons); }

namespace lumo {

namespace {
constexpr int kClientWidth = 548;   ///< px, designed; the grid's width rule takes over
constexpr int kClientHeight = 345;  ///< px
const QColor kDisplayColor(128, 0, 0);  ///< maroon

QLabel *DisplayLabel(const QString &text, QColor color, QWidget *parent, const char *name)
{
    auto *l = new QLabel(text, parent);
    l->setObjectName(QLatin1String(name));
    QFont f = l->font();
    f.setBold(true);
    f.setPointSizeF(f.pointSizeF() * 1.5);
    l->setFont(f);
    QPalette pal = l->palette();
    pal.setColor(QPalette::WindowText, color);
    l->setPalette(pal);
    return l;
}

QString Text(uint32_t Id) { return ToQ(LoadResourceString(Id)); }

// Whether the window was shown when the session was saved.
constexpr const char *kSessionSection = "Session";
constexpr const char *kShowWindowKey = "ShowWindow";

// The filters of the rhythm file dialogs; the native format first.
QString RhyFilter() { return QStringLiteral("Sonavo Rhythm File (*.rhy)"); }
QString AllFilter() { return QStringLiteral("All File (*)"); }

QFrame *Lowered(QWidget *parent, const char *name)
{
    auto *f = new QFrame(parent);
    f->setObjectName(QLatin1String(name));
    f->setFrameShape(QFrame::Panel);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}
}  // namespace

TfrmRhythm::TfrmRhythm(const QString &LastRhythmPath, QWidget *parent, const QString &StartFile, TRhythmPlayer *Player)
    : QMainWindow(parent), FLastRhythmPath(LastRhythmPath.isEmpty() ? LastRhythmFilePath() : LastRhythmPath),
      FStartFile(StartFile)
{
    if (!Player) {
        FOwnModel = std::make_unique<TRhythmModel>();
        FOwnPlayer = std::make_unique<TRhythmPlayer>(*FOwnModel);
        Player = FOwnPlayer.get();
    }
    FPlayer = Player;
    RunFileDialog = [](QFileDialog *d) { return d->exec() == QDialog::Accepted && !d->selectedFiles().isEmpty() ? d->selectedFiles().first() : QString(); };
    BuildForm();
    FormCreate();
    StartRemote();
}

TfrmRhythm::~TfrmRhythm()
{
    // Nothing of the widgets that go with this window reaches it any more (a field losing the
    // focus on the way out says it finished editing).
    qApp->removeEventFilter(this);
    for (QWidget *w : findChildren<QWidget *>()) disconnect(w, nullptr, this, nullptr);
    // The grid's undo stack empties when it goes, after this window's own parts.
    disconnect(LumoPianoRhythm1->UndoStack(), nullptr, this, nullptr);
    FSession.reset();
    FOsc.reset();
    FRemote.reset();
    Guarded([&] { FormDestroy(); });
    // The player tells this window nothing more.
    FPlayer->OnStep = {};
    FPlayer->OnLoop = {};
    FPlayer->OnState = {};
    FPlayer->OnTempoShown = {};
    FPlayer->OnFill = {};
    FPlayer->OnStatus = {};
    FPlayer->OnSettingsEdited = {};
    FPlayer->Edit = {};
    FPlayer->OnRecording = {};
    FPlayer->OnMetronome = {};
    FPlayer->Devices().SetOnDeviceProblem({});
    FPlayer->Devices().SetOnNotice({});
    // The options dialog writes the settings and closes the devices first; one made by the Options
    // command goes here. The grid lets go of the model before the player (and a model of its own) go.
    delete frmOption.data();
    LumoPianoRhythm1->SetModel(nullptr);
    FPlayer = nullptr;  // the event filter looks at it until this window is gone
    FOwnPlayer.reset();
    FOwnModel.reset();
}

void TfrmRhythm::BuildForm()
{
    InitIconResources();
    setObjectName(QStringLiteral("frmRhythm"));
    setWindowTitle(QStringLiteral("Batuka Rhythm Generator"));
    setWindowIcon(QIcon(QStringLiteral(":/icons/batuka.png")));
    if (QApplication::windowIcon().isNull()) QApplication::setWindowIcon(windowIcon());  // the About box shows it

    ActionList1 = new TActionList(this);
    ActionList1->setObjectName(QStringLiteral("ActionList1"));
    auto makeAction = [&](const char *name, const QString &caption, const QString &hint, const char *icon,
                          void (TfrmRhythm::*handler)()) {
        auto *a = new QAction(QIcon(QStringLiteral(":/icons/%1.png").arg(QLatin1String(icon))), caption, ActionList1);
        a->setObjectName(QLatin1String(name));
        a->setToolTip(hint);
        a->setProperty("hint", hint);
        if (handler) connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
        return a;
    };
    actStart = makeAction("actStart", "Start", "Start", "start", &TfrmRhythm::actStartExecute);
    actPause = makeAction("actPause", "Pause", "Pause", "pause", &TfrmRhythm::actPauseExecute);
    actStop = makeAction("actStop", "Stop", "Stop", "stop", &TfrmRhythm::actStopExecute);
    actOpen = makeAction("actOpen", "Open", "Open", "open", &TfrmRhythm::actOpenExecute);
    actSave = makeAction("actSave", "Save", "Save", "save", &TfrmRhythm::actSaveExecute);
    actExport = makeAction("actExport", "Export", "Export", "export", &TfrmRhythm::actExportExecute);
    actClose = makeAction("actClose", "Close", "Close", "close", &TfrmRhythm::actCloseExecute);
    actNew = makeAction("actNew", "New", "New", "new", &TfrmRhythm::actNewExecute);
    actOptions = makeAction("actOptions", "Options", QString(), "options", &TfrmRhythm::actOptionsExecute);
    actSaveAs = makeAction("actSaveAs", "Save As...", "Save As", "save", &TfrmRhythm::actSaveAsExecute);
    actUndo = makeAction("actUndo", "Undo", "Undo", "undo", &TfrmRhythm::actUndoExecute);
    actRedo = makeAction("actRedo", "Redo", "Redo", "redo", &TfrmRhythm::actRedoExecute);
    actTap = makeAction("actTap", "Tap", "Tap the tempo", "tap", &TfrmRhythm::actTapExecute);
    actRecord = makeAction("actRecord", "Record", "Record from the pads", "record", nullptr);
    actRecord->setCheckable(true);
    actRecord->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_R));
    connect(actRecord, &QAction::toggled, this, [this](bool On) { Guarded([&] { FPlayer->SetRecording(On); }); });
    actMetronome = makeAction("actMetronome", "Click", "Metronome", "metronome", nullptr);
    actMetronome->setCheckable(true);
    actMetronome->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_M));
    connect(actMetronome, &QAction::toggled, this, [this](bool On) { Guarded([&] { FPlayer->SetMetronome(On); }); });
    // Like Space: wherever the focus is, but in a text or number being edited.
    actTap->setShortcut(Qt::Key_T);
    // The desktop's usual keys; there is no standard one for Export.
    actNew->setShortcut(QKeySequence::New);
    actOpen->setShortcut(QKeySequence::Open);
    actSave->setShortcut(QKeySequence::Save);
    actSaveAs->setShortcut(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_S));
    actUndo->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Z));
    actRedo->setShortcuts({QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Z), QKeySequence(Qt::CTRL | Qt::Key_Y)});
    actUndo->setEnabled(false);
    actRedo->setEnabled(false);
    addAction(actSaveAs);  // its place is the Save button's menu
    actExport->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    actClose->setShortcuts(QKeySequence::keyBindings(QKeySequence::Close) + QKeySequence::keyBindings(QKeySequence::Quit));
    // Space works wherever the focus is, except in a text or number being edited: those
    // fields claim the key for themselves before any shortcut sees it.
    actStartStop = new QAction(this);
    actStartStop->setObjectName(QStringLiteral("actStartStop"));
    actStartStop->setShortcut(Qt::Key_Space);
    connect(actStartStop, &QAction::triggered, this, [this] {
        QAction *a = FPlayer->Playing() ? actStop : actStart;
        if (a->isEnabled()) a->trigger();
    });
    addAction(actStartStop);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ToolBar1->setIconSize(QSize(20, 20));
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    for (QAction *a : {actStart, actPause, actStop, actRecord, actMetronome, actTap, static_cast<QAction *>(nullptr), actOpen, actNew, actSave,
                       static_cast<QAction *>(nullptr), actUndo, actRedo, static_cast<QAction *>(nullptr), actOptions,
                       actExport, static_cast<QAction *>(nullptr), actClose}) {
        if (!a) {
            ToolBar1->addSeparator();
            continue;
        }
        ToolBar1->addAction(a);
        if (auto *b = qobject_cast<QToolButton *>(ToolBar1->widgetForAction(a))) b->setMinimumSize(44, 36);
    }
    if (auto *save = qobject_cast<QToolButton *>(ToolBar1->widgetForAction(actSave))) {
        auto *more = new QMenu(save);
        more->addAction(actSaveAs);
        save->setMenu(more);
        save->setPopupMode(QToolButton::MenuButtonPopup);
    }
    addToolBar(Qt::TopToolBarArea, ToolBar1);

    auto *central = new QWidget(this);
    auto *column = new QVBoxLayout(central);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    Panel1 = Lowered(central, "Panel1");
    Panel1->setFixedHeight(75);
    auto *row = new QHBoxLayout(Panel1);
    row->setContentsMargins(8, 6, 6, 6);
    row->setSpacing(8);
    auto *spins = new QGridLayout;
    spins->setVerticalSpacing(6);
    Label1 = new QLabel(QStringLiteral("Beats:"), Panel1);
    Label1->setObjectName(QStringLiteral("Label1"));
    Label1->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    speditBeats = new QSpinBox(Panel1);
    speditBeats->setObjectName(QStringLiteral("speditBeats"));
    Label2 = new QLabel(QStringLiteral("Steps per beat:"), Panel1);
    Label2->setObjectName(QStringLiteral("Label2"));
    Label2->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    speditSteps = new QSpinBox(Panel1);
    speditSteps->setObjectName(QStringLiteral("speditSteps"));
    for (QSpinBox *s : {speditBeats, speditSteps}) {
        s->setRange(1, 8);  // the grid and its file hold at most 8 x 8
        s->setValue(4);
        s->setFixedWidth(48);
    }
    spins->addWidget(Label1, 0, 0);
    spins->addWidget(speditBeats, 0, 1);
    spins->addWidget(Label2, 1, 0);
    spins->addWidget(speditSteps, 1, 1);
    row->addLayout(spins);

    Panel3 = Lowered(Panel1, "Panel3");
    auto *display = new QVBoxLayout(Panel3);
    display->setContentsMargins(2, 2, 2, 2);
    display->setSpacing(2);
    Panel4 = new QFrame(Panel3);
    Panel4->setObjectName(QStringLiteral("Panel4"));
    Panel4->setAutoFillBackground(true);
    QPalette maroon = Panel4->palette();
    maroon.setColor(QPalette::Window, kDisplayColor);
    Panel4->setPalette(maroon);
    auto *strip = new QHBoxLayout(Panel4);
    strip->setContentsMargins(8, 1, 8, 1);
    StaticText2 = DisplayLabel(QStringLiteral("Step:"), Qt::yellow, Panel4, "StaticText2");
    lblStep = DisplayLabel(QStringLiteral("1"), Qt::white, Panel4, "lblStep");
    // Wide enough for any step (64 at most) and of a fixed size: a new number each step then
    // repaints the label alone instead of laying out the window again.
    lblStep->setFixedSize(lblStep->fontMetrics().horizontalAdvance(QStringLiteral("88")) + 2, lblStep->sizeHint().height());
    StaticText4 = DisplayLabel(QStringLiteral("Speed:"), Qt::yellow, Panel4, "StaticText4");
    lblSpeed = DisplayLabel(QStringLiteral("120"), Qt::white, Panel4, "lblSpeed");
    StaticTextLoop = DisplayLabel(QStringLiteral("Loop:"), Qt::yellow, Panel4, "StaticTextLoop");
    lblLoop = DisplayLabel(QStringLiteral("1"), Qt::white, Panel4, "lblLoop");
    strip->addWidget(StaticText2);
    strip->addWidget(lblStep);
    strip->addSpacing(16);
    strip->addWidget(StaticTextLoop);
    strip->addWidget(lblLoop);
    StaticTextLoop->hide();
    lblLoop->hide();
    strip->addSpacing(24);
    strip->addWidget(StaticText4);
    strip->addWidget(lblSpeed);
    strip->addStretch(1);
    display->addWidget(Panel4);
    TrackBar1 = new QSlider(Qt::Horizontal, Panel3);
    TrackBar1->setObjectName(QStringLiteral("TrackBar1"));
    TrackBar1->setRange(kMinSpeed, kMaxSpeed);
    TrackBar1->setValue(120);
    TrackBar1->setTickPosition(QSlider::TicksBelow);
    TrackBar1->setTickInterval(10);
    TrackBar1->setPageStep(10);
    display->addWidget(TrackBar1);
    row->addWidget(Panel3, 1);
    column->addWidget(Panel1);
    BuildGroovePanel(central);
    column->addWidget(Panel5);
    PatternStrip1 = new TPatternStrip(central);
    column->addWidget(PatternStrip1);

    Panel2 = new QFrame(central);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    auto *gridHolder = new QVBoxLayout(Panel2);
    gridHolder->setContentsMargins(0, 0, 0, 0);
    LumoPianoRhythm1 = new TLumoPianoRhythm(this);
    LumoPianoRhythm1->SetModel(&FPlayer->Model());
    LumoPianoRhythm1->setObjectName(QStringLiteral("LumoPianoRhythm1"));
    gridHolder->addWidget(LumoPianoRhythm1);
    column->addWidget(Panel2, 1);
    setCentralWidget(central);

    StatusBar1 = new QStatusBar(this);
    StatusBar1->setObjectName(QStringLiteral("StatusBar1"));
    StatusBar1->setSizeGripEnabled(false);
    StatusBar1->setFixedHeight(19 + 2);
    StatusLabel = new QLabel(StatusBar1);
    StatusLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    StatusBar1->addWidget(StatusLabel, 1);
    StatusLabel->setMinimumWidth(1);  // the label never widens the fixed window
    StatusLabel->installEventFilter(this);
    setStatusBar(StatusBar1);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);

    LumoMidiDevices1 = &FPlayer->Devices();

    // Count and Beats first, then the callbacks: the spin edits show the grid from here on.
    LumoPianoRhythm1->SetCount(8);
    LumoPianoRhythm1->SetBeats(4);
    LumoPianoRhythm1->SetOnRhythmSpeed([this](int32_t v) {
        lblSpeed->setText(QString::number(v));
        TrackBar1->setValue(v);  // held within 30..240; reports only a real change
    });
    LumoPianoRhythm1->SetOnRhythmBeats([this](int32_t v) { speditBeats->setValue(v); });
    LumoPianoRhythm1->SetOnRhythmSteps([this](int32_t v) { speditSteps->setValue(v); });
    LumoPianoRhythm1->SetOnRhythmClick([this](QObject *) { SetStatusText(QString()); });
    ShowGroove();
    LumoPianoRhythm1->SetOnGrooveChange([this](QObject *) { ShowGroove(); });
    FPlayer->OnLoop = [this](int32_t loop) { lblLoop->setText(QString::number(loop)); };
    // The bank: the strip shows it and asks; edits go through the grid (one undo step each),
    // choosing and the chain through the player.
    PatternStrip1->ShowBank(FPlayer->Model().Bank());
    LumoPianoRhythm1->SetOnBankChange([this](QObject *) {
        PatternStrip1->ShowBank(FPlayer->Model().Bank());
        ShowPatternState();
    });
    PatternStrip1->OnChoose = [this](int p) { ChoosePattern(p); };
    PatternStrip1->OnAdd = [this] { LumoPianoRhythm1->AddPattern(); };
    PatternStrip1->OnCopy = [this](int from, int to) { LumoPianoRhythm1->CopyPattern(from, to); };
    PatternStrip1->OnClear = [this](int p) { LumoPianoRhythm1->ClearPattern(p); };
    PatternStrip1->OnRename = [this](int p) { RenamePattern(p); };
    PatternStrip1->OnDelete = [this](int p) { LumoPianoRhythm1->DeletePattern(p); };
    PatternStrip1->OnChain = [this](bool on) { FPlayer->SetChainMode(on); };
    PatternStrip1->OnEditChain = [this] { EditChain(); };
    FPlayer->OnPatternState = [this] { ShowPatternState(); };
    for (int i = 0; i < 9; ++i) {
        auto *a = new QAction(this);
        a->setObjectName(QStringLiteral("actPattern%1").arg(i + 1));
        a->setShortcut(QKeySequence(Qt::CTRL | static_cast<Qt::Key>(Qt::Key_1 + i)));
        connect(a, &QAction::triggered, this, [this, i] { Guarded([&] { ChoosePattern(i); }); });
        addAction(a);
        actPatterns.push_back(a);
    }
    QUndoStack *undo = LumoPianoRhythm1->UndoStack();
    // Every edit, undo and redo reaches the recovery copy within seconds.
    FRecovery = new TRecoveryKeeper(ChangeFileExt(FLastRhythmPath, QStringLiteral(".recovered.batuka")),
                                    [this] { return LumoPianoRhythm1->Model().Bank(); }, this);
    connect(undo, &QUndoStack::indexChanged, FRecovery, [this] { FRecovery->Edited(); });
    connect(undo, &QUndoStack::canUndoChanged, actUndo, &QAction::setEnabled);
    connect(undo, &QUndoStack::canRedoChanged, actRedo, &QAction::setEnabled);
    FPlayer->OnStep = [this](int32_t step) {
        lblStep->setText(QString::number(step + 1));
        LumoPianoRhythm1->SetPlayingColumn(step);
    };
    // Nothing is lit once playing has ended, also when the engine ended it by itself; a pause
    // (its action disabled by then) keeps the paused step lit.
    FPlayer->OnState = [this](TPlayerState state) {
        const bool playing = state == TPlayerState::Playing;
        if (playing) {
            StaticTextLoop->show();
            lblLoop->show();
        }
        PlayingChanged(playing);  // first: a pause by the followed transport keeps its step lit
        if (!playing && actPause->isEnabled()) LumoPianoRhythm1->SetPlayingColumn(-1);
    };
    // A followed tempo is shown, not written back; the own one when following ends.
    FPlayer->OnTempoShown = [this](int bpm) { ShowTempo(bpm); };
    FPlayer->OnFill = [this](bool) { UpdateFill(); };
    FPlayer->OnStatus = [this](const std::string &text, const std::string &detail) {
        QString t = TranslateText(ToQ(text));
        if (t.contains(QLatin1String("%1"))) t = t.arg(ToQ(detail));
        SetStatusText(t);
    };
    FPlayer->OnSettingsEdited = [this] { SettingsEdited(); };
    // A control that changes the rhythm (tap, tempo, a mute) is one edit, undone as any other; a
    // recording pass is one edit as a whole.
    FPlayer->Edit = [this](const char *what, const std::function<void()> &change) {
        if (FRecordPass) change();
        else LumoPianoRhythm1->Edit(what, change);
    };
    FPlayer->OnRecording = [this](bool On) {
        const QSignalBlocker quiet(actRecord);
        actRecord->setChecked(On);
        FRecordPass = On;
        if (!On) LumoPianoRhythm1->Edit("Record", [] {});
    };
    FPlayer->OnMetronome = [this](bool On) {
        const QSignalBlocker quiet(actMetronome);
        actMetronome->setChecked(On);
    };
    for (int fd : FPlayer->WatchFds()) {
        auto *n = new QSocketNotifier(fd, QSocketNotifier::Read, this);
        connect(n, &QSocketNotifier::activated, this, [this] { Guarded([&] { FPlayer->Process(); }); });
    }
    // Ports come and go: the player follows them a few times a second.
    auto *hotPlug = new QTimer(this);
    hotPlug->setObjectName(QStringLiteral("HotPlugPoll"));
    connect(hotPlug, &QTimer::timeout, this, [this] { Guarded([&] { FPlayer->Poll(); }); });
    hotPlug->start(250);
    LumoMidiDevices1->SetOnDeviceProblem([this](bool, int32_t, const std::string &Device, const TMidiProblem &Problem) {
        SetStatusText(DeviceProblemText(Device, Problem));
    });
    LumoMidiDevices1->SetOnNotice([this](const TMidiProblem &Notice) {
        QString text = TranslateText(ToQ(Notice.Reason));
        if (text.contains(QLatin1String("%1"))) text = text.arg(ToQ(Notice.Detail));
        SetStatusText(text);
    });
    connect(speditBeats, &QSpinBox::valueChanged, this, [this] { Guarded([&] { speditStepsChange(); }); });
    connect(speditSteps, &QSpinBox::valueChanged, this, [this] { Guarded([&] { speditStepsChange(); }); });
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { Guarded([&] { TrackBar1Change(); }); });
    connect(TrackBar1, &QSlider::sliderReleased, LumoPianoRhythm1, [this] { LumoPianoRhythm1->EndGesture(); });
    // Fill follows the key F wherever it is pressed in this window.
    qApp->installEventFilter(this);

    // A fixed window whose width follows the grid. The height holds all eight rows with this
    // toolkit's tool-bar and font metrics, which run taller than the designed 345 pixels.
    const int gridHeight = 8 + 25 * kMaxRows + 8;
    setFixedHeight(std::max(kClientHeight, ToolBar1->sizeHint().height() + Panel1->height() + Panel5->sizeHint().height() +
                                               PatternStrip1->sizeHint().height() +
                                               gridHeight + StatusBar1->height()));
    if (width() < 100) resize(kClientWidth, height());
    LumoPianoRhythm1->setFocus();  // so that Space plays from the start, not in a spin edit
}

void TfrmRhythm::BuildGroovePanel(QWidget *Parent)
{
    Panel5 = Lowered(Parent, "Panel5");
    auto *row = new QHBoxLayout(Panel5);
    row->setContentsMargins(8, 3, 6, 3);
    row->setSpacing(6);
    auto label = [&](const char *text, const char *name) {
        auto *l = new QLabel(QLatin1String(text), Panel5);
        l->setObjectName(QLatin1String(name));
        row->addWidget(l);
        return l;
    };
    label("Swing:", "Label3");
    sliderSwing = new QSlider(Qt::Horizontal, Panel5);
    sliderSwing->setObjectName(QStringLiteral("sliderSwing"));
    sliderSwing->setRange(kMinSwing, kMaxSwing);
    sliderSwing->setPageStep(4);
    sliderSwing->setFixedWidth(80);
    sliderSwing->setToolTip(QStringLiteral("How late every second step comes: 50 % is straight, 66 % a triplet feel, 75 % dotted"));
    row->addWidget(sliderSwing);
    lblSwing = new QLabel(Panel5);
    lblSwing->setObjectName(QStringLiteral("lblSwing"));
    lblSwing->setMinimumWidth(lblSwing->fontMetrics().horizontalAdvance(QStringLiteral("75 %")) + 2);
    row->addWidget(lblSwing);
    row->addSpacing(6);
    label("Humanize:", "Label4");
    speditHumanizeTime = new QSpinBox(Panel5);
    speditHumanizeTime->setObjectName(QStringLiteral("speditHumanizeTime"));
    speditHumanizeTime->setRange(0, kMaxHumanizeTime);
    speditHumanizeTime->setSuffix(QStringLiteral(" ms"));
    speditHumanizeTime->setToolTip(QStringLiteral("How far each note may move in time, at most"));
    row->addWidget(speditHumanizeTime);
    speditHumanizeVelocity = new QSpinBox(Panel5);
    speditHumanizeVelocity->setObjectName(QStringLiteral("speditHumanizeVelocity"));
    speditHumanizeVelocity->setRange(0, kMaxHumanizeVelocity);
    speditHumanizeVelocity->setPrefix(QStringLiteral("\u00B1"));
    speditHumanizeVelocity->setToolTip(QStringLiteral("How far the velocity of each note may vary, at most"));
    row->addWidget(speditHumanizeVelocity);
    row->addSpacing(6);
    label("Seed:", "Label5");
    editSeed = new QLineEdit(Panel5);
    editSeed->setObjectName(QStringLiteral("editSeed"));
    editSeed->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{1,10}")), editSeed));
    editSeed->setToolTip(QStringLiteral("Every chance in the rhythm follows this number: the same seed plays the same way each time"));
    editSeed->setFixedWidth(editSeed->fontMetrics().horizontalAdvance(QStringLiteral("4294967295")) + 12);
    row->addWidget(editSeed);
    btnNewSeed = new QPushButton(QStringLiteral("New Seed"), Panel5);
    btnNewSeed->setObjectName(QStringLiteral("btnNewSeed"));
    btnNewSeed->setToolTip(QStringLiteral("Another seed: the steps that play by chance, and the humanize, come out differently"));
    btnNewSeed->setFocusPolicy(Qt::TabFocus);
    row->addWidget(btnNewSeed);
    row->addStretch(1);
    btnFill = new QPushButton(QStringLiteral("Fill"), Panel5);
    btnFill->setObjectName(QStringLiteral("btnFill"));
    btnFill->setCheckable(true);
    btnFill->setFocusPolicy(Qt::TabFocus);
    btnFill->setToolTip(QStringLiteral("Plays the steps meant for a fill: hold F, or click (Shift+F) to keep it on"));
    row->addWidget(btnFill);

    connect(sliderSwing, &QSlider::valueChanged, this, [this](int v) { Guarded([&] { LumoPianoRhythm1->SetSwing(v); ShowGroove(); }); });
    connect(sliderSwing, &QSlider::sliderReleased, this, [this] { LumoPianoRhythm1->EndGesture(); });
    connect(speditHumanizeTime, &QSpinBox::valueChanged, this, [this](int v) { Guarded([&] { LumoPianoRhythm1->SetHumanizeTime(v); }); });
    connect(speditHumanizeVelocity, &QSpinBox::valueChanged, this, [this](int v) { Guarded([&] { LumoPianoRhythm1->SetHumanizeVelocity(v); }); });
    for (QSpinBox *s : {speditHumanizeTime, speditHumanizeVelocity})
        connect(s, &QSpinBox::editingFinished, this, [this] { LumoPianoRhythm1->EndGesture(); });
    connect(editSeed, &QLineEdit::editingFinished, this, [this] {
        bool ok = false;
        const qulonglong v = editSeed->text().toULongLong(&ok);
        if (ok && v <= 0xFFFFFFFFull) Guarded([&] { LumoPianoRhythm1->SetSeed(static_cast<uint32_t>(v)); });
        ShowGroove();  // a number too large goes back to the seed
    });
    connect(btnNewSeed, &QPushButton::clicked, this, [this] { Guarded([&] { LumoPianoRhythm1->NewSeed(); }); });
    connect(btnFill, &QPushButton::toggled, this, [this] { UpdateFill(); });
    auto *latch = new QAction(this);
    latch->setObjectName(QStringLiteral("actFillLatch"));
    latch->setShortcut(QKeySequence(Qt::SHIFT | Qt::Key_F));
    connect(latch, &QAction::triggered, btnFill, &QPushButton::toggle);
    addAction(latch);
}

void TfrmRhythm::ShowGroove()
{
    // The controls report only real changes, and the grid ignores its own values: no echo.
    sliderSwing->setValue(LumoPianoRhythm1->Swing());
    lblSwing->setText(QStringLiteral("%1 %").arg(LumoPianoRhythm1->Swing()));
    speditHumanizeTime->setValue(LumoPianoRhythm1->HumanizeTime());
    speditHumanizeVelocity->setValue(LumoPianoRhythm1->HumanizeVelocity());
    editSeed->setText(QString::number(LumoPianoRhythm1->Seed()));
}

void TfrmRhythm::UpdateFill()
{
    FPlayer->SetFill(TFillSource::Key, FFillHeld);
    FPlayer->SetFill(TFillSource::Latch, btnFill->isChecked());
    btnFill->setDown(FPlayer->Fill());
}

bool TfrmRhythm::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Watched == StatusLabel && Event->type() == QEvent::Resize) ShowStatusText();
    // The key F holds Fill on, wherever the focus is in this window, but in a text or number
    // being edited.
    if (Event->type() == QEvent::ShortcutOverride && static_cast<QKeyEvent *>(Event)->key() == Qt::Key_Delete && FPlayer &&
        FPlayer->Recording()) {
        Event->accept();  // the key is the Erase control now, not the grid's shortcut
        return true;
    }
    if (Event->type() != QEvent::KeyPress && Event->type() != QEvent::KeyRelease) return false;
    auto *key = static_cast<QKeyEvent *>(Event);
    const bool erase = key->key() == Qt::Key_Delete && FPlayer && (FPlayer->Recording() || FPlayer->Erasing());
    if ((key->key() != Qt::Key_F && !erase) || (key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto *widget = qobject_cast<QWidget *>(Watched);
    if (!widget || widget->window() != this) return false;
    if (qobject_cast<QLineEdit *>(widget) || qobject_cast<QAbstractSpinBox *>(widget)) return false;
    // While recording, Delete held is the Erase control: a pad hit clears its row as it plays.
    if (erase) {
        if (!key->isAutoRepeat()) FPlayer->SetErase(Event->type() == QEvent::KeyPress);
        return true;
    }
    if (!key->isAutoRepeat()) {
        FFillHeld = Event->type() == QEvent::KeyPress;
        UpdateFill();
    }
    return true;
}

void TfrmRhythm::changeEvent(QEvent *Event)
{
    // A key let go in another window never reaches this one.
    if (Event->type() == QEvent::ActivationChange && !isActiveWindow() && FFillHeld) {
        FFillHeld = false;
        UpdateFill();
    }
    if (Event->type() == QEvent::ActivationChange && !isActiveWindow() && FPlayer && FPlayer->Erasing()) FPlayer->SetErase(false);
    QMainWindow::changeEvent(Event);
}

void TfrmRhythm::FormCreate()
{
    TranslateComponent(this);
    for (QWidget *w : {static_cast<QWidget *>(speditHumanizeTime), static_cast<QWidget *>(speditHumanizeVelocity), static_cast<QWidget *>(editSeed), static_cast<QWidget *>(sliderSwing)})
        w->setToolTip(TranslateText(w->toolTip()));
    ShowShortcutsInHints();
    FitCommands();
    setAcceptDrops(true);
    if (!FStartFile.isEmpty()) {
        try {
            // Unlike a file from the Open dialog, a missing one is reported: someone asked for it.
            TRhythmFormat format{};
            const TRhythmBank bank = ReadRhythmBank(FromQ(FStartFile), &format);
            LumoPianoRhythm1->OpenRhythm(bank, FStartFile, format);
            SetStatusText(LumoPianoRhythm1->FileName());
            LumoPianoRhythm1->ForgetEdits();
            FRecovery->SetStart(LumoPianoRhythm1->Model().Bank());
            TellWhereRescued();
            OfferRecovery();
            return;
        } catch (const std::exception &e) {
            ShowException(e);
        }
    }
    OpenLastRhythm();
    LumoPianoRhythm1->ForgetEdits();  // the rhythm the program starts with is where undo ends
    FRecovery->SetStart(LumoPianoRhythm1->Model().Bank());
    TellWhereRescued();
    OfferRecovery();
}

int TfrmRhythm::OscPort() const { return FOsc ? FOsc->Port() : 0; }

void TfrmRhythm::StartRemote()
{
    FRemote = std::make_unique<TRemoteControl>(*FPlayer);
    // A file from a remote opens as one from the Open command does (Undo takes it back); saving
    // asks nothing: the name must be a rhythm's, and a .rhy loses what it cannot keep.
    FRemote->Open = [this](const std::string &Path) -> std::string {
        try {
            TRhythmFormat format{};
            const TRhythmBank bank = ReadRhythmBank(Path, &format);
            LumoPianoRhythm1->OpenRhythm(bank, FSession ? QString() : ToQ(Path), format);
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    };
    FRemote->Save = [this](const std::string &Path) -> std::string {
        try {
            if (Path.empty()) {
                if (FSession) {
                    SaveSessionFiles();
                    return {};
                }
                const QString name = LumoPianoRhythm1->FileName();
                if (name.isEmpty() || IsLastRhythmName(name)) return "The rhythm has no file of its own yet: send /batuka/save with a path.";
                TRhythmFormat as{};
                if (std::string why = CheckRemoteSavePath(FromQ(name), as); !why.empty()) return why;
                WriteRhythmBank(FromQ(name), LumoPianoRhythm1->Model().Bank(), LumoPianoRhythm1->FileFormat());
                SetStatusText(name);
                return {};
            }
            TRhythmFormat as{};
            if (std::string why = CheckRemoteSavePath(Path, as); !why.empty()) return why;
            WriteRhythmBank(Path, LumoPianoRhythm1->Model().Bank(), as);  // a copy: the rhythm keeps its file
            SetStatusText(ToQ(Path));
        } catch (const std::exception &e) {
            return e.what();
        }
        return {};
    };
    try {
        FOsc = TOscListener::Start(*FRemote, OscPortOverride, 0);
    } catch (const std::exception &e) {
        std::fprintf(stderr, "batuka: %s\n", e.what());
        SetStatusText(QString::fromUtf8(e.what()));
    }
    if (!FOsc) FRemote.reset();
}

void TfrmRhythm::OfferRecovery()
{
    // The last run ended without its exit save (a crash, kill -9, a power cut). What it kept is
    // only offered: taken, it is an edit that Undo takes back; else it is set aside, never lost.
    const QString path = FRecovery->Path();
    if (!TRecoveryKeeper::Found(path)) return;
    TRhythmFormat format{};
    TRhythmBank data;
    QString problem;
    try {
        data = ReadRhythmBank(FromQ(path), &format);
    } catch (const std::exception &e) {
        problem = QString::fromUtf8(e.what());
    }
    const QString when = QFileInfo(path).lastModified().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    int choice = 1;
    if (problem.isEmpty())
        choice = AskButtons(this, TranslateText(QStringLiteral("Batuka did not end normally last time. The rhythm as it was at %1 was kept. Open it, or set it aside?")).arg(when),
                            {TranslateText(QStringLiteral("Open It")), TranslateText(QStringLiteral("Set It Aside"))},
                            TranslateText(QStringLiteral("Recovered Rhythm")));
    if (choice == 0) {
        LumoPianoRhythm1->OpenRhythm(data, QString(), TRhythmFormat::Batuka);
        QFile::remove(path);  // the open rhythm is the working one now, kept again at its next edit
        FRecovery->Edited();
        SetStatusText(TranslateText(QStringLiteral("The recovered rhythm is open; Undo goes back to the rhythm Batuka started with.")));
        return;
    }
    const QString aside = TRecoveryKeeper::SetAside(path);
    QString text = aside.isEmpty() ? TranslateText(QStringLiteral("The recovered rhythm %1 could not be set aside.")).arg(path)
                                   : TranslateText(QStringLiteral("The recovered rhythm was set aside as %1.")).arg(aside);
    if (!problem.isEmpty()) text = problem + QLatin1Char(' ') + text;
    std::fprintf(stderr, "batuka: %s\n", FromQ(text).c_str());
    SetStatusText(text);
}

void TfrmRhythm::OpenLastRhythm()
{
    // The last rhythm is kept in the native format. An older version kept it as a .rhy beside
    // it: that one is read once in its place, and the next exit writes the native file.
    QString path = FLastRhythmPath;
    const QString older = ChangeFileExt(FLastRhythmPath, QString::fromLatin1(kRhyExtension));
    if (!FileExists(FromQ(path)) && older != path && FileExists(FromQ(older))) path = older;
    try {
        if (!FileExists(FromQ(path))) {
            // A first start plays something at once: a few patterns and a chain of our own.
            if (StartWithStarter) LumoPianoRhythm1->OpenRhythm(StarterRhythm(), FLastRhythmPath, TRhythmFormat::Batuka);
            return;
        }
        TRhythmFormat format{};
        const TRhythmBank data = ReadRhythmBank(FromQ(path), &format);
        LumoPianoRhythm1->OpenRhythm(data, FLastRhythmPath, TRhythmFormat::Batuka);
        SetStatusText(LumoPianoRhythm1->FileName());
    } catch (const std::exception &e) {
        // Kept aside before the exit save can overwrite it, so that it may still be recovered.
        // Through a symbolic link it is the link's target that is kept aside: the link stays, and
        // the exit save writes its target anew.
        ShowErrorText(QString::fromUtf8(e.what()) + QLatin1Char('\n') + TRecoveryKeeper::KeepDamagedAside(path));
    }
}

void TfrmRhythm::ShowShortcutsInHints()
{
    for (QAction *a : {actStart, actStop, actRecord, actMetronome, actOpen, actNew, actSave, actSaveAs, actUndo, actRedo, actExport, actClose}) {
        const QKeySequence key = a == actStart || a == actStop ? actStartStop->shortcut() : a->shortcut();
        a->setToolTip(QStringLiteral("%1 (%2)").arg(a->property("hint").toString(), key.toString(QKeySequence::NativeText)));
    }
}

void TfrmRhythm::FitCommands()
{
    // Every command stays on the tool bar, and the display beside the spin edits, at any bar size.
    const int need = std::max({ToolBar1->sizeHint().width(), Panel1->minimumSizeHint().width(), Panel5->minimumSizeHint().width()});
    LumoPianoRhythm1->SetMinOwnerWidth(need);
}

void TfrmRhythm::FormDestroy()
{
    FPlayer->Stop();
    struct Unhook {
        ~Unhook() { UnhookResourceStrings(); }  // also when the save fails
    } unhook;
    if (FExitSaveDone) {  // done while the window still stood, or the session manager's to do
        if (!FKeepRecovery) FRecovery->Remove();
        return;
    }
    LumoPianoRhythm1->SetFileName(FLastRhythmPath);
    LumoPianoRhythm1->SetFileFormat(TRhythmFormat::Batuka);
    LumoPianoRhythm1->SaveToFile();
    FRecovery->Remove();
}

void TfrmRhythm::SaveSession() const
{
    WriteRhythmBank(FromQ(FLastRhythmPath), LumoPianoRhythm1->Model().Bank(), TRhythmFormat::Batuka);
}

bool TfrmRhythm::SaveAtExit()
{
    // Asked while the window still stands, so the session is not lost to a full disk or a
    // read-only folder: the user saves it elsewhere or ends without it.
    QString name = FLastRhythmPath;
    QString problem;
    for (;;) {
        try {
            if (name == FLastRhythmPath) {
                WriteRhythmBank(FromQ(name), LumoPianoRhythm1->Model().Bank(), TRhythmFormat::Batuka);
                LumoPianoRhythm1->SetFileName(name);
                LumoPianoRhythm1->SetFileFormat(TRhythmFormat::Batuka);
                return true;
            }
            if (SaveRhythmAs(name, RhythmFormatForName(FromQ(name)))) return true;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "batuka: %s\n", e.what());
            problem = QString::fromUtf8(e.what());
        }
        const QString text = (problem.isEmpty() ? QString() : problem + QStringLiteral("\n\n")) + Text(SExitSaveFailed);
        for (;;) {
            if (FEndRequested) return SaveRescueCopy();
            const int choice = AskButtons(this, text, {Text(SSaveAs), Text(SEndWithoutSaving)});
            if (FEndRequested) continue;  // the box was taken down, not answered
            if (choice == 1) return false;
            if (choice != 0) continue;
            SaveDialog1->setNameFilters({Text(SBatukaFilter), RhyFilter(), AllFilter()});
            SaveDialog1->setDefaultSuffix(QStringLiteral("batuka"));
            name = RunFileDialog(SaveDialog1);
            if (!name.isEmpty()) break;
        }
    }
}

bool TfrmRhythm::SaveRescueCopy() { return !TRecoveryKeeper::WriteRescueCopy(LumoPianoRhythm1->Model().Bank()).isEmpty(); }

void TfrmRhythm::TellWhereRescued()
{
    const QStringList names = TRecoveryKeeper::TakeRescueNotes();
    if (names.isEmpty()) return;
    const QString text = ToQ(LoadResourceString(SRescuedAs)).arg(names.join(QStringLiteral(", ")));
    std::fprintf(stderr, "batuka: %s\n", FromQ(text).c_str());
    SetStatusText(text);
}

void TfrmRhythm::speditStepsChange()
{
    LumoPianoRhythm1->SetBeats(speditBeats->value());
    LumoPianoRhythm1->SetSteps(speditSteps->value());
}

void TfrmRhythm::actTapExecute()
{
    // Two taps at least give a tempo; it goes through the slider, so it is shown, kept within the
    // slider's range, undone as one step and played at once.
    if (const auto bpm = FTapTempo.Tap(TTapTempo::TClock::now(), TrackBar1->minimum(), TrackBar1->maximum())) TrackBar1->setValue(*bpm);
}

void TfrmRhythm::TrackBar1Change()
{
    LumoPianoRhythm1->SetSpeed(TrackBar1->value());
}

// Playing started or ended without a command of this window (the transport being followed):
// the commands show it as Start and Pause would.
void TfrmRhythm::PlayingChanged(bool Playing)
{
    if (Playing) SetActions(false, false, false, false, false, true, true);
    else if (!actStart->isEnabled()) SetActions(true, true, true, true, true, true, false);
}

void TfrmRhythm::AttachOptions(TfrmOption *Options)
{
    frmOption = Options;
    if (!Options) return;
    // What the user changes there is the session's until it is saved.
    for (QCheckBox *b : Options->findChildren<QCheckBox *>()) connect(b, &QCheckBox::clicked, this, [this] { SettingsEdited(); });
    connect(Options->btnClearControl, &QPushButton::clicked, this, [this] { SettingsEdited(); });
    Options->SetOnNoteNamesChange([this] { ApplyNoteNames(); });
    ApplyNoteNames();
}

void TfrmRhythm::ApplyNoteNames()
{
    LumoPianoRhythm1->SetNoteNames(frmOption ? frmOption->NoteNames() : GeneralMidiNoteNames());
}

void TfrmRhythm::JoinSession(TSessionLink Link)
{
    FSession = std::make_unique<TSessionLink>(std::move(Link));
    FExitSaveDone = true;  // only the manager's save writes the session
    QApplication::setQuitOnLastWindowClosed(false);
    connect(LumoPianoRhythm1->UndoStack(), &QUndoStack::cleanChanged, this, [this] { UpdateDirty(); });
    // Files come into the session and go out of it as copies.
    actOpen->setText(TranslateText(QStringLiteral("Import")));
    actOpen->setProperty("hint", TranslateText(QStringLiteral("Import a rhythm into the session")));
    actSaveAs->setText(TranslateText(QStringLiteral("Export Rhythm...")));
    actSaveAs->setProperty("hint", TranslateText(QStringLiteral("Export the rhythm from the session")));
    actSave->setProperty("hint", TranslateText(QStringLiteral("Save the session")));
    ShowShortcutsInHints();
    FitCommands();
}

void TfrmRhythm::SaveSessionFiles()
{
    LumoPianoRhythm1->EndGesture();
    WriteRhythmBank(FromQ(FLastRhythmPath), LumoPianoRhythm1->Model().Bank(), TRhythmFormat::Batuka);
    if (frmOption) frmOption->WriteDeviceSettings();
    TIniFile ini(FromQ(SettingsFilePath()));
    ini.WriteString(kSessionSection, kShowWindowKey, isVisible() ? "1" : "0");
    ini.UpdateFile();
    LumoPianoRhythm1->UndoStack()->setClean();
    FSettingsDirty = false;
    UpdateDirty();
}

bool TfrmRhythm::SessionShowsWindow()
{
    const TIniFile ini(FromQ(SettingsFilePath()));
    return TrimBlanks(ini.ReadString(kSessionSection, kShowWindowKey, "1")) != "0";
}

void TfrmRhythm::SetWindowShown(bool Shown)
{
    if (Shown) {
        show();
        raise();
        activateWindow();
    } else {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (w->isVisible()) w->hide();
    }
    if (FSession && FSession->OnShown) FSession->OnShown(Shown);
}

void TfrmRhythm::SettingsEdited()
{
    if (!FSession) return;
    FSettingsDirty = true;
    UpdateDirty();
}

void TfrmRhythm::UpdateDirty()
{
    if (!FSession) return;
    const bool dirty = FSettingsDirty || !LumoPianoRhythm1->UndoStack()->isClean();
    if (dirty == FDirty) return;
    FDirty = dirty;
    if (FSession->OnDirty) FSession->OnDirty(dirty);
}

void TfrmRhythm::SetFollowJackTransport(bool On)
{
    TPlayerOptions o = FPlayer->Options();
    o.FollowJackTransport = On;
    FPlayer->SetOptions(o);
    if (frmOption) frmOption->ShowOptions();
}

bool TfrmRhythm::FollowingJackTransport() const { return FPlayer->FollowingJackTransport(); }
bool TfrmRhythm::FollowingMidiClock() const { return FPlayer->FollowingMidiClock(); }

void TfrmRhythm::ShowTempo(int Bpm)
{
    // Shown only: the slider's own changes are edits, this is not one.
    const QSignalBlocker quiet(TrackBar1);
    TrackBar1->setValue(Bpm);
    lblSpeed->setText(QString::number(TrackBar1->value()));
}

QString TfrmRhythm::StatusText() const { return FStatusText; }

void TfrmRhythm::SetStatusText(const QString &Text)
{
    FStatusText = Text;
    ShowStatusText();
}

void TfrmRhythm::ShowStatusText()
{
    // A fixed window: a long sentence is cut with an ellipsis, and is whole on hover.
    const int room = StatusLabel->contentsRect().width();
    const QString shown = room > 0 ? StatusLabel->fontMetrics().elidedText(FStatusText, Qt::ElideRight, room) : FStatusText;
    StatusLabel->setText(shown);
    StatusLabel->setToolTip(shown == FStatusText ? QString() : FStatusText);
}



void TfrmRhythm::RunCommand(QAction *Action, const std::function<void()> &Body)
{
    Action->setEnabled(false);
    Guarded(Body);
    Action->setEnabled(true);
}

void TfrmRhythm::SetActions(bool New, bool Open, bool Save, bool Export, bool Start, bool Stop, bool Pause)
{
    actNew->setEnabled(New);
    actOpen->setEnabled(Open);
    actSave->setEnabled(Save);
    actExport->setEnabled(Export);
    actStart->setEnabled(Start);
    actStop->setEnabled(Stop);
    actPause->setEnabled(Pause);
}

void TfrmRhythm::actStartExecute()
{
    SetActions(false, false, false, false, false, true, true);
    Guarded([&] { FPlayer->Start(); });
}

void TfrmRhythm::actPauseExecute()
{
    SetActions(true, true, true, true, true, true, false);
    Guarded([&] { FPlayer->Pause(); });
}

void TfrmRhythm::actStopExecute()
{
    SetActions(true, true, true, true, true, false, true);
    Guarded([&] { FPlayer->Stop(); });
    LumoPianoRhythm1->SetPlayingColumn(-1);
    StaticTextLoop->hide();  // the next Start counts from 1 again
    lblLoop->hide();
}

void TfrmRhythm::EndOnRequest()
{
    FEndRequested = true;
    // From here on nothing asks: every open box goes, and errors are only written down.
    SetEndRequested();
    const int boxes = CloseOpenBoxes();
    if (FSession) {
        // The manager saved first if it wanted to; whatever asks the user now goes unanswered,
        // and a problem is only written down.
        try {
            FPlayer->Stop();
        } catch (const std::exception &e) {
            std::fprintf(stderr, "batuka: %s\n", e.what());
        }
        QApplication::exit(0);
        return;
    }
    // The Close command's question was open: it went, and the exit save goes on to a rescue copy.
    if (FClosing) return;
    if (boxes == 0) {
        actCloseExecute();
        return;
    }
    // Once the boxes' own event loops have unwound.
    QTimer::singleShot(0, this, [this] { Guarded([&] { actCloseExecute(); }); });
}

void TfrmRhythm::actCloseExecute()
{
    if (!FSession) actStopExecute();  // a hidden session window goes on playing
    close();
}

void TfrmRhythm::closeEvent(QCloseEvent *event)
{
    if (FSession) {
        // The session manager ends the program; a manager that cannot show the window again
        // keeps it open.
        event->ignore();
        if (FSession->CanHide) SetWindowShown(false);
        return;
    }
    // Closing by the window frame or by the system stops the clock as the Close command does.
    if (FPlayer->Playing()) actStopExecute();
    if (FClosing) {
        event->ignore();  // a second request while the exit save is being asked about
        return;
    }
    if (!FExitSaveDone) {
        FClosing = true;
        const bool kept = SaveAtExit();
        FClosing = false;
        FExitSaveDone = true;
        // Ended without its rhythm kept anywhere (the rescue copy failed too): the recovery copy
        // stays for the next start.
        FKeepRecovery = !kept && FEndRequested;
        if (FKeepRecovery) FRecovery->WritePending();
        else FRecovery->Remove();
    }
    QMainWindow::closeEvent(event);
}

void TfrmRhythm::OpenRhythmFile(const QString &FileName)
{
    if (!FileExists(FromQ(FileName))) return;
    // Checked whole before anything changes, so a damaged file leaves grid and name as they were.
    TRhythmFormat format{};
    const TRhythmBank data = ReadRhythmBank(FromQ(FileName), &format);
    if (FSession) {
        // Imported: the rhythm stays the session's own.
        LumoPianoRhythm1->OpenRhythm(data, FLastRhythmPath, TRhythmFormat::Batuka);
        SetStatusText(FileName);
        return;
    }
    LumoPianoRhythm1->OpenRhythm(data, FileName, format);
    SetStatusText(LumoPianoRhythm1->FileName());
}

bool TfrmRhythm::SaveRhythmAs(const QString &FileName, TRhythmFormat Format)
{
    QString name = FileName;
    const TRhythmBank &data = LumoPianoRhythm1->Model().Bank();
    if (Format == TRhythmFormat::Rhy) {
        const std::vector<std::string> losses = RhyLosses(data, data.Current);
        if (!losses.empty()) {
            QStringList lost;
            for (const std::string &l : losses) lost << ToQ(l);
            const QString native = ChangeFileExt(FileName, QString::fromLatin1(kBatukaExtension));
            const int choice = AskButtons(this, Text(SRhyLossQuestion).arg(lost.join(QStringLiteral(", "))) + QStringLiteral("\n\n") + Text(SRhyLossChoice).arg(native),
                                          {Text(SSaveNatively), Text(SSaveRhyAnyway), Text(SMsgDlgCancel)}, Text(SMsgDlgConfirm));
            if (choice == 0) {
                // The file dialog asked about the name chosen, not about this one beside it.
                if (QFileInfo::exists(native) && !ConfirmYesCancel(this, Text(SReplaceFileQuestion).arg(native))) return false;
                name = native;
                Format = TRhythmFormat::Batuka;
            } else if (choice != 1) {
                return false;
            }
        }
    }
    WriteRhythmBank(FromQ(name), data, Format);
    if (!FSession) {  // an exported copy leaves the rhythm the session's
        LumoPianoRhythm1->SetFileName(name);
        LumoPianoRhythm1->SetFileFormat(Format);
    }
    SetStatusText(name);
    return true;
}

bool TfrmRhythm::IsLastRhythmName(const QString &Name) const
{
    return Name == FLastRhythmPath || Name == ChangeFileExt(FLastRhythmPath, QString::fromLatin1(kRhyExtension));
}

void TfrmRhythm::actNewExecute()
{
    RunCommand(actNew, [&] {
        if (FSession) LumoPianoRhythm1->Reset();  // the session keeps its file; Undo brings it back
        else if (ConfirmYesCancel(this, ToQ(LoadResourceString(SNewRhythmQuestion)))) LumoPianoRhythm1->Reset();
    });
}

void TfrmRhythm::actOpenExecute()
{
    RunCommand(actOpen, [&] {
        OpenDialog1->setNameFilters({Text(SRhythmFilesFilter), Text(SBatukaFilter), RhyFilter(), AllFilter()});
        OpenDialog1->setDefaultSuffix(QStringLiteral("batuka"));
        const QString name = RunFileDialog(OpenDialog1);
        if (!name.isEmpty()) OpenRhythmFile(name);
    });
}

void TfrmRhythm::actSaveExecute()
{
    RunCommand(actSave, [&] {
        if (FSession) {
            SaveSessionFiles();
            return;
        }
        // The last rhythm's own file is the program's, not one the user chose.
        const QString name = LumoPianoRhythm1->FileName();
        if (name.isEmpty() || IsLastRhythmName(name)) actSaveAsExecute();
        else SaveRhythmAs(name, LumoPianoRhythm1->FileFormat());
    });
}

void TfrmRhythm::actSaveAsExecute()
{
    RunCommand(actSaveAs, [&] {
        const QString rhy = RhyFilter();
        SaveDialog1->setNameFilters({Text(SBatukaFilter), rhy, AllFilter()});
        SaveDialog1->selectNameFilter(Text(SBatukaFilter));
        SaveDialog1->setDefaultSuffix(QStringLiteral("batuka"));
        // A name typed without an extension takes the chosen type's; the connection ends here.
        QObject scope;
        connect(SaveDialog1, &QFileDialog::filterSelected, &scope, [this, rhy](const QString &Filter) {
            SaveDialog1->setDefaultSuffix(Filter == rhy ? QStringLiteral("rhy") : QStringLiteral("batuka"));
        });
        const QString name = RunFileDialog(SaveDialog1);
        if (name.isEmpty()) return;
        SaveRhythmAs(name, RhythmFormatForName(FromQ(name)));
    });
}

void TfrmRhythm::actUndoExecute()
{
    LumoPianoRhythm1->EndGesture();
    Guarded([&] { LumoPianoRhythm1->UndoStack()->undo(); });
}

void TfrmRhythm::actRedoExecute()
{
    LumoPianoRhythm1->EndGesture();
    Guarded([&] { LumoPianoRhythm1->UndoStack()->redo(); });
}

void TfrmRhythm::actExportExecute()
{
    RunCommand(actExport, [&] {
        const QString wavFilter = ToQ(LoadResourceString(SWaveFileFilter));
        SaveDialog1->setNameFilters({QStringLiteral("Sonavo Midi File (*.mid)"), wavFilter, QStringLiteral("All File (*)")});
        SaveDialog1->setDefaultSuffix(QStringLiteral("mid"));
        // A name typed without an extension takes the chosen type's; the connection ends here.
        QObject scope;
        connect(SaveDialog1, &QFileDialog::filterSelected, &scope, [this, wavFilter](const QString &Filter) {
            SaveDialog1->setDefaultSuffix(Filter == wavFilter ? QStringLiteral("wav") : QStringLiteral("mid"));
        });
        const QString name = RunFileDialog(SaveDialog1);
        if (name.isEmpty()) return;
        // With a chain, the user says which: the shown pattern, or the chain once through.
        const TRhythmBank &bank = LumoPianoRhythm1->Model().Bank();
        bool chain = false;
        if (bank.HasChain) {
            const int choice = AskButtons(this, TranslateText(QStringLiteral("Export this pattern or the whole chain?")),
                                          {TranslateText(QStringLiteral("This Pattern")), TranslateText(QStringLiteral("The Chain")), Text(SMsgDlgCancel)},
                                          TranslateText(QStringLiteral("Export")));
            if (choice != 0 && choice != 1) return;
            chain = choice == 1;
        }
        const bool wav = IsWavFileName(FromQ(name));
        // A pattern: once as a .mid, twice as audio; the chain once through.
        const std::vector<TBarPlay> bars = chain ? ChainBars(bank, 1) : PatternBars(bank, bank.Current, wav ? 2 : 1);
        if (wav) {
            // Rendered with the built-in synthesizer's SoundFont.
            TRenderOptions options;
            options.SoundFont = FSoundFont;
            RenderBarsToWav(bank, bars, LumoPianoRhythm1->Channel(), options, FromQ(name));
        } else {
            ExportBars(bank, bars, LumoPianoRhythm1->Channel(), LoadResourceString(SRhythmTrack), FromQ(name));
        }
    });
}

void TfrmRhythm::ChoosePattern(int Pattern)
{
    if (Pattern < 0 || Pattern >= FPlayer->Model().PatternCount()) return;
    FPlayer->ChoosePattern(Pattern);
    ShowPatternState();
}

void TfrmRhythm::ShowPatternState()
{
    const bool playing = FPlayer->State() == TPlayerState::Playing;
    PatternStrip1->ShowPlaying(playing ? FPlayer->PlayingPattern() : -1, FPlayer->QueuedPattern(), FPlayer->ChainMode(),
                               FPlayer->ChainEntry(), FPlayer->ChainRepeat());
}

void TfrmRhythm::RenamePattern(int Pattern)
{
    const TRhythmBank &bank = FPlayer->Model().Bank();
    if (Pattern < 0 || Pattern >= static_cast<int>(bank.Patterns.size())) return;
    bool ok = false;
    const QString name = QInputDialog::getText(this, TranslateText(QStringLiteral("Rename Pattern")),
                                               TranslateText(QStringLiteral("Name of pattern %1:")).arg(Pattern + 1), QLineEdit::Normal,
                                               ToQ(bank.Patterns[static_cast<size_t>(Pattern)].Name), &ok);
    if (ok) LumoPianoRhythm1->RenamePattern(Pattern, name);
}

void TfrmRhythm::EditChain()
{
    TChainEditor editor(this, FPlayer->Model().Bank());
    if (editor.exec() == QDialog::Accepted) LumoPianoRhythm1->SetChain(editor.HasChain(), editor.Chain());
}

void TfrmRhythm::actOptionsExecute()
{
    RunCommand(actOptions, [&] {
        if (!frmOption) AttachOptions(new TfrmOption(this, FPlayer));
        frmOption->show();
        frmOption->raise();
        PlaceAbove(frmOption, this);
    });
}

void TfrmRhythm::DropFiles(const QStringList &Files)
{
    if (Files.isEmpty()) return;
    const QString first = Files.first();
    const QString suffix = QLatin1Char('.') + QFileInfo(first).suffix().toLower();
    if (suffix == QLatin1String(kRhyExtension) || suffix == QLatin1String(kBatukaExtension)) Guarded([&] { OpenRhythmFile(first); });
}

void TfrmRhythm::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfrmRhythm::dropEvent(QDropEvent *event)
{
    QStringList files;
    for (const QUrl &u : event->mimeData()->urls())
        if (u.isLocalFile()) files << u.toLocalFile();
    DropFiles(files);
    event->acceptProposedAction();
}

}  // namespace lumo
