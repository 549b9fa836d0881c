// SPDX-License-Identifier: GPL-3.0-or-later
#include "fAbout.h"
#include "fOption2.h"
#include "fRhythm.h"
#include "lumoApp.h"
#include "lumoFiles.h"
#include "lumoMidiDevices.h"
#include "lumoPianoRhythm.h"
#include "lumoStrings.h"
#include "lumoMidiLoopback.h"
#include "last_rhythm_fixture.h"
#include "qt_test_support.h"
#include "uLanguage.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTreeWidget>
#include <gtest/gtest.h>

using namespace lumo;

namespace {
// Checks how window texts and resource strings are translated from a .lng file picked by the
// settings and the locale. Each test works in its own temporary directory, with a loopback MIDI
// service in place of real devices. A test writes its .lng files first, then calls Load, and only
// then builds windows or looks up texts. Widget texts are replaced once, by a walk over the
// window, while resource strings are translated at lookup and only as long as the redirection is
// on. Language, redirection and MIDI service are global, so TearDown resets them.
struct Language : ::testing::Test {
    QTemporaryDir dir;
    std::shared_ptr<TLoopbackBus> bus = std::make_shared<TLoopbackBus>();
    void SetUp() override
    {
        // The shared ports go before the service is replaced, here and in TearDown, so none opened
        // through the old service is kept under the new one.
        FreeSharedMidiPorts();
        SetMidiService(CreateLoopbackMidiService(1, 1, bus));
    }
    void TearDown() override
    {
        UnloadLanguage();
        FreeSharedMidiPorts();
        SetMidiService(nullptr);
    }
    QString Path(const QString &n) { return dir.filePath(n); }
    void File(const QString &name, const std::string &text) { WriteFileAtomic(FromQ(Path(name)), text); }
    // The settings file is rewritten on each call, so a Load without settings also drops an
    // earlier LanguageOverride. Language and country form the file name, as in de_DE.lng.
    void Load(const std::string &settings = "", const QString &lang = "de", const QString &country = "DE")
    {
        File("batuka.ini", settings);
        LoadLanguageFrom(dir.path(), Path("batuka.ini"), lang, country);
    }
};
}  // namespace

