// SPDX-License-Identifier: GPL-3.0-or-later
// The step menu and the keys of the grid: what they offer for a step and the edits they send.
#include "lumoApp.h"
#include "lumoPianoRhythm.h"
#include "lumoStrings.h"
#include "uLanguage.h"

#include <QAction>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QSpinBox>
#include <QWidgetAction>

#include <algorithm>
#include <iterator>

namespace lumo {

namespace {
constexpr int kLevelStep = 8;  ///< velocity per Louder or Softer

QString Text(uint32_t Id) { return ToQ(LoadResourceString(Id)); }

// The cycles of the keys P, C and R.
constexpr uint8_t kProbabilityCycle[] = {100, 75, 50, 25};
// The key C looks up the step's condition here and takes the entry after it, so the order of the
// table is the order of the key. Ratios outside the table, such as 3:8, can still be set from the
// menu.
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
    // Reached just for a value outside the enum, which gets an empty name.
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
    // The range comes before the value because a spin box clamps what it is given: with Qt's
    // default maximum of 99, a velocity of 120 would be cut.
    spin->setRange(Min, Max);
    spin->setValue(Value);
    // Connected after setValue(), so that showing the present value sends no edit. Changed is
    // captured by copy, as the caller's function object may be gone by the time the number is
    // spun.
    QObject::connect(spin, &QSpinBox::valueChanged, holder, [Changed](int v) { Guarded([&] { Changed(v); }); });
    row->addWidget(spin, 1);
    // The action takes over the holder, and the menu owns the action, so deleting the menu frees
    // the whole field.
    action->setDefaultWidget(holder);
    Menu->addAction(action);
    return action;
}
}  // namespace

// ---- keys and the step menu ------------------------------------------------------------------

void TLumoPianoRhythm::StepEntered(TStepBox *Box, bool Inside)
{
    if (Inside) FHovered = Box;
    else if (FHovered == Box) FHovered = nullptr;
}

TStepBox *TLumoPianoRhythm::KeyStep() const
{
    // An open step menu comes first, then the box with the focus, then the one under the mouse;
    // the result is null when there is none of them.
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
        // StepMenu() finds the action by this name to copy its keys, so a name changed here must
        // be changed there too.
        a->setObjectName(QLatin1String(name));
        a->setShortcuts(keys);
        a->setShortcutContext(Qt::WindowShortcut);
        // The edit is captured by copy because it runs long after this function has returned. The
        // step is looked up at each key press, not when the action is made.
        connect(a, &QAction::triggered, this, [this, edit] { Guarded([&] { ActOnKeyStep(edit); }); });
        addAction(a);
        FStepActions.push_back(a);
    };
    add("actGhost", SMenuGhost, {Qt::Key_G}, [this](TStepBox *b) { SetStepVelocity(b->Row(), b->Step(), kGhostVelocity); });
    add("actNormal", SMenuNormal, {Qt::Key_N}, [this](TStepBox *b) { SetStepVelocity(b->Row(), b->Step(), kNoteOnVelocity); });
    add("actAccent", SMenuAccent, {Qt::Key_A}, [this](TStepBox *b) { SetStepVelocity(b->Row(), b->Step(), kAccentVelocity); });
    add("actLouder", SMenuLouder, {Qt::Key_Plus, Qt::Key_Equal}, [this](TStepBox *b) {
        // On an unmarked step Louder marks it at normal velocity instead of adding to a level it
        // doesn't have.
        SetStepVelocity(b->Row(), b->Step(), b->isChecked() ? b->Level() + kLevelStep : kNoteOnVelocity);
    });
    add("actSofter", SMenuSofter, {Qt::Key_Minus}, [this](TStepBox *b) {
        // Stops at 1, since 0 would unmark the step: velocity 5 goes to 1, not to -3. An unmarked
        // step is left alone.
        if (b->isChecked()) SetStepVelocity(b->Row(), b->Step(), std::max(1, b->Level() - kLevelStep));
    });
    add("actProbability", SNextProbability, {Qt::Key_P}, [this](TStepBox *b) {
        // Takes the first entry below the present value, so the table must stay in falling order.
        // 100 and 90 both go to 75; 25 finds nothing lower and wraps to 100.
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
        // The last entry and a condition that isn't in the table both go to the first one, Always;
        // 4:4 goes on to First.
        SetStepCondition(b->Row(), b->Step(), at == end || at + 1 == end ? kConditionCycle[0] : *(at + 1));
    });
    // At kMaxRatchet the remainder is 0, so the key goes round to a single note.
    add("actRatchet", SNextRatchet, {Qt::Key_R}, [this](TStepBox *b) { SetStepRatchet(b->Row(), b->Step(), b->Ratchet() % kMaxRatchet + 1); });
    add("actMute", SMenuMuteRow, {Qt::Key_M}, [this](TStepBox *b) { SetRowMute(b->Row(), !RowMute(b->Row())); });
    add("actClear", SMenuClearStep, {Qt::Key_Delete, Qt::Key_Backspace}, [this](TStepBox *b) { ClearStep(b->Row(), b->Step()); });
}

