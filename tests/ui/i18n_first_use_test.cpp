// The first lookup, with no language chosen yet, takes the system language.
// Its own program: the module's state must be untouched when it starts.
#include "ui/data/i18n_data.h"
#include "ui/i18n.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

TEST(I18nFirstUse, LookupBeforeAnyChoiceUsesTheSystemLanguage) {
    setenv("KRVL_LANG", "de_DE.UTF-8", 1);
    EXPECT_EQ(i18n::language(), "auto");
    EXPECT_EQ(i18n::effective_language(), "en");
    EXPECT_FALSE(i18n::rtl());

    size_t idx = 0;
    while (std::strcmp(i18n_data::KEYS[idx], "deck.no_track") != 0)
        ++idx;
    EXPECT_EQ(i18n::T("deck.no_track"), i18n_data::VALUES_de[idx]);
    EXPECT_EQ(i18n::effective_language(), "de");
    EXPECT_EQ(i18n::language(), "auto");
}
