// Language choice, key lookup and bounded formatting of translated texts.
#include "ui/data/i18n_data.h"
#include "ui/i18n.h"
#include "ui/i18n_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// Gives the position of a key, which is also its position in each language's values, or -1 if
// there is none.
int index_of(const char* key) {
    for (size_t i = 0; i < i18n_data::KEY_COUNT; ++i)
        if (std::strcmp(i18n_data::KEYS[i], key) == 0)
            return static_cast<int>(i);
    return -1;
}

// A reference cannot say "not found", so a missing row is recorded as a failure and the first row
// is returned to let the caller go on.
const i18n_data::Lang& row_of(const std::string& code) {
    for (const i18n_data::Lang& row : i18n_data::LANGS)
        if (code == row.code)
            return row;
    ADD_FAILURE() << "no row " << code;
    return i18n_data::LANGS[0];
}

struct Choice {
    const char* setting;
    const char* effective;
};

// The cases fix the order of the attempts: the exact code with '-' read as '_', then the part
// before the '_', then English. "zh-TW" finds its own row, while "zh_CN" has none and ends at
// "zh".
TEST(I18nLanguage, ResolvesCodesWithFallbackToBaseAndEnglish) {
    // clang-format off
    const Choice cases[] = {
        {"de",    "de"},
        {"de-AT", "de"},    // region dropped
        {"de_AT", "de"},
        {"zh-TW", "zh_TW"}, // '-' read as '_', exact row wins
        {"zh_TW", "zh_TW"},
        {"zh_CN", "zh"},
        {"pt_BR", "pt"},
        {"en",    "en"},
        {"DE",    "en"},    // case-sensitive
        {"xx",    "en"},
        {"_de",   "en"},    // empty base part
        {"AUTO",  "en"},    // only "auto" follows the system
        {"d",     "en"},
    };
    // clang-format on
    for (const Choice& c : cases) {
        i18n::set_language(c.setting);
        EXPECT_EQ(i18n::effective_language(), c.effective) << c.setting;
        EXPECT_EQ(i18n::language(), c.setting) << "the setting is kept as given";
    }
}

TEST(I18nLanguage, AutoAndEmptyFollowTheSystemLanguage) {
    // The final 1 overwrites a value already in the environment. Encoding and region are both
    // dropped on the way to "fr".
    setenv("KRVL_LANG", "fr_CA.UTF-8", 1);
    i18n::set_language("");
    EXPECT_EQ(i18n::language(), "auto");
    EXPECT_EQ(i18n::effective_language(), "fr");
    // Moves away from French first, so that the "fr" below must come from "auto" and cannot be
    // left over from the step before.
    i18n::set_language("de");
    i18n::set_language("auto");
    EXPECT_EQ(i18n::effective_language(), "fr");
    setenv("KRVL_LANG", "klingon", 1);
    i18n::set_language("auto");
    EXPECT_EQ(i18n::effective_language(), "en");
    // The environment belongs to the whole process; later tests would otherwise inherit the value.
    unsetenv("KRVL_LANG");
}

// Compares pointers, not texts: T must return the table's own entry, and a neighbouring key that
// happens to have the same text would still fail.
TEST(I18nLookup, EveryKeyFindsItsOwnEntryInTheTableInForce) {
    for (const char* code : {"en", "de", "ja", "zh_TW", "zh", "af", "zu"}) {
        i18n::set_language(code);
        const i18n_data::Lang& row = row_of(code);
        for (size_t i = 0; i < i18n_data::KEY_COUNT; ++i)
            ASSERT_EQ(i18n::T(i18n_data::KEYS[i]), row.values[i])
                << code << " " << i18n_data::KEYS[i];
    }
}

TEST(I18nLookup, MissingKeyShowsItselfAndNullIsEmpty) {
    i18n::set_language("en");
    EXPECT_STREQ(i18n::T("deck.no_track"), "No track loaded");
    EXPECT_STREQ(i18n::T("mix.cue"), "CUE");
    // The misses lie in different places: "" and "a" sort before the first key, "zzz" after the
    // last, the others between keys. "mix.cue " shows that a key with something added is no match.
    for (const char* key : {"deck.nope", "", "a", "zzz", "mix.cue "}) {
        // The key itself comes back, not a copy, so the result lives only as long as the caller's
        // string.
        EXPECT_EQ(i18n::T(key), key) << "same pointer for '" << key << "'";
    }
    EXPECT_STREQ(i18n::T(nullptr), "");
}

