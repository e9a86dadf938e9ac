// Checks every generated text table against the English one (keys, encoding,
// placeholders, line breaks, empty entries) and against its editable source in
// ui/data/i18n/, so a stale generated file or a broken translation fails here.
#include "ui/data/i18n_data.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using i18n_data::KEY_COUNT;
using i18n_data::KEYS;
using i18n_data::LANG_COUNT;
using i18n_data::LANGS;

// Compares codes exactly, case included, and returns a pointer into LANGS itself, or nullptr for a
// code without a row.
const i18n_data::Lang* find_lang(const char* code) {
    for (const auto& l : LANGS)
        if (std::strcmp(l.code, code) == 0)
            return &l;
    return nullptr;
}

// Passes a missing English row on as nullptr, so a test can stop at ASSERT_NE before it indexes
// the table.
const char* const* english() {
    const auto* en = find_lang("en");
    return en ? en->values : nullptr;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const char* s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s);
    while (*p) {
        unsigned c = *p;
        int extra;
        // min is the smallest code point that needs this sequence length. "\xC0\xAF" decodes to
        // 0x2F, below the two-byte minimum 0x80, and so counts as overlong.
        unsigned cp, min;
        if (c < 0x80) {
            ++p;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            extra = 1, cp = c & 0x1F, min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            extra = 2, cp = c & 0x0F, min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            extra = 3, cp = c & 0x07, min = 0x10000;
        } else {
            // Reached by a continuation byte with no lead byte before it (0x80 to 0xBF) and by
            // 0xF8 to 0xFF, which start no sequence.
            return false;
        }
        ++p;
        // The terminating zero is no continuation byte, so a sequence cut short returns here
        // before p can run past the end of the string.
        for (int i = 0; i < extra; ++i, ++p) {
            if ((*p & 0xC0) != 0x80)
                return false;
            // Each continuation byte adds six bits: E2 80 93 gives 0x2, then 0x80, then 0x2013.
            cp = (cp << 6) | (*p & 0x3F);
        }
        // The range can be judged only once all bits are in: ED A0 80 is well formed byte by byte,
        // yet adds up to the surrogate 0xD800.
        if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
    }
    return true;
}

// The printf conversions of a text in order ("%%" is a literal and not listed);
// a '%' that starts no valid conversion is listed as "!" so it never matches.
std::vector<std::string> placeholders(const char* s) {
    std::vector<std::string> out;
    for (const char* p = s; *p; ++p) {
        if (*p != '%')
            continue;
        const char* q = p + 1;
        if (*q == '%') {
            // Moves to the second '%', and the loop's ++p then passes it. Otherwise that '%' would
            // be taken for the start of a conversion.
            p = q;
            continue;
        }
        // strchr also finds the terminating zero of its set, so without the *q test a text ending
        // in '%' would be read past its end. The steps follow printf's order: flags, width,
        // precision, length, conversion letter.
        while (*q && std::strchr("-+ #0", *q))
            ++q;
        while (*q >= '0' && *q <= '9')
            ++q;
        if (*q == '.') {
            ++q;
            while (*q >= '0' && *q <= '9')
                ++q;
        }
        while (*q && std::strchr("hlzjtL", *q))
            ++q;
        if (*q && std::strchr("diouxXeEfgGaAcsp", *q)) {
            // Keeps the whole conversion, so flags, width and length take part in the comparison:
            // "%d" and "%ld" differ. p stops on the conversion letter and the loop steps past it.
            out.emplace_back(p, q + 1);
            p = q;
        } else {
            // p stays on the '%', so scanning goes on with the very next character and later
            // conversions are still listed.
            out.emplace_back("!");
        }
    }
    return out;
}

int line_breaks(const char* s) {
    return static_cast<int>(std::count(s, s + std::strlen(s), '\n'));
}

// Newline is the one control character let through; tab and carriage return are reported. The
// bytes are read as unsigned because, where char is signed, the bytes of "é" would be negative and
// pass for control characters.
bool has_control_char(const char* s) {
    for (const auto* p = reinterpret_cast<const unsigned char*>(s); *p; ++p)
        if (*p < 0x20 && *p != '\n')
            return true;
    return false;
}