TEST_F(Language, GermanFileTranslatesTheMainWindowAndItsGrid)
{
    // The file dialogs' own button texts get entries too, so that translating them would show.
    QStringList dialogTexts;
    {
        QFileDialog probe;
        // Qt's own dialog is made of widgets, so its buttons can be found as children; a native
        // one would offer none.
        probe.setOption(QFileDialog::DontUseNativeDialog);
        for (const QPushButton *b : probe.findChildren<QPushButton *>())
            if (!b->text().isEmpty()) dialogTexts << b->text();
    }
    // Without a known button text in the list, the later check for the Dialog- prefix could pass
    // without testing anything.
    ASSERT_TRUE(dialogTexts.contains("&Open")) << dialogTexts.join("|").toStdString();
    ASSERT_TRUE(QFile::copy(BATUKA_LANG_DIR "/de_DE.lng", Path("de_DE.lng")));
    {
        QFile lng(Path("de_DE.lng"));
        ASSERT_TRUE(lng.open(QIODevice::Append));
        // The leading line break keeps the first added entry off the file's last line, should that
        // line have no end of its own.
        for (const QString &t : dialogTexts) lng.write("\n" + t.toUtf8() + "=Dialog-" + t.toUtf8());
    }
    Load();
    ASSERT_TRUE(LanguageLoaded());
    // The window is built after Load because its texts are translated during construction.
    TfrmRhythm w(Path("last.rhy"));
    EXPECT_EQ(w.windowTitle(), "Batuka Rhythmus-Generator");
    EXPECT_EQ(w.Label2->text(), "Schritte je Schlag:");
    EXPECT_EQ(w.StaticText2->text(), "Schritt:");
    EXPECT_EQ(w.actClose->text(), "Schließen");
    EXPECT_EQ(w.actClose->toolTip(), "Schließen (" + w.actClose->shortcut().toString(QKeySequence::NativeText) + ")");
    EXPECT_EQ(w.actOptions->property("hint").toString(), "");
    EXPECT_EQ(w.LumoPianoRhythm1->ProgramBox(0)->itemText(0), "35: Akustische Bassdrum");
    EXPECT_EQ(w.LumoPianoRhythm1->ProgramBox(7)->itemText(46), "81: Offene Triangel");
    // The walk changes only an item's text. Its data stays the instrument number: the list starts
    // at 35, so item 46 is 81.
    EXPECT_EQ(w.LumoPianoRhythm1->ProgramBox(0)->itemData(46).toInt(), 81);
    EXPECT_EQ(w.LumoPianoRhythm1->StepBox(0, 0)->text(), "");
    // File dialogs are not the walk's business.
    for (QFileDialog *d : {w.OpenDialog1, w.SaveDialog1}) {
        const auto buttons = d->findChildren<QPushButton *>();
        ASSERT_FALSE(buttons.isEmpty());
        for (const QPushButton *b : buttons) EXPECT_FALSE(b->text().startsWith("Dialog-")) << b->text().toStdString();
    }
    // Rows made after the walk keep their source texts.
    w.LumoPianoRhythm1->SetCount(2);
    EXPECT_EQ(w.LumoPianoRhythm1->ProgramBox(0)->itemText(0), "35: Acoustic Bass Drum");

    // Resource strings follow once the options dialog has switched the redirection on.
    EXPECT_EQ(LoadResourceString(SNewRhythmQuestion), "Are you want create a new rhythm?");
    {
        // The options dialog holds the redirection for as long as it lives. The end of this block
        // destroys it, and the track name looked up after that is English again.
        TfrmOption options(&w, &w.Player(), Path("batuka.ini"));
        EXPECT_EQ(options.windowTitle(), "Einstellungen");
        EXPECT_EQ(options.PageControl1->tabText(1), "Ausgabegeräte");
        EXPECT_EQ(options.BitBtn4->text(), "Schließen");
        EXPECT_EQ(options.cbJackTransport->text(), "JACK-Transport folgen");
        EXPECT_EQ(options.PageControl1->tabText(2), "Steuerung");
        EXPECT_EQ(options.btnLearn->text(), "Lernen");
        EXPECT_EQ(options.lvControls->topLevelItem(13)->text(0), "Zeile 8 stumm");
        QString asked;
        // Answering no leaves the rhythm as it is; only the wording of the question is of
        // interest.
        SetConfirmer([&](const QString &t) { asked = t; return false; });
        w.actNew->trigger();
        // The confirmer refers to a local variable of this block, so it must be removed before the
        // block ends.
        SetConfirmer({});
        EXPECT_EQ(asked, "Möchten Sie einen neuen Rhythmus anlegen?");
        EXPECT_EQ(LoadResourceString(SMsgDlgYes), "&Ja");
        // Compares with the untranslated table text, which shows that the German file has an entry
        // for each without fixing its wording.
        for (uint32_t id : {SDamagedKeptAs, SDamagedNotKept, SExitSaveFailed, SSaveAs, SEndWithoutSaving, SReplaceFileQuestion})
            EXPECT_NE(LoadResourceString(id), StringTableText(id)) << StringTableText(id);
        // The exported track name too.
        QStringList filters;
        // Stands in for the dialog on screen: it notes the filters and returns the path to export
        // to, here a MIDI file that is searched for the track name below.
        w.RunFileDialog = [&](QFileDialog *d) { filters = d->nameFilters(); return Path("out.mid"); };
        w.actExport->trigger();
        EXPECT_TRUE(filters.contains("Wave-Audiodatei (*.wav)")) << FromQ(filters.join("|"));
        // Rendering to audio reports its failures in the language too.
        w.SetSoundFont("/nonexistent/gm.sf2");
        // Emptied first, so that the count below covers this export alone.
        ReportedErrors().clear();
        w.RunFileDialog = [&](QFileDialog *) { return Path("out.wav"); };
        w.actExport->trigger();
        w.SetSoundFont({});
        ASSERT_EQ(ReportedErrors().size(), 1);
        EXPECT_EQ(ReportedErrors()[0], QStringLiteral("Die SoundFont „/nonexistent/gm.sf2“ gibt es nicht."));
        EXPECT_FALSE(QFile::exists(Path("out.wav")));
        const auto bytes = ReadWholeFile(FromQ(Path("out.mid")));
        const std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("Rhythmusspur"), std::string::npos);
    }
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Rhythm Track");

    // The About box: its caption and buttons; its own texts of results are never translated.
    TfrmAbout about(nullptr, {"http://127.0.0.1:1/files/Sonavo.xml", "https://example.org/"});
    EXPECT_EQ(about.windowTitle(), QStringLiteral("Über"));
    EXPECT_EQ(about.BitBtn2->text(), "Aktualisieren");
    EXPECT_EQ(about.BitBtn1->text(), "Schließen");
    // The options dialog is gone by now, so it is the About box that keeps the redirection on.
    EXPECT_TRUE(ResourceStringsHooked());
    TfrmAbout none(nullptr, {});  // a build without an update address says so in the language
    EXPECT_EQ(none.Edit2->text(), QStringLiteral("Diese Ausgabe des Programms hat keine Adresse für Aktualisierungen."));
}

