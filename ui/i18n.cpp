// DESIGN: owns the choice of interface language (the setting, the code and
// the table row in force) over the generated constant tables of i18n_data.
// Main thread only; lookups allocate nothing. format() is the one place that
// fills a translated printf format, always bounded and checked against the
// English conversions first.
#include "ui/i18n.h"
#include "ui/i18n_internal.h"

#include "foundation/paths.h"
#include "ui/data/i18n_data.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace i18n {

namespace {

std::string g_setting = "auto";
std::string g_code = "en";
const i18n_data::Lang* g_row = nullptr;

const i18n_data::Lang* find_code(const std::string& code) {
    for (const i18n_data::Lang& row : i18n_data::LANGS)
        if (code == row.code)
            return &row;
    return nullptr;
}

// Exact code first ('-' read as '_'), then the part before the first '_'.
const i18n_data::Lang* resolve(const std::string& code) {
    if (code.empty())
        return nullptr;
    std::string c = code;
    for (char& ch : c)
        if (ch == '-')
            ch = '_';
    if (const i18n_data::Lang* row = find_code(c))
        return row;
    const size_t cut = c.find('_');
    if (cut == std::string::npos)
        return nullptr;
    return find_code(c.substr(0, cut));
}

// Index of key in KEYS, -1 when absent.
int key_index(const char* key) {
    int lo = 0;
    int hi = static_cast<int>(i18n_data::KEY_COUNT) - 1;
    while (lo <= hi) {
        const int mid = (lo + hi) / 2;
        const int c = std::strcmp(key, i18n_data::KEYS[mid]);
        if (c == 0)
            return mid;
        if (c > 0)
            lo = mid + 1;
        else
            hi = mid - 1;
    }
    return -1;
}

// The conversion specifications of a printf format, each reduced to its
// flags, width, precision, length and conversion letter ("%%" skipped), so
// two formats can be compared for the arguments they read.
std::string conversions(const char* f) {
    std::string out;
    for (const char* p = f; *p; ++p) {
        if (*p != '%')
            continue;
        ++p;
        if (*p == '%')
            continue;
        out += '%';
        while (*p && std::strchr("0123456789.-+ #'*$hlLqjzt", *p))
            out += *p++;
        if (!*p)
            break;
        out += *p;
    }
    return out;
}

} // namespace

void set_language(const std::string& setting) {
    g_setting = setting.empty() ? std::string("auto") : setting;
    const i18n_data::Lang* row =
        g_setting == "auto" ? resolve(paths::system_language()) : resolve(g_setting);
    if (!row)
        row = find_code("en");
    g_row = row;
    g_code = row ? row->code : "en";
}

const char* T(const char* key) {
    if (!key)
        return "";
    if (!g_row)
        set_language("auto");
    const int i = key_index(key);
    if (i < 0 || !g_row)
        return key;
    return g_row->values[i];
}

std::string vformat_checked(const char* text, const char* english, va_list ap) {
    if (!text)
        return std::string();
    if (english && text != english && conversions(text) != conversions(english))
        text = english;
    char small[512];
    va_list again;
    va_copy(again, ap);
    const int n = std::vsnprintf(small, sizeof small, text, ap);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof small) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), text, again);
        out.resize(static_cast<size_t>(n));
    }
    va_end(again);
    return out; // empty when the conversion itself failed
}

std::string format(const char* key, ...) {
    if (!key)
        return std::string();
    const int i = key_index(key);
    if (i < 0)
        return key; // an unknown key shows as its name and is never read as a format
    va_list ap;
    va_start(ap, key);
    std::string out = vformat_checked(T(key), i18n_data::VALUES_en[i], ap);
    va_end(ap);
    return out;
}

const std::string& language() {
    return g_setting;
}

const std::string& effective_language() {
    return g_code;
}

bool rtl() {
    return g_row ? g_row->rtl : false;
}

const std::vector<Language>& languages() {
    static const std::vector<Language> all = [] {
        std::vector<Language> v;
        v.reserve(i18n_data::LANG_COUNT);
        for (const i18n_data::Lang& row : i18n_data::LANGS)
            v.push_back(Language{row.code, row.name, row.rtl});
        return v;
    }();
    return all;
}

} // namespace i18n