QMenu *TLumoPianoRhythm::StepMenu(TStepBox *Box)
{
    // Made anew for each use, so its checks and numbers show the step as it is now. The caller
    // deletes it.
    auto *menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("StepMenu"));
    // Becomes null if the box is deleted while the menu lives, and the entries then do nothing.
    // Row and step are copied, so the edits themselves don't read the box.
    QPointer<TStepBox> box(Box);
    const int r = Box->Row(), j = Box->Step();
    // Each entry acts on this step, whatever the keys would act on meanwhile.
    auto entry = [&](QMenu *into, const QString &text, const char *keysOf, std::function<void()> act) {
        // Takes its keys from the grid's action named keysOf, so menu and keyboard can't drift
        // apart; with null the entry shows no key.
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
        a->setChecked(on);
        // The group is exclusive, so checking one entry unchecks the others.
        a->setActionGroup(group);
    };
    // Row and step are captured by value here and below, because the entries run after this
    // function has returned and its locals are gone.
    entry(menu, Text(SMenuGhost), "actGhost", [=, this] { SetStepVelocity(r, j, kGhostVelocity); });
    entry(menu, Text(SMenuNormal), "actNormal", [=, this] { SetStepVelocity(r, j, kNoteOnVelocity); });
    entry(menu, Text(SMenuAccent), "actAccent", [=, this] { SetStepVelocity(r, j, kAccentVelocity); });
    // Spinning sends an edit for each value on the way, with true as the last argument;
    // ShowStepMenu() closes the run with EndGesture(). The field starts at 0 for an unmarked step.
    NumberAction(menu, Text(SMenuVelocity), 0, 127, Box->Velocity(), [=, this](int v) { SetStepVelocity(r, j, v, true); })
        ->setObjectName(QStringLiteral("Velocity"));
    menu->addSeparator();

    QMenu *prob = menu->addMenu(Text(SMenuProbability));
    prob->setObjectName(QStringLiteral("Probability"));
    auto *probGroup = new QActionGroup(prob);
    // A value that isn't listed, such as 60, leaves all of these unchecked and shows in the number
    // field below.
    for (int p : {100, 90, 75, 50, 25, 10, 0})
        radio(entry(prob, QStringLiteral("%1 %").arg(p), nullptr, [=, this] { SetStepProbability(r, j, p); }), probGroup, Box->Probability() == p);
    NumberAction(prob, Text(SOtherValue), 0, 100, Box->Probability(), [=, this](int v) { SetStepProbability(r, j, v, true); });

    QMenu *cond = menu->addMenu(Text(SMenuCondition));
    cond->setObjectName(QStringLiteral("Condition"));
    auto *condGroup = new QActionGroup(cond);
    auto condEntry = [&](const TStepCondition &c) {
        radio(entry(cond, ConditionName(c), nullptr, [=, this] { SetStepCondition(r, j, c); }), condGroup, Box->Condition() == c);
    };
    for (TConditionKind k : {TConditionKind::Always, TConditionKind::First, TConditionKind::NotFirst, TConditionKind::Fill, TConditionKind::NotFill})
        condEntry({k, 0, 0});
    cond->addSeparator();
    // Lists nine ratios, from 1:2 and 2:2 up to 4:4; A never exceeds B.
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
        // A step without a ratio starts at 1:8. The fields are connected further down, so merely
        // opening the menu doesn't give the step that condition.
        a->setValue(ratio ? Box->Condition().A : 1);
        b->setValue(ratio ? Box->Condition().B : 8);
        row->addWidget(a);
        row->addWidget(new QLabel(QStringLiteral(":"), holder));
        row->addWidget(b);
        auto apply = [this, a, b, r, j] {
            // It is always B that gives way: at 3:4, raising A to 5 makes it 5:5, and lowering B
            // to 2 puts it back to 3. Changing B here runs apply once more from inside, and both
            // calls then send the same valid pair.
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

    QMenu *length = menu->addMenu(TranslateText(QStringLiteral("Row length")));
    length->setObjectName(QStringLiteral("RowLength"));
    {
        const int bar = Model().StepCount(), now = RowLength(Model().Data(), r);
        auto *lengthGroup = new QActionGroup(length);
        // Length 0 asks for the whole bar, rather than a fixed number of steps.
        QAction *whole = entry(length, TranslateText(QStringLiteral("Whole Bar")), nullptr, [=, this] { SetRowLength(r, 0); });
        whole->setObjectName(QStringLiteral("actWholeRow"));
        radio(whole, lengthGroup, now == bar);
        QAction *here = entry(length, TranslateText(QStringLiteral("Up to This Step")), nullptr, [=, this] { SetRowLength(r, j + 1); });
        here->setObjectName(QStringLiteral("actRowToHere"));
        // On the last step of the bar both entries would give the same length, so Whole Bar alone
        // is checked. A row of length 12 checks this one when the menu belongs to step index 11.
        radio(here, lengthGroup, now == j + 1 && now != bar);
        NumberAction(length, TranslateText(QStringLiteral("Steps:")), 1, bar, now, [=, this](int v) { SetRowLength(r, v); });
    }
    menu->addSeparator();

    // Reads the mute again when chosen, so it flips the state of that moment and not the one the
    // menu was built with.
    QAction *mute = entry(menu, Text(SMenuMuteRow), "actMute", [=, this] { SetRowMute(r, !RowMute(r)); });
    mute->setCheckable(true);
    mute->setChecked(RowMute(r));
    entry(menu, Text(SMenuClearStep), "actClear", [=, this] { ClearStep(r, j); });
    return menu;
}

void TLumoPianoRhythm::ShowStepMenu(TStepBox *Box, const QPoint &At)
{
    // exec() returns once the menu has closed, so the menu can be deleted at the end of this
    // function.
    std::unique_ptr<QMenu> menu(StepMenu(Box));
    // Closes a run of changes still open from before, so that the menu's edits don't join it.
    EndGesture();
    // While the menu is open KeyStep() answers with this box, wherever the mouse or the focus is.
    // It must be cleared afterwards, or the keys would stay tied to this step.
    FMenuStep = Box;
    menu->exec(Box->mapToGlobal(At));
    FMenuStep = nullptr;
    EndGesture();  // the numbers spun in it were one edit
}

}  // namespace lumo
