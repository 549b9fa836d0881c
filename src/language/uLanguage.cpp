// SPDX-License-Identifier: GPL-3.0-or-later
#include "uLanguage.h"

#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoIniFile.h"
#include "lumoStrings.h"
#include "settingsKeys.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPushButton>
#include <QScrollBar>
#include <QTabBar>
#include <QTabWidget>

#include <memory>

namespace lumo {

namespace {
// Loads at most one language file and swaps the program's texts for the file's, with the original
// text itself as the key. LoadLanguage tries the known directories through LoadLanguageFrom, which
// drops earlier state before filling the globals below. TranslateComponent then walks an object
// tree and rewrites its texts in place through TranslateText, and resource strings take the same
// path while their lookup is redirected. Without a loaded file the walk and the redirection do
// nothing.
constexpr const char *kTranslatorSection = "Translator";

bool gLanguageLoaded = false;
std::unique_ptr<TIniFile> gLanguageFile;
TIniSection gTranslator;  // the file's texts, indexed once when it is loaded
// Acquisitions made while a language was loaded. Unloading zeroes it, so a release that comes
// after an unload finds 0 and changes nothing.
int gHookCount = 0;

// The table's text for Id serves as the key, so an entry the file lacks comes back as the table
// has it.
std::string TranslatedLoadResString(uint32_t Id) { return FromQ(TranslateText(ToQ(StringTableText(Id)))); }

// Widgets that own helper children of their own: the walk does not go inside them.
bool Opaque(QObject *o)
{
    // Only the children are skipped. Translate still runs on the object itself, so a combo box
    // gets its items translated while its inner list view is left alone.
    return qobject_cast<QFileDialog *>(o) || qobject_cast<QAbstractSpinBox *>(o) || qobject_cast<QComboBox *>(o) ||
           qobject_cast<QAbstractItemView *>(o) || qobject_cast<QTabBar *>(o) || qobject_cast<QScrollBar *>(o);
}

void Translate(QObject *c)
{
    // Only the first matching branch runs. A window gets just its title here; its labels and
    // buttons are reached as children by the walk.
    if (auto *w = qobject_cast<QWidget *>(c); w && (qobject_cast<QMainWindow *>(w) || qobject_cast<QDialog *>(w))) {
        w->setWindowTitle(TranslateText(w->windowTitle()));
    } else if (auto *l = qobject_cast<QLabel *>(c)) {
        l->setText(TranslateText(l->text()));
    } else if (auto *b = qobject_cast<QPushButton *>(c)) {
        b->setText(TranslateText(b->text()));
        b->setToolTip(TranslateText(b->toolTip()));
    } else if (auto *cb = qobject_cast<QCheckBox *>(c)) {
        cb->setText(TranslateText(cb->text()));
        cb->setToolTip(TranslateText(cb->toolTip()));
    } else if (auto *combo = qobject_cast<QComboBox *>(c)) {
        // Replacing the selected item's text must not lose the selection.
        const int selected = combo->currentIndex();
        // Holds back the combo box's signals until the end of this branch, so that slots connected
        // to it do not take the new texts for a user's choice.
        const QSignalBlocker quiet(combo);
        for (int i = 0; i < combo->count(); ++i) combo->setItemText(i, TranslateText(combo->itemText(i)));
        combo->setCurrentIndex(selected);
    } else if (auto *tabs = qobject_cast<QTabWidget *>(c)) {
        for (int i = 0; i < tabs->count(); ++i) tabs->setTabText(i, TranslateText(tabs->tabText(i)));
    } else if (dynamic_cast<TActionList *>(c)) {
        // Actions have no branch of their own in Translate, so they are handled here, from the
        // list that owns them.
        for (QObject *child : c->children()) {
            auto *a = qobject_cast<QAction *>(child);
            if (!a) continue;
            a->setText(TranslateText(a->text()));
            // The hint property is the source and the tool tip its copy, so the two stay equal. An
            // action without the property yields an empty string, which passes through unchanged.
            const QString hint = TranslateText(a->property("hint").toString());
            a->setProperty("hint", hint);
            a->setToolTip(hint);
        }
    }
}
}  // namespace

void LoadLanguageFrom(const QString &Dir, const QString &SettingsFile, const QString &Language, const QString &Country)
{
    // Comes first so that a failed load leaves nothing of the previous language behind.
    UnloadLanguage();
    QString name;
    try {
        const TIniFile settings(FromQ(SettingsFile));
        name = ToQ(settings.ReadString(kCommonSection, kLanguageOverrideKey, ""));
    } catch (const std::exception &) {
        // An unreadable settings file names no language.
    }
    // Only a plain file name: the setting must not reach files outside the program's directory.
    if (name.contains(QLatin1Char('/')) || name.contains(QLatin1Char('\\')) || name == QLatin1String("..") ||
        name == QLatin1String(".") || !FileExists(FromQ(QDir(Dir).filePath(name))))
        name.clear();
    // Language "de" and country "AT" give "de_AT.lng". For the C locale LoadLanguage passes an
    // empty language, so the name then begins with the underscore.
    if (name.isEmpty()) name = Language.left(4) + QLatin1Char('_') + Country.left(4) + QStringLiteral(".lng");
    const QString path = QDir(Dir).filePath(name);
    // Provisional: the file exists, but reading it may still throw, and the handler below then
    // takes the flag back.
    gLanguageLoaded = FileExists(FromQ(path));
    if (!gLanguageLoaded) return;
    try {
        gLanguageFile = std::make_unique<TIniFile>(FromQ(path));
        gTranslator = TIniSection(*gLanguageFile, kTranslatorSection);
    } catch (const std::exception &) {
        gLanguageLoaded = false;
    }
}

void LoadLanguage()
{
    const QLocale locale = QLocale::system();
    QString language = QLocale::languageToCode(locale.language());
    QString country = QLocale::territoryToCode(locale.territory());
    if (locale.language() == QLocale::C) language.clear();
    // Beside the executable first, then the installed data folder.
    for (const QString &dir : LanguageFileDirs()) {
        // Each try checks the override and the locale's name in that one directory, so a locale
        // file in an earlier directory wins over an override file found only in a later one.
        LoadLanguageFrom(dir, SettingsFilePath(), language, country);
        if (gLanguageLoaded) return;
    }
}

void UnloadLanguage()
{
    // The redirection goes before the file and its index, since the redirected lookup reads both.
    if (ResourceStringsHooked()) SetResStringLookup({});
    gHookCount = 0;
    gLanguageFile.reset();
    gTranslator = TIniSection();
    gLanguageLoaded = false;
}

bool LanguageLoaded() { return gLanguageLoaded; }

QString LanguageFileName() { return gLanguageFile ? ToQ(gLanguageFile->FileName()) : QString(); }

QString TranslateText(const QString &Text)
{
    if (Text.isEmpty() || !gLanguageFile) return Text;
    const std::string text = FromQ(Text);
    // The text is both key and default, so one without an entry is returned as it was.
    return ToQ(gTranslator.ReadString(text, text));
}

// Child widgets that are windows of their own are passed over, so a dialog owned by a main window
// needs its own call.
void TranslateComponent(QObject *Component)
{
    if (!gLanguageLoaded || !Component) return;
    // Owned objects first, in creation order, depth first; then the object itself.
    if (!Opaque(Component))
        for (QObject *child : Component->children())
            if (!child->isWidgetType() || !static_cast<QWidget *>(child)->isWindow()) TranslateComponent(child);
    Translate(Component);
}

void HookResourceStrings()
{
    if (gLanguageLoaded && !ResourceStringsHooked()) SetResStringLookup(TranslatedLoadResString);
}

void UnhookResourceStrings()
{
    if (gLanguageLoaded && ResourceStringsHooked()) SetResStringLookup({});
}

bool ResourceStringsHooked() { return ResStringLookupInstalled(); }

void AcquireResourceStrings()
{
    if (!gLanguageLoaded) return;
    ++gHookCount;
    HookResourceStrings();
}

void ReleaseResourceStrings()
{
    // The zero test keeps the count from going negative. With two holders the first release goes
    // from 2 to 1 and keeps the redirection; the second reaches 0 and removes it.
    if (!gLanguageLoaded || gHookCount == 0) return;
    if (--gHookCount == 0) UnhookResourceStrings();
}

}  // namespace lumo
