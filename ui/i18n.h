// Translated texts: the language in force and the lookup of dotted keys
// ("deck.no_track") in the constant tables of 83 languages.
// Thread safety: main thread only (no locking); languages() may be called
// from any thread.
#pragma once

#include <string>
#include <vector>

namespace i18n {

struct Language {
    std::string code; // "de", "zh_TW"
    std::string name; // native name, UTF-8
    bool rtl = false;
};

// Stores the setting ("auto" for ""), then picks the language: the system
// language for "auto", else the code given; a code without a table falls back
// to its base language ("pt_BR" -> "pt"), then to English.
void set_language(const std::string& setting);

// The text of key in the language in force; points into constant data valid
// for the whole run. A key not in the tables is returned itself, null gives "".
// Before any set_language the system language is chosen on the first call.
const char* T(const char* key);

// Formats the text of key with printf-style arguments into a string, bounded
// (vsnprintf). When the text in force carries other conversions than the
// English text, the English text is used, so a faulty translation can never
// read an argument of the wrong type.
std::string format(const char* key, ...);

// The setting last given (e.g. "auto", "de-AT").
const std::string& language();

// The code of the language in force (e.g. "de"), "en" before any choice.
const std::string& effective_language();

// Right-to-left script of the language in force; false before any choice.
bool rtl();

// All 83 languages in table order, built once.
const std::vector<Language>& languages();

} // namespace i18n
