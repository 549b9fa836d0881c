// SPDX-License-Identifier: GPL-3.0-or-later
// Interface language: the language file chosen once at start, the translation walk over a
// window's object tree, and the redirection of resource-string lookups through the file.
#pragma once

#include <QString>

class QObject;

namespace lumo {

// Chooses the language file: the settings file's "LanguageOverride" (a plain file name in the
// program's directory), else language_COUNTRY.lng from the user's locale; looked for beside the
// executable, then in the installed data folder.
void LoadLanguage();
// The same with everything given, for tests and tools. Language/Country: ISO 639 / ISO 3166.
void LoadLanguageFrom(const QString &Dir, const QString &SettingsFile, const QString &Language, const QString &Country);
void UnloadLanguage();
bool LanguageLoaded();
QString LanguageFileName();  ///< full path of the loaded file, or empty

QString TranslateText(const QString &Text);
void TranslateComponent(QObject *Component);

// The plain redirection switch: on if off, off if on.
void HookResourceStrings();
void UnhookResourceStrings();
bool ResourceStringsHooked();
// Counted by the windows that want the redirection: it stays while any of them exists.
void AcquireResourceStrings();
void ReleaseResourceStrings();

}  // namespace lumo