// Tries the keys one after another, so the result does not depend on KEYS being sorted. Returns -1
// for an unknown key, which must not be used as an index.
int key_index(const std::string& key) {
    for (std::size_t i = 0; i < KEY_COUNT; ++i)
        if (key == KEYS[i])
            return static_cast<int>(i);
    return -1;
}

std::filesystem::path source_dir() {
    return std::filesystem::path(KRVL_TEST_SOURCE_DIR) / "ui" / "data" / "i18n";
}

std::string trim(const std::string& s) {
    // '\r' is included because sources are read in binary mode, where a line ending in "\r\n"
    // keeps its '\r' after getline.
    const char* ws = " \t\r";
    auto b = s.find_first_not_of(ws);
    // A blank line has no first character to cut from; substr with npos would throw.
    if (b == std::string::npos)
        return "";
    return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Reads a source the way the generator does: "key = text", '#' comments,
// \n and \\ escapes. Errors go to *error.
std::map<std::string, std::string> read_source(const std::filesystem::path& path,
                                               std::string* error) {
    std::map<std::string, std::string> out;
    // A file that cannot be opened gives an empty map and no error text; the caller notices it by
    // the number of keys.
    std::ifstream in(path, std::ios::binary);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
        ++n;
        std::string t = trim(line);
        if (t.empty() || t[0] == '#')
            continue;
        // Splits at the first '=', so the text itself may contain more of them.
        auto eq = line.find('=');
        if (eq == std::string::npos) {
            *error += path.filename().string() + ":" + std::to_string(n) + ": no '='\n";
            continue;
        }
        std::string key = trim(line.substr(0, eq));
        // Trimmed before the escapes are decoded: blanks around the text are lost, while a "\n"
        // escape at either end survives as a line break.
        std::string raw = trim(line.substr(eq + 1));
        std::string text;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Any other backslash, including one at the very end, is kept as it stands. Skipping
            // the second character matters for an escaped backslash followed by 'n': it becomes a
            // backslash and an 'n', not a line break.
            if (raw[i] == '\\' && i + 1 < raw.size() && (raw[i + 1] == 'n' || raw[i + 1] == '\\')) {
                text += raw[i + 1] == 'n' ? '\n' : '\\';
                ++i;
            } else {
                text += raw[i];
            }
        }
        // emplace does not overwrite, so the first of two equal keys keeps its text and the second
        // is only reported.
        if (!out.emplace(key, text).second)
            *error += path.filename().string() + ": duplicate key " + key + "\n";
    }
    return out;
}

TEST(I18nData, KeysAreSortedUniqueDottedAscii) {
    for (std::size_t i = 0; i < KEY_COUNT; ++i) {
        // Stops the test on a null key, which strchr and strcmp below could not take.
        ASSERT_NE(KEYS[i], nullptr) << i;
        const char* dot = std::strchr(KEYS[i], '.');
        // At least one character must stand on each side of the first dot: "mix.cue" passes,
        // ".cue" and "mix." do not.
        EXPECT_TRUE(dot && dot != KEYS[i] && dot[1]) << KEYS[i];
        for (const char* p = KEYS[i]; *p; ++p)
            EXPECT_TRUE((*p >= 'a' && *p <= 'z') || (*p >= '0' && *p <= '9') || *p == '_' ||
                        *p == '.')
                << KEYS[i];
        if (i > 0) {
            // Strictly less covers order and uniqueness at once, as two equal neighbours compare
            // as 0.
            EXPECT_LT(std::strcmp(KEYS[i - 1], KEYS[i]), 0) << KEYS[i - 1] << " / " << KEYS[i];
        }
    }
    // The lookup's first probe of a binary search over 121 keys.
    EXPECT_STREQ(KEYS[60], "mix.cue");
    EXPECT_STREQ(KEYS[0], "about.disclaimer");
    EXPECT_STREQ(KEYS[KEY_COUNT - 1], "top.phones_choose");
}