TEST(I18nLanguage, RtlOnlyForTheFiveRightToLeftScripts) {
    const std::set<std::string> rtl = {"ar", "fa", "he", "ps", "ur"};
    for (const i18n::Language& lang : i18n::languages()) {
        i18n::set_language(lang.code);
        // Makes sure the language is in force first; after a fallback to English, rtl() would
        // answer for the wrong one.
        ASSERT_EQ(i18n::effective_language(), lang.code);
        EXPECT_EQ(i18n::rtl(), rtl.count(lang.code) == 1) << lang.code;
        EXPECT_EQ(lang.rtl, rtl.count(lang.code) == 1) << lang.code;
    }
}

TEST(I18nLanguage, LanguageListIsTheTableOrderBuiltOnce) {
    const std::vector<i18n::Language>& all = i18n::languages();
    ASSERT_EQ(all.size(), 83u);
    EXPECT_EQ(all.front().code, "af");
    EXPECT_EQ(all.front().name, "Afrikaans");
    EXPECT_EQ(all[all.size() - 2].code, "zh_TW");
    EXPECT_EQ(all.back().code, "zh");
    EXPECT_EQ(all.back().name, "中文");
    // The same address on a second call: the list is not rebuilt, and references to it stay
    // usable.
    EXPECT_EQ(&i18n::languages(), &all);
}

TEST(I18nFormat, FillsPlaceholdersBoundedAndWithoutLimit) {
    i18n::set_language("en");
    EXPECT_EQ(i18n::format("br.hidden", 42), "42 more files hidden – see settings");
    EXPECT_EQ(i18n::format("about.version_fmt", "1.0.4", "1106"), "Version 1.0.4 (Build 1106)");
    // Longer than any stack buffer: still complete.
    const std::string long_version(3000, '9');
    EXPECT_EQ(i18n::format("about.version_fmt", long_version.c_str(), "1"),
              "Version " + long_version + " (Build 1)");
    // An unknown key is never used as a format.
    EXPECT_EQ(i18n::format("x.%s%n", "boom"), "x.%s%n");
    EXPECT_EQ(i18n::format(nullptr), "");
    // In another language the same arguments land in that language's text.
    i18n::set_language("de");
    const int i = index_of("br.hidden");
    ASSERT_GE(i, 0);
    char want[256];
    // The expected text is made from the German table, so rewording the translation does not break
    // this test.
    std::snprintf(want, sizeof want, i18n_data::VALUES_de[i], 7);
    EXPECT_EQ(i18n::format("br.hidden", 7), want);
}

// Turns plain arguments into the va_list that vformat_checked takes. The arguments must fit the
// conversions in english, not those in text, and va_start has to name english as the last fixed
// parameter.
std::string checked(const char* text, const char* english, ...) {
    va_list ap;
    va_start(ap, english);
    std::string s = i18n::vformat_checked(text, english, ap);
    va_end(ap);
    return s;
}

// The English text says which arguments were passed. A translation that reads others would make
// printf take an int for a pointer or read an argument that is not there, so it is dropped for the
// English one.
TEST(I18nFormat, TranslationWithOtherConversionsFallsBackToEnglish) {
    const char* en = "%d more files hidden";
    EXPECT_EQ(checked("%d Dateien", en, 5), "5 Dateien");
    EXPECT_EQ(checked("100%% sicher: %d", en, 5), "100% sicher: 5");   // %% reads nothing
    EXPECT_EQ(checked("%s Dateien", en, 5), "5 more files hidden");    // wrong type
    EXPECT_EQ(checked("%d %d Dateien", en, 5), "5 more files hidden"); // extra argument
    EXPECT_EQ(checked("Dateien", en, 5), "5 more files hidden");       // missing one
    EXPECT_EQ(checked("%ld Dateien", en, 5), "5 more files hidden");   // other length
    const char* en2 = "Version %s (Build %s)";
    // Two conversions of the same kind can trade meaning unnoticed: the arguments keep their
    // order, and "1.0" lands after "Build".
    EXPECT_EQ(checked("Build %s, Version %s", en2, "1.0", "7"), "Build 1.0, Version 7");
    // A null text gives an empty result, not the English fallback.
    EXPECT_EQ(checked(nullptr, en2, "1.0", "7"), "");
}

} // namespace