TEST_F(Language, LookupRulesOnAWindow)
{
    // Section names and keys match in any case, so close serves Close. Blanks around key and value
    // are dropped. A line splits at its first equals sign: x=y=z gives key x and value y=z, so the
    // label x=y finds nothing. An empty value is a translation too and blanks the text.
    File("xx_YY.lng",
         "[translator]\nclose=Zu\nA=B\nB=C\nEmpty=\nx=y=z\n  Beats:  =  Takt  \n[Other]\nStart=Nein\n");
    Load("", "xx", "YY");
    ASSERT_TRUE(LanguageLoaded());
    QWidget form;
    auto *a = new QPushButton("A", &form);
    a->setToolTip("Close");
    auto *blank = new QCheckBox("Empty", &form);
    auto *eq = new QLabel("x=y", &form);
    auto *start = new QLabel("Start", &form);
    auto *beats = new QLabel("Beats:", &form);
    auto *combo = new QComboBox(&form);
    combo->addItem("one", 1);
    combo->addItem("A", 2);
    combo->addItem("B", 3);
    // Selecting the last item before the walk shows that rewriting the items keeps the selection.
    combo->setCurrentIndex(2);
    auto *none = new QCheckBox(&form);
    TranslateComponent(&form);
    EXPECT_EQ(a->text(), "B");  // once per walk: A becomes B, not C
    EXPECT_EQ(a->toolTip(), "Zu");
    EXPECT_EQ(blank->text(), "");
    EXPECT_EQ(eq->text(), "x=y");
    EXPECT_EQ(start->text(), "Start");  // other sections are not read
    EXPECT_EQ(beats->text(), "Takt");
    EXPECT_EQ(combo->currentIndex(), 2);
    EXPECT_EQ(combo->itemText(2), "C");
    EXPECT_EQ(combo->itemData(2).toInt(), 3);
    EXPECT_EQ(none->text(), "");
    EXPECT_EQ(TranslateText(""), "");
}

TEST_F(Language, ChoiceOfTheFileAndItsEncodings)
{
    // UTF-16LE with BOM; the override names it.
    std::string u16 = "\xFF\xFE";
    for (char16_t c : std::u16string(u"[Translator]\r\nClose=Schlie\u00DFen\r\n")) {
        u16 += static_cast<char>(c & 0xFF);
        u16 += static_cast<char>(c >> 8);
    }
    File("mine.lng", u16);
    // The locale's file has another word for the same key, so the result tells which of the two
    // files was read.
    File("de_DE.lng", "[Translator]\nClose=Zu\n");
    Load("[Common]\nLanguageOverride=mine.lng\n");
    EXPECT_EQ(TranslateText("Close"), "Schließen");
    // An override that does not exist, or reaches outside the directory: the locale's file.
    Load("[Common]\nLanguageOverride=missing.lng\n");
    EXPECT_EQ(TranslateText("Close"), "Zu");
    QTemporaryDir other;
    WriteFileAtomic(FromQ(other.filePath("evil.lng")), "[Translator]\nClose=Evil\n");
    Load("[Common]\nLanguageOverride=" + FromQ(other.filePath("evil.lng")) + "\n");
    EXPECT_EQ(TranslateText("Close"), "Zu");
    // Both temporary directories lie side by side, so this relative path leads to a file that
    // exists. Getting Zu shows that the path was refused, not that nothing was found.
    Load("[Common]\nLanguageOverride=../" + FromQ(QFileInfo(other.path()).fileName()) + "/evil.lng\n");
    EXPECT_EQ(TranslateText("Close"), "Zu");
    // Latin-1 without BOM.
    File("fr_FR.lng", std::string("[Translator]\nClose=Ferm\xE9\n"));
    // The byte E9 before a line end is not valid UTF-8, so the text has to be read as Latin-1.
    Load("", "fr", "FR");
    EXPECT_EQ(TranslateText("Close"), "Fermé");
    // Neither file: nothing is translated and the redirection stays off.
    Load("", "it", "IT");
    EXPECT_FALSE(LanguageLoaded());
    EXPECT_EQ(TranslateText("Close"), "Close");
    // With no language loaded, the request to switch on has no effect.
    HookResourceStrings();
    EXPECT_FALSE(ResourceStringsHooked());
}

TEST_F(Language, RedirectionSwitchesAndCounts)
{
    File("de_DE.lng", "[Translator]\nRhythm Track=Spur\n");
    Load();
    HookResourceStrings();
    // Hooking is a plain switch and does not count: after two calls a single unhook turns it off.
    HookResourceStrings();
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Spur");
    UnhookResourceStrings();
    EXPECT_FALSE(ResourceStringsHooked());
    HookResourceStrings();
    EXPECT_TRUE(ResourceStringsHooked());
    UnhookResourceStrings();

    // Two windows asked: closing one keeps the redirection for the other.
    AcquireResourceStrings();  // options dialog
    AcquireResourceStrings();  // About box
    ReleaseResourceStrings();
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Spur");
    ReleaseResourceStrings();
    EXPECT_EQ(LoadResourceString(SRhythmTrack), "Rhythm Track");
}