TEST(I18nData, LanguageRowsInTableOrder) {
    // Adding or removing a language stops the build here. The language list test in i18n_test.cpp
    // expects the same 83 and has to change with it.
    static_assert(LANG_COUNT == 83);
    std::set<std::string> codes;
    // Holds addresses, not texts: two rows pointing at one array fail, while separate arrays with
    // equal contents pass.
    std::set<const char* const*> tables;
    for (std::size_t i = 0; i < LANG_COUNT; ++i) {
        const auto& l = LANGS[i];
        ASSERT_NE(l.code, nullptr);
        ASSERT_NE(l.values, nullptr) << l.code;
        EXPECT_TRUE(codes.insert(l.code).second) << "duplicate code " << l.code;
        EXPECT_TRUE(tables.insert(l.values).second) << "shared table " << l.code;
        EXPECT_TRUE(l.name && *l.name && valid_utf8(l.name)) << l.code;
        // "af".."zu" alphabetically, then the two Chinese rows.
        if (i + 2 < LANG_COUNT) {
            // Covers rows 0 to 80 of the 83; the last two are left out because "zh_TW" has five
            // characters and sorts after "zh", which follows it.
            EXPECT_EQ(std::strlen(l.code), 2u) << l.code;
            if (i > 0) {
                EXPECT_LT(std::strcmp(LANGS[i - 1].code, l.code), 0) << l.code;
            }
        }
    }
    EXPECT_STREQ(LANGS[0].code, "af");
    EXPECT_STREQ(LANGS[0].name, "Afrikaans");
    EXPECT_STREQ(LANGS[LANG_COUNT - 3].code, "zu");
    EXPECT_STREQ(LANGS[LANG_COUNT - 2].code, "zh_TW");
    EXPECT_STREQ(LANGS[LANG_COUNT - 2].name, "正體中文");
    EXPECT_STREQ(LANGS[LANG_COUNT - 1].code, "zh");
    EXPECT_STREQ(LANGS[LANG_COUNT - 1].name, "中文");
    ASSERT_NE(find_lang("en"), nullptr);
    // Compares addresses, which shows that the code leads to its own array and not to one with
    // similar texts.
    EXPECT_EQ(find_lang("de")->values, i18n_data::VALUES_de);
    EXPECT_EQ(find_lang("zh_TW")->values, i18n_data::VALUES_zh_TW);

    const std::set<std::string> rtl = {"ar", "fa", "he", "ps", "ur"};
    for (const auto& l : LANGS)
        EXPECT_EQ(l.rtl, rtl.count(l.code) == 1) << l.code;
}

TEST(I18nData, EveryTableMatchesEnglishShape) {
    const char* const* en = english();
    ASSERT_NE(en, nullptr);
    // The English row is also compared with itself below, which proves nothing about it. These
    // fixed expectations pin its placeholders and its empty entries.
    EXPECT_EQ(placeholders(en[key_index("about.version_fmt")]),
              (std::vector<std::string>{"%s", "%s"}));
    EXPECT_EQ(placeholders(en[key_index("br.hidden")]), (std::vector<std::string>{"%d"}));
    EXPECT_STREQ(en[key_index("about.disclaimer")], "");
    EXPECT_STREQ(en[key_index("lic.intro")], "");

    for (const auto& l : LANGS) {
        for (std::size_t k = 0; k < KEY_COUNT; ++k) {
            const char* ref = en[k];
            const char* text = l.values[k];
            // Must come before the trace, which builds a std::string from text.
            ASSERT_NE(text, nullptr) << l.code << " " << KEYS[k];
            SCOPED_TRACE(std::string(l.code) + " " + KEYS[k] + ": " + text);
            EXPECT_TRUE(valid_utf8(text));
            EXPECT_FALSE(has_control_char(text));
            // Order counts because printf takes its arguments by position: "%s of %d" in place of
            // "%d of %s" would read each argument as the wrong type.
            EXPECT_EQ(placeholders(text), placeholders(ref));
            EXPECT_EQ(line_breaks(text), line_breaks(ref));
            // Works both ways: a missing translation fails, and so does a text where English is
            // empty on purpose.
            EXPECT_EQ(*text == '\0', *ref == '\0');
        }
    }
}

TEST(I18nData, TermsThatStayEnglishEverywhere) {
    const char* const* en = english();
    ASSERT_NE(en, nullptr);
    for (const char* key :
         {"br.col_bpm", "deck.btn_cue", "deck.cue", "deck.on_air", "deck.sync", "mix.cue"}) {
        int k = key_index(key);
        ASSERT_GE(k, 0) << key;
        for (const auto& l : LANGS)
            EXPECT_STREQ(l.values[k], en[k]) << l.code << " " << key;
    }
}

