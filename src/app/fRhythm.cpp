/*
 * Builds the main window in code and ties its controls to the step grid, the MIDI devices and the
 * options dialog. Control values run both ways: a spin edit or the slider sets the grid, and the
 * grid's callbacks set the controls, the circle ending where a control sees no change. Commands
 * set the enabled state of the actions before they reach the grid, because the playing callback
 * reads that state to tell a pause from a stop. A session is loaded once at construction and saved
 * once at the end, either by closeEvent, which can ask the user, or by the destructor.
 */
#include "fRhythm.h"

#include "fOption2.h"
#include "lumoApp.h"
#include "lumoMidiDevices.h"
#include "lumoFiles.h"
#include "lumoPianoRhythm.h"
#include "lumoStrings.h"
#include "rhythmRender.h"
#include "transportFollow.h"
#include "uLanguage.h"

#include <QAction>
#include <QCheckBox>
#include <QApplication>
#include <QCloseEvent>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFile>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>

#include <cstdio>

// Q_INIT_RESOURCE declares an external function, so it has to be expanded outside any namespace;
// inside lumo the name would not be found at link time.
static void InitIconResources() { Q_INIT_RESOURCE(icons); }

namespace lumo {

namespace {
constexpr int kClientWidth = 548;   ///< px, designed; the grid's width rule takes over
constexpr int kClientHeight = 345;  ///< px
const QColor kDisplayColor(128, 0, 0);  ///< maroon

// The size is relative to the widget's own font, so it follows the desktop's setting: 10 points
// become 15. Only the text colour is set; the ground shows through from the parent panel.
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

QFrame *Lowered(QWidget *parent, const char *name)
{
    auto *f = new QFrame(parent);
    f->setObjectName(QLatin1String(name));
    f->setFrameShape(QFrame::Panel);
    f->setFrameShadow(QFrame::Sunken);
    return f;
}
}  // namespace

// An empty LastRhythmPath stands for the standard place of the last rhythm. RunFileDialog gives
// the first chosen file, or an empty string when the dialog is cancelled, which its callers take
// as "do nothing" or "ask again". The widgets must exist before FormCreate, which translates them
// and loads a rhythm into the grid.
TfrmRhythm::TfrmRhythm(const QString &LastRhythmPath, QWidget *parent, const QString &StartFile)
    : QMainWindow(parent), FLastRhythmPath(LastRhythmPath.isEmpty() ? LastRhythmFilePath() : LastRhythmPath),
      FStartFile(StartFile)
{
    RunFileDialog = [](QFileDialog *d) { return d->exec() == QDialog::Accepted && !d->selectedFiles().isEmpty() ? d->selectedFiles().first() : QString(); };
    BuildForm();
    FormCreate();
}

// The grid widget is a child of this window and goes after this body, with the base class, so
// everything here may still use it. The follow thread has to end first; FFollowTarget, to which it
// holds a plain pointer, is a member and outlives it.
TfrmRhythm::~TfrmRhythm()
{
    FFollow.reset();  // its thread commands the engine and posts to this window
    Guarded([&] { FormDestroy(); });
    LumoPianoRhythm1->SetOutput(nullptr);  // the engine lets go of the hub before it goes
    // The options dialog closes its devices first; one made by the Options command goes here.
    delete frmOption.data();
    delete LumoMidiDevices1;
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
    // The hint is also kept as a property, so that ShowShortcutsInHints can build the tool tip
    // from the bare hint each time instead of adding the key to a text that may already hold one.
    auto makeAction = [&](const char *name, const QString &caption, const QString &hint, const char *icon,
                          void (TfrmRhythm::*handler)()) {
        auto *a = new QAction(QIcon(QStringLiteral(":/icons/%1.png").arg(QLatin1String(icon))), caption, ActionList1);
        a->setObjectName(QLatin1String(name));
        a->setToolTip(hint);
        a->setProperty("hint", hint);
        connect(a, &QAction::triggered, this, [this, handler] { (this->*handler)(); });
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
    // The desktop's usual keys; there is no standard one for Export.
    actNew->setShortcut(QKeySequence::New);
    actOpen->setShortcut(QKeySequence::Open);
    actSave->setShortcut(QKeySequence::Save);
    actExport->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    // Both lists are joined, so the desktop's Close keys and its Quit keys end in the same command
    // and the same exit save.
    actClose->setShortcuts(QKeySequence::keyBindings(QKeySequence::Close) + QKeySequence::keyBindings(QKeySequence::Quit));
    // Space works wherever the focus is, except in a text or number being edited: those
    // fields claim the key for themselves before any shortcut sees it.
    actStartStop = new QAction(this);
    actStartStop->setObjectName(QStringLiteral("actStartStop"));
    actStartStop->setShortcut(Qt::Key_Space);
    // Triggering the action, rather than calling the grid, keeps Space under the same enabled
    // state as the buttons and runs the same handlers. After a pause Playing() is false and Start
    // is enabled, so Space plays on.
    connect(actStartStop, &QAction::triggered, this, [this] {
        QAction *a = LumoPianoRhythm1->Playing() ? actStop : actStart;
        if (a->isEnabled()) a->trigger();
    });
    // A shortcut works only for an action that belongs to a widget. The others get theirs through
    // the tool bar; this one is not on it and is added to the window itself.
    addAction(actStartStop);

    ToolBar1 = new QToolBar(this);
    ToolBar1->setObjectName(QStringLiteral("ToolBar1"));
    ToolBar1->setMovable(false);
    ToolBar1->setFloatable(false);
    ToolBar1->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    ToolBar1->setIconSize(QSize(20, 20));
    ToolBar1->setContextMenuPolicy(Qt::PreventContextMenu);
    // A null entry stands for a separator.
    for (QAction *a : {actStart, actPause, actStop, static_cast<QAction *>(nullptr), actOpen, actNew, actSave,
                       static_cast<QAction *>(nullptr), actOptions, actExport, static_cast<QAction *>(nullptr), actClose}) {
        if (!a) {
            ToolBar1->addSeparator();
            continue;
        }
        ToolBar1->addAction(a);
        if (auto *b = qobject_cast<QToolButton *>(ToolBar1->widgetForAction(a))) b->setMinimumSize(44, 36);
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
    // These first values reach no handler, since valueChanged is connected at the end of
    // BuildForm, when the grid exists.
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
    StaticText4 = DisplayLabel(QStringLiteral("Speed:"), Qt::yellow, Panel4, "StaticText4");
    lblSpeed = DisplayLabel(QStringLiteral("120"), Qt::white, Panel4, "lblSpeed");
    strip->addWidget(StaticText2);
    strip->addWidget(lblStep);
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

    Panel2 = new QFrame(central);
    Panel2->setObjectName(QStringLiteral("Panel2"));
    auto *gridHolder = new QVBoxLayout(Panel2);
    gridHolder->setContentsMargins(0, 0, 0, 0);
    // Adding it to Panel2's layout makes Panel2 its parent, so it is deleted with the window's
    // widgets and not by the destructor's own code.
    LumoPianoRhythm1 = new TLumoPianoRhythm(this);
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
    setStatusBar(StatusBar1);

    OpenDialog1 = new QFileDialog(this);
    OpenDialog1->setObjectName(QStringLiteral("OpenDialog1"));
    OpenDialog1->setAcceptMode(QFileDialog::AcceptOpen);
    OpenDialog1->setFileMode(QFileDialog::ExistingFile);
    SaveDialog1 = new QFileDialog(this);
    SaveDialog1->setObjectName(QStringLiteral("SaveDialog1"));
    SaveDialog1->setAcceptMode(QFileDialog::AcceptSave);
    SaveDialog1->setOption(QFileDialog::DontConfirmOverwrite);

    LumoMidiDevices1 = new TLumoMidiDevices(this);

    // Count and Beats first, then the callbacks: the spin edits show the grid from here on.
    LumoPianoRhythm1->SetCount(8);
    LumoPianoRhythm1->SetBeats(4);
    LumoPianoRhythm1->SetOnRhythmSpeed([this](int32_t v) {
        lblSpeed->setText(QString::number(v));
        TrackBar1->setValue(v);  // held within 30..240; reports only a real change
    });
    // Setting the spin edit runs speditStepsChange, which writes the value back to the grid. A
    // spin box signals only a real change, so the round ends when the same number comes back.
    LumoPianoRhythm1->SetOnRhythmBeats([this](int32_t v) { speditBeats->setValue(v); });
    LumoPianoRhythm1->SetOnRhythmSteps([this](int32_t v) { speditSteps->setValue(v); });
    LumoPianoRhythm1->SetOnRhythmClick([this](QObject *) { SetStatusText(QString()); });
    // Steps count from 0 in the engine and from 1 on the display: step 0 is shown as 1 and lights
    // column 0.
    LumoPianoRhythm1->SetOnRhythmTimer([this](int32_t step) {
        lblStep->setText(QString::number(step + 1));
        LumoPianoRhythm1->SetPlayingColumn(step);
    });
    // Nothing is lit once playing has ended, also when the engine ended it by itself; a pause
    // (its action disabled by then) keeps the paused step lit.
    LumoPianoRhythm1->SetOnPlayingChange([this](bool playing) {
        PlayingChanged(playing);  // first: a pause by the followed transport keeps its step lit
        if (!playing && actPause->isEnabled()) LumoPianoRhythm1->SetPlayingColumn(-1);
    });
    LumoPianoRhythm1->SetOutput(&LumoMidiDevices1->TimedSink());
    LumoMidiDevices1->SetOnDeviceProblem([this](bool, int32_t, const std::string &Device, const TMidiProblem &Problem) {
        SetStatusText(DeviceProblemText(Device, Problem));
    });
    // The connections come after the grid has its count and beats, so that building the form does
    // not send half-set values through the handlers.
    connect(speditBeats, &QSpinBox::valueChanged, this, [this] { Guarded([&] { speditStepsChange(); }); });
    connect(speditSteps, &QSpinBox::valueChanged, this, [this] { Guarded([&] { speditStepsChange(); }); });
    connect(TrackBar1, &QSlider::valueChanged, this, [this] { Guarded([&] { TrackBar1Change(); }); });

    // A fixed window whose width follows the grid. The height holds all eight rows with this
    // toolkit's tool-bar and font metrics, which run taller than the designed 345 pixels.
    const int gridHeight = 8 + 25 * kMaxRows + 8;
    // With eight rows the grid takes 8 + 25 * 8 + 8 = 216 pixels. Panel1 adds 75 and the status
    // bar 21, which makes 312, so a tool bar taller than 33 pixels pushes the window past the
    // designed 345.
    setFixedHeight(std::max(kClientHeight, ToolBar1->sizeHint().height() + Panel1->height() + gridHeight +
                                               StatusBar1->height()));
    if (width() < 100) resize(kClientWidth, height());
    LumoPianoRhythm1->setFocus();  // so that Space plays from the start, not in a spin edit
}

// Translation comes first, because captions in another language change the widths that FitCommands
// measures. A start file that loads ends the method here; one that fails is reported and the last
// rhythm is opened instead. The exit save goes to the last rhythm's path in either case, so the
// start file is not written by it.
void TfrmRhythm::FormCreate()
{
    TranslateComponent(this);
    ShowShortcutsInHints();
    FitCommands();
    setAcceptDrops(true);
    if (!FStartFile.isEmpty()) {
        try {
            // Unlike a file from the Open dialog, a missing one is reported: someone asked for it.
            const TRhythmData data = LoadRhythmFile(FromQ(FStartFile));
            LumoPianoRhythm1->SetFileName(FStartFile);
            LumoPianoRhythm1->ApplyRhythmData(data);
            SetStatusText(LumoPianoRhythm1->FileName());
            return;
        } catch (const std::exception &e) {
            ShowException(e);
        }
    }
    OpenLastRhythm();
}

// A missing last rhythm is no error: OpenRhythmFile returns without a word and the grid keeps what
// BuildForm gave it. An exception means that the file is there but could not be loaded.
void TfrmRhythm::OpenLastRhythm()
{
    try {
        OpenRhythmFile(FLastRhythmPath);
    } catch (const std::exception &e) {
        // Kept aside before the exit save can overwrite it, so that it may still be recovered.
        // Through a symbolic link it is the link's target that is kept aside: the link stays, and
        // the exit save writes its target anew.
        QString damaged = FLastRhythmPath;
        // When the links cannot be followed, damaged keeps the path itself and the renaming is
        // tried on that.
        try {
            damaged = ToQ(FollowLinks(FromQ(FLastRhythmPath)));
        } catch (const std::exception &) {
        }
        QString kept;
        // The first free name is taken: last.rhy becomes last.rhy.damaged, the next one
        // last.rhy.damaged.2, up to .damaged.99. Earlier kept files are not replaced. If no
        // renaming succeeds, as in a read-only folder, kept stays empty and the message says so.
        for (int i = 1; i < 100 && kept.isEmpty(); ++i) {
            const QString name = damaged + QStringLiteral(".damaged") + (i > 1 ? QStringLiteral(".%1").arg(i) : QString());
            if (!QFileInfo::exists(name) && QFile::rename(damaged, name)) kept = name;
        }
        const QString note = kept.isEmpty() ? ToQ(LoadResourceString(SDamagedNotKept)).arg(FLastRhythmPath)
                                            : ToQ(LoadResourceString(SDamagedKeptAs)).arg(kept);
        ShowErrorText(QString::fromUtf8(e.what()) + QLatin1Char('\n') + note);
    }
}

// Start and Stop have no key of their own and show that of actStartStop, giving "Start (Space)".
// Pause and Options are left out because they have no shortcut. The two-argument arg fills both
// places at once, so a percent sign in a hint is not taken for a place.
void TfrmRhythm::ShowShortcutsInHints()
{
    for (QAction *a : {actStart, actStop, actOpen, actNew, actSave, actExport, actClose}) {
        const QKeySequence key = a == actStart || a == actStop ? actStartStop->shortcut() : a->shortcut();
        a->setToolTip(QStringLiteral("%1 (%2)").arg(a->property("hint").toString(), key.toString(QKeySequence::NativeText)));
    }
}

void TfrmRhythm::FitCommands()
{
    // Every command stays on the tool bar, and the display beside the spin edits, at any bar size.
    const int need = std::max(ToolBar1->sizeHint().width(), Panel1->minimumSizeHint().width());
    LumoPianoRhythm1->SetMinOwnerWidth(need);
}

// Playing is stopped before the rhythm is saved. The save here serves a window destroyed without a
// finished closeEvent; a failure then goes to the Guarded call in the destructor, as there is no
// window left to ask from.
void TfrmRhythm::FormDestroy()
{
    LumoPianoRhythm1->Stop(false);
    // The destructor of this local runs on every way out, so the early return below unhooks the
    // strings as well.
    struct Unhook {
        ~Unhook() { UnhookResourceStrings(); }  // also when the save fails
    } unhook;
    // The flag is also set when the user chose to end without saving, so that choice is not undone
    // by a save here.
    if (FExitSaveDone) return;  // done while the window still stood
    LumoPianoRhythm1->SetFileName(FLastRhythmPath);
    LumoPianoRhythm1->SaveToFile();
}

// Writes the rhythm without changing the grid's file name, unlike the saves that go through
// SetFileName. A failure is left to the caller.
void TfrmRhythm::SaveSession() const { SaveRhythmFile(FromQ(FLastRhythmPath), LumoPianoRhythm1->RhythmData()); }

// Returns true once the rhythm is written somewhere and false when the user ends without saving.
// The outer loop tries to write; the inner one asks until there is either a new name to try or a
// decision to give up.
bool TfrmRhythm::SaveAtExit()
{
    // Asked while the window still stands, so the session is not lost to a full disk or a
    // read-only folder: the user saves it elsewhere or ends without it.
    QString name = FLastRhythmPath;
    for (;;) {
        try {
            SaveRhythmFile(FromQ(name), LumoPianoRhythm1->RhythmData());
            LumoPianoRhythm1->SetFileName(name);
            return true;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "batuka: %s\n", e.what());
            const QString text = QString::fromUtf8(e.what()) + QStringLiteral("\n\n") + ToQ(LoadResourceString(SExitSaveFailed));
            // Leaving this loop by break goes back to the write with the new name. A cancelled
            // file dialog leaves name empty and puts the question again, so an empty name does not
            // reach the save.
            for (;;) {
                const int choice = AskButtons(this, text, {ToQ(LoadResourceString(SSaveAs)), ToQ(LoadResourceString(SEndWithoutSaving))});
                if (choice == 1) return false;
                // Any answer but the two buttons, such as a closed message box, is not taken as a
                // decision, and the question comes back.
                if (choice != 0) continue;
                SaveDialog1->setNameFilters({QStringLiteral("Sonavo Rhythm File (*.rhy)"), QStringLiteral("All File (*)")});
                SaveDialog1->setDefaultSuffix(QStringLiteral("rhy"));
                name = RunFileDialog(SaveDialog1);
                if (!name.isEmpty()) break;
            }
        }
    }
}

// Serves both spin edits and sets both values, whichever of them changed. The follow thread gets
// its shape afterwards, because UpdateFollowShape reads it back from the grid.
void TfrmRhythm::speditStepsChange()
{
    LumoPianoRhythm1->SetBeats(speditBeats->value());
    LumoPianoRhythm1->SetSteps(speditSteps->value());
    UpdateFollowShape();
}

void TfrmRhythm::TrackBar1Change()
{
    LumoPianoRhythm1->SetSpeed(TrackBar1->value());
    UpdateFollowShape();
}

// Playing started or ended without a command of this window (the transport being followed):
// the commands show it as Start and Pause would.
void TfrmRhythm::PlayingChanged(bool Playing)
{
    // A disabled Start is the sign that the commands still show playing. When Stop or Pause was
    // clicked, its handler has enabled Start already, so the branch below leaves that handler's
    // choice of buttons alone.
    if (Playing) SetActions(false, false, false, false, false, true, true);
    else if (!actStart->isEnabled()) SetActions(true, true, true, true, true, true, false);
}

// The toggled signal reports changes only, so the present state of each check box is also applied
// once by hand; without that, a box already checked from the settings would have no effect. Call
// it once for each dialog, as every call adds connections. Null just forgets the dialog.
void TfrmRhythm::AttachOptions(TfrmOption *Options)
{
    frmOption = Options;
    if (!Options) return;
    connect(Options->cbJackTransport, &QCheckBox::toggled, this, [this](bool On) { Guarded([&] { SetFollowJackTransport(On); }); });
    SetFollowJackTransport(Options->cbJackTransport->isChecked());
    TRhythmEngine &engine = LumoPianoRhythm1->Engine();
    connect(Options->cbMidiClock, &QCheckBox::toggled, this, [&engine](bool On) { engine.SetMidiClock(On); });
    engine.SetMidiClock(Options->cbMidiClock->isChecked());
}

// Calling it with the state already in force does nothing, so a running follow thread is not
// restarted. The thread holds a plain pointer to the target: the target is made before it and
// released after it.
void TfrmRhythm::SetFollowJackTransport(bool On)
{
    if (On == FollowingJackTransport()) return;
    if (!On) {
        FFollow.reset();
        FFollowTarget.reset();
        return;
    }
    FFollowTarget = std::make_unique<TEngineFollowTarget>(LumoPianoRhythm1->Engine());
    // The master's tempo is shown on the slider (whole beats per minute); posted only when that
    // changes, from the follow thread to this one.
    auto shown = std::make_shared<long>(0);
    FFollow = std::make_unique<TTransportFollowThread>([] { return MidiService().Transport(); }, FFollowTarget.get(),
                                                       [this, shown](const TFollowAction &a) {
                                                           // The first tempo passes because the remembered
                                                           // value starts at 0. After 120 has been shown, 120.3
                                                           // rounds to 120 and is dropped, while 120.6 rounds
                                                           // to 121 and is posted.
                                                           if (a.Kind != TFollowKind::Tempo || std::lround(a.Shown) == *shown) return;
                                                           *shown = std::lround(a.Shown);
                                                           // Widgets may be touched only from the window's
                                                           // thread, so the call is queued there. It carries
                                                           // its own copy of the number, and the shared one
                                                           // stays with the follow thread.
                                                           QMetaObject::invokeMethod(
                                                               this, [this, bpm = *shown] { TrackBar1->setValue(static_cast<int>(bpm)); },
                                                               Qt::QueuedConnection);
                                                       });
    // Gives the new thread the grid's beats, steps and speed at once; otherwise it would have none
    // until the next change of a control.
    UpdateFollowShape();
}

void TfrmRhythm::UpdateFollowShape()
{
    if (FFollow) FFollow->SetShape(LumoPianoRhythm1->Beats(), LumoPianoRhythm1->Steps(), LumoPianoRhythm1->Speed());
}

QString TfrmRhythm::StatusText() const { return StatusLabel->text(); }
void TfrmRhythm::SetStatusText(const QString &Text) { StatusLabel->setText(Text); }

// Body may open a modal dialog, which keeps the event loop running, so the action is disabled to
// keep the command from being started a second time meanwhile. A return inside Body leaves only
// the lambda, and the action is enabled again after it.
void TfrmRhythm::RunCommand(QAction *Action, const std::function<void()> &Body)
{
    Action->setEnabled(false);
    Guarded(Body);
    Action->setEnabled(true);
}

// The order of the parameters is not that of the tool bar, so check each position in a call. Close
// and Options are not among them and stay usable while playing.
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

// While playing, the rhythm cannot be replaced, saved or exported from the tool bar; Stop and
// Pause are what remains of these seven.
void TfrmRhythm::actStartExecute()
{
    SetActions(false, false, false, false, false, true, true);
    Guarded([&] { LumoPianoRhythm1->Start(); });
}

// Pause must be disabled before the grid stops: the playing callback looks at it and leaves the
// current step lit when it is disabled. Start stays enabled to play on, and Stop to end the pause.
void TfrmRhythm::actPauseExecute()
{
    SetActions(true, true, true, true, true, true, false);
    Guarded([&] { LumoPianoRhythm1->Stop(true); });
}

// Pause is enabled before the grid stops, which tells the playing callback to clear the lit step.
// Clearing it here as well covers a stop out of a pause, where playing has ended already. Column
// -1 means none.
void TfrmRhythm::actStopExecute()
{
    SetActions(true, true, true, true, true, false, true);
    Guarded([&] { LumoPianoRhythm1->Stop(false); });
    LumoPianoRhythm1->SetPlayingColumn(-1);
}

void TfrmRhythm::actCloseExecute()
{
    actStopExecute();
    close();
}

// The save may show message boxes that run their own event loop, in which another close request
// can arrive; FClosing turns that one away. The result of SaveAtExit is not looked at, because
// false means that the user chose to end without saving.
void TfrmRhythm::closeEvent(QCloseEvent *event)
{
    // Closing by the window frame or by the system stops the clock as the Close command does.
    if (LumoPianoRhythm1->Playing()) actStopExecute();
    if (FClosing) {
        event->ignore();  // a second request while the exit save is being asked about
        return;
    }
    if (!FExitSaveDone) {
        FClosing = true;
        SaveAtExit();
        FClosing = false;
        FExitSaveDone = true;
    }
    QMainWindow::closeEvent(event);
}

// Exceptions from the loading pass to the caller: commands and drops run it under Guarded, while
// OpenLastRhythm catches them to keep the damaged file aside.
void TfrmRhythm::OpenRhythmFile(const QString &FileName)
{
    if (!FileExists(FromQ(FileName))) return;
    // Checked whole before anything changes, so a damaged file leaves grid and name as they were.
    const TRhythmData data = LoadRhythmFile(FromQ(FileName));
    LumoPianoRhythm1->SetFileName(FileName);
    LumoPianoRhythm1->ApplyRhythmData(data);
    SetStatusText(LumoPianoRhythm1->FileName());
}

// Anything but a yes leaves the rhythm as it is.
void TfrmRhythm::actNewExecute()
{
    RunCommand(actNew, [&] {
        if (ConfirmYesCancel(this, ToQ(LoadResourceString(SNewRhythmQuestion)))) LumoPianoRhythm1->Reset();
    });
}

void TfrmRhythm::actOpenExecute()
{
    RunCommand(actOpen, [&] {
        OpenDialog1->setNameFilters({QStringLiteral("Sonavo Rhythm File (*.rhy)"), QStringLiteral("All File (*)")});
        OpenDialog1->setDefaultSuffix(QStringLiteral("rhy"));
        const QString name = RunFileDialog(OpenDialog1);
        if (!name.isEmpty()) OpenRhythmFile(name);
    });
}

// Asks for a name each time, even when the rhythm already has one.
void TfrmRhythm::actSaveExecute()
{
    RunCommand(actSave, [&] {
        SaveDialog1->setNameFilters({QStringLiteral("Sonavo Rhythm File (*.rhy)"), QStringLiteral("All File (*)")});
        SaveDialog1->setDefaultSuffix(QStringLiteral("rhy"));
        const QString name = RunFileDialog(SaveDialog1);
        if (name.isEmpty()) return;
        // SaveToFile takes no name and writes to the one set here, so the order matters. The
        // status line follows last and does not name the file when the save throws.
        LumoPianoRhythm1->SetFileName(name);
        LumoPianoRhythm1->SaveToFile();
        SetStatusText(LumoPianoRhythm1->FileName());
    });
}

void TfrmRhythm::actExportExecute()
{
    RunCommand(actExport, [&] {
        const QString wavFilter = ToQ(LoadResourceString(SWaveFileFilter));
        SaveDialog1->setNameFilters({QStringLiteral("Sonavo Midi File (*.mid)"), wavFilter, QStringLiteral("All File (*)")});
        SaveDialog1->setDefaultSuffix(QStringLiteral("mid"));
        // A name typed without an extension takes the chosen type's; the connection ends here.
        QObject scope;
        // With the wave filter chosen, "beat" becomes "beat.wav"; with either of the others it
        // becomes "beat.mid". The suffix set above holds until the filter changes.
        connect(SaveDialog1, &QFileDialog::filterSelected, &scope, [this, wavFilter](const QString &Filter) {
            SaveDialog1->setDefaultSuffix(Filter == wavFilter ? QStringLiteral("wav") : QStringLiteral("mid"));
        });
        const QString name = RunFileDialog(SaveDialog1);
        if (name.isEmpty()) return;
        // The name decides the format, not the filter: "beat.wav" typed while the MIDI filter is
        // chosen is still rendered to sound.
        if (IsWavFileName(FromQ(name))) {
            // Rendered with the built-in synthesizer's SoundFont.
            TRenderOptions options;
            options.SoundFont = FSoundFont;
            RenderRhythmToWav(LumoPianoRhythm1->RhythmData(), LumoPianoRhythm1->Channel(), options, FromQ(name));
        } else {
            LumoPianoRhythm1->ExportToFile(name);
        }
    });
}

// The dialog is made at the first use and shown again later. AttachOptions runs only for a new
// one, which keeps its connections from being doubled.
void TfrmRhythm::actOptionsExecute()
{
    RunCommand(actOptions, [&] {
        if (!frmOption) AttachOptions(new TfrmOption(this, LumoMidiDevices1));
        frmOption->show();
        frmOption->raise();
        PlaceAbove(frmOption, this);
    });
}

// Only the first file counts, and its suffix is compared in lower case, so "Beat.RHY" is opened.
// Anything else is passed over without a message.
void TfrmRhythm::DropFiles(const QStringList &Files)
{
    if (Files.isEmpty()) return;
    const QString first = Files.first();
    if (QFileInfo(first).suffix().toLower() == QLatin1String("rhy")) Guarded([&] { OpenRhythmFile(first); });
}

// Any drag with URLs is let in here; whether it is a rhythm file is decided at the drop.
void TfrmRhythm::dragEnterEvent(QDragEnterEvent *event)
{
    if (event->mimeData()->hasUrls()) event->acceptProposedAction();
}

void TfrmRhythm::dropEvent(QDropEvent *event)
{
    QStringList files;
    // URLs that are not local files have no path to open and are left out, so a local file dropped
    // after a web link still becomes the first.
    for (const QUrl &u : event->mimeData()->urls())
        if (u.isLocalFile()) files << u.toLocalFile();
    DropFiles(files);
    event->acceptProposedAction();
}

}  // namespace lumo