TEST(I18nData, HintsNameTheLabelsTheyRefer) {
    // These hints tell the user which button or knob to use; a hint quoting a
    // label the interface does not show sends the user looking for nothing.
    struct Ref {
        const char* hint;
        const char* label;
    };
    const Ref refs[] = {{"cue.hint_text", "top.phones"},
                        {"cue.hint_text", "mix.cuemix"},
                        {"perm.steps", "perm.copy"},
                        {"perm.steps", "perm.recheck"}};
    for (const auto& r : refs) {
        const int h = key_index(r.hint), lab = key_index(r.label);
        ASSERT_GE(h, 0) << r.hint;
        ASSERT_GE(lab, 0) << r.label;
        // The search is by exact bytes within one language, so a label that a hint writes in
        // another case or inflected form counts as missing. Changing a label's translation means
        // changing the hints that quote it.
        for (const auto& l : LANGS)
            EXPECT_NE(std::strstr(l.values[h], l.values[lab]), nullptr)
                << l.code << ": " << r.hint << " does not mention \"" << l.values[lab] << "\"";
    }
}

// Checks both directions: each table row against its source file, then each .txt file against the
// rows.
TEST(I18nData, GeneratedTablesMatchSources) {
    std::set<std::string> row_codes;
    for (const auto& l : LANGS) {
        row_codes.insert(l.code);
        auto path = source_dir() / (std::string(l.code) + ".txt");
        if (!std::filesystem::exists(path)) {
            // The generator falls back to English so the build keeps working,
            // but every language row must ship real translations.
            ADD_FAILURE() << l.code << ": no source " << path << ", table is the English fallback";
            for (std::size_t k = 0; k < KEY_COUNT; ++k)
                EXPECT_STREQ(l.values[k], english()[k]) << l.code << " " << KEYS[k];
            continue;
        }
        std::string error;
        auto src = read_source(path, &error);
        EXPECT_EQ(error, "") << l.code;
        // Duplicates do not raise the map's size. Together with the unknown-key and missing-key
        // loops below, this makes the source's keys exactly those of KEYS.
        EXPECT_EQ(src.size(), KEY_COUNT) << l.code;
        for (const auto& [key, text] : src)
            EXPECT_GE(key_index(key), 0) << l.code << ": unknown key " << key;
        for (std::size_t k = 0; k < KEY_COUNT; ++k) {
            auto it = src.find(KEYS[k]);
            if (it == src.end()) {
                ADD_FAILURE() << l.code << ": source lacks " << KEYS[k];
                continue;
            }
            // Compares the decoded text, so an escape in the source must have become the real
            // character in the table.
            EXPECT_EQ(it->second, l.values[k])
                << l.code << " " << KEYS[k] << ": generated file is stale, run gen_i18n.py";
        }
    }
    // Finds sources left without a row, which the loop above cannot see. The file name without its
    // extension is the code: "zh_TW.txt" must have the row "zh_TW".
    for (const auto& entry : std::filesystem::directory_iterator(source_dir())) {
        if (entry.path().extension() == ".txt") {
            EXPECT_EQ(row_codes.count(entry.path().stem().string()), 1u)
                << entry.path().filename() << " has no language row";
        }
    }
}

TEST(I18nData, ValidatorRejectsBrokenTexts) {
    // The checks above only mean something if they can fail.
    EXPECT_FALSE(valid_utf8("\xC0\xAF"));     // overlong '/'
    EXPECT_FALSE(valid_utf8("\xED\xA0\x80")); // surrogate
    EXPECT_FALSE(valid_utf8("abc\xE2\x80"));  // cut short
    EXPECT_TRUE(valid_utf8("Français 日本語 🎧"));
    EXPECT_EQ(placeholders("%d of %s"), (std::vector<std::string>{"%d", "%s"}));
    EXPECT_NE(placeholders("%s of %d"), placeholders("%d of %s"));
    // The "%%" is skipped, then width 5 and precision 2 are read as parts of one conversion.
    EXPECT_EQ(placeholders("100%% %5.2f"), (std::vector<std::string>{"%5.2f"}));
    EXPECT_EQ(placeholders("at 50 %"), (std::vector<std::string>{"!"}));
    // The space is a printf flag and 'o' is octal, so a plain percent sign in a text has to be
    // written "%%".
    EXPECT_EQ(placeholders("50 % off"), (std::vector<std::string>{"% o"})); // a real conversion
}

} // namespace
