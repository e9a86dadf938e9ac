#!/usr/bin/env python3
"""Generates ui/data/i18n_data.cpp from the language sources ui/data/i18n/<code>.txt.

Source format (UTF-8): one "key = text" per line; blank lines and lines starting
with '#' are ignored. In a text, \\n is a line break and \\\\ a backslash. The
English source defines the keys; every other source must have exactly those
keys, the same printf placeholders in the same order, the same number of line
breaks, and no empty text where the English one is not empty.

A language without a source gets the English texts, marked "FALLBACK" in the
generated file and listed on standard error, so the build always has every table.

Usage: gen_i18n.py            write ui/data/i18n_data.cpp
       gen_i18n.py --check    exit 1 if the committed file is not up to date
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SRC_DIR = os.path.join(ROOT, "ui", "data", "i18n")
OUT = os.path.join(ROOT, "ui", "data", "i18n_data.cpp")

KEY_COUNT = 121

# Table order: "af" to "zu", then "zh_TW", then "zh". (code, native name, rtl)
LANGS = [
    ("af", "Afrikaans", False), ("am", "አማርኛ", False), ("ar", "العربية", True),
    ("az", "Azərbaycanca", False), ("be", "Беларуская", False), ("bg", "Български", False),
    ("bn", "বাংলা", False), ("bs", "Bosanski", False), ("ca", "Català", False),
    ("cs", "Čeština", False), ("da", "Dansk", False), ("de", "Deutsch", False),
    ("el", "Ελληνικά", False), ("en", "English", False), ("es", "Español", False),
    ("et", "Eesti", False), ("eu", "Euskara", False), ("fa", "فارسی", True),
    ("fi", "Suomi", False), ("fr", "Français", False), ("gl", "Galego", False),
    ("gu", "ગુજરાતી", False), ("ha", "Hausa", False), ("he", "עברית", True),
    ("hi", "हिन्दी", False), ("hr", "Hrvatski", False), ("hu", "Magyar", False),
    ("hy", "Հայերեն", False), ("id", "Bahasa Indonesia", False), ("ig", "Igbo", False),
    ("is", "Íslenska", False), ("it", "Italiano", False), ("ja", "日本語", False),
    ("ka", "ქართული", False), ("kk", "Қазақ тілі", False), ("km", "ខ្មែរ", False),
    ("kn", "ಕನ್ನಡ", False), ("ko", "한국어", False), ("ku", "Kurdî", False),
    ("ky", "Кыргызча", False), ("lo", "ລາວ", False), ("lt", "Lietuvių", False),
    ("lv", "Latviešu", False), ("mg", "Malagasy", False), ("mk", "Македонски", False),
    ("ml", "മലയാളം", False), ("mn", "Монгол", False), ("mr", "मराठी", False),
    ("ms", "Bahasa Melayu", False), ("my", "မြန်မာ", False), ("nb", "Norsk bokmål", False),
    ("ne", "नेपाली", False), ("nl", "Nederlands", False), ("pa", "ਪੰਜਾਬੀ", False),
    ("pl", "Polski", False), ("ps", "پښتو", True), ("pt", "Português", False),
    ("ro", "Română", False), ("ru", "Русский", False), ("rw", "Kinyarwanda", False),
    ("si", "සිංහල", False), ("sk", "Slovenčina", False), ("sl", "Slovenščina", False),
    ("so", "Soomaali", False), ("sq", "Shqip", False), ("sr", "Српски", False),
    ("sv", "Svenska", False), ("sw", "Kiswahili", False), ("ta", "தமிழ்", False),
    ("te", "తెలుగు", False), ("tg", "Тоҷикӣ", False), ("th", "ไทย", False),
    ("tk", "Türkmençe", False), ("tl", "Filipino", False), ("tr", "Türkçe", False),
    ("uk", "Українська", False), ("ur", "اردو", True), ("uz", "Oʻzbekcha", False),
    ("vi", "Tiếng Việt", False), ("yo", "Yorùbá", False), ("zu", "isiZulu", False),
    ("zh_TW", "正體中文", False), ("zh", "中文", False),
]

# A printf conversion as the interface's formatters see it; "%%" is a literal.
PLACEHOLDER = re.compile(
    r"%(?:%|[-+ #0]*[0-9]*(?:\.[0-9]+)?(?:hh|h|ll|l|z|j|t|L)?[diouxXeEfgGaAcsp])")


class SourceError(Exception):
    pass


def unescape(text, where):
    out = []
    i = 0
    while i < len(text):
        c = text[i]
        if c == "\\":
            nxt = text[i + 1] if i + 1 < len(text) else ""
            if nxt == "n":
                out.append("\n")
            elif nxt == "\\":
                out.append("\\")
            else:
                raise SourceError(f"{where}: unknown escape '\\{nxt}'")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def read_source(path):
    """Returns {key: text} of one source; raises SourceError on a malformed line."""
    try:
        with open(path, "rb") as f:
            raw = f.read()
        body = raw.decode("utf-8")
    except UnicodeDecodeError as e:
        raise SourceError(f"{path}: not valid UTF-8 ({e})")
    entries = {}
    for n, line in enumerate(body.split("\n"), 1):
        where = f"{os.path.basename(path)}:{n}"
        if not line.strip(" \t\r") or line.lstrip(" \t").startswith("#"):
            continue
        if "=" not in line:
            raise SourceError(f"{where}: expected 'key = text'")
        key, text = line.split("=", 1)
        key = key.strip(" \t\r")
        if not re.fullmatch(r"[a-z0-9_]+\.[a-z0-9_]+", key):
            raise SourceError(f"{where}: bad key '{key}'")
        if key in entries:
            raise SourceError(f"{where}: duplicate key '{key}'")
        text = unescape(text.strip(" \t\r"), where)
        if any(ord(ch) < 0x20 and ch != "\n" for ch in text):
            raise SourceError(f"{where}: control character in text")
        entries[key] = text
    return entries


def placeholders(text):
    return [m for m in PLACEHOLDER.findall(text) if m != "%%"]


def stray_percent(text):
    return "%" in PLACEHOLDER.sub("", text)


def check_against_english(code, entries, english):
    errors = []
    for key in sorted(set(english) - set(entries)):
        errors.append(f"{code}: missing key '{key}'")
    for key in sorted(set(entries) - set(english)):
        errors.append(f"{code}: unknown key '{key}'")
    for key in sorted(set(entries) & set(english)):
        ref, text = english[key], entries[key]
        if placeholders(text) != placeholders(ref) or stray_percent(text):
            errors.append(f"{code}: '{key}' placeholders {placeholders(text)} "
                          f"differ from English {placeholders(ref)}")
        if text.count("\n") != ref.count("\n"):
            errors.append(f"{code}: '{key}' has {text.count(chr(10))} line breaks, "
                          f"English {ref.count(chr(10))}")
        if ref and not text:
            errors.append(f"{code}: '{key}' is empty")
        if not ref and text:
            errors.append(f"{code}: '{key}' must stay empty as in English")
    return errors


def c_string(text):
    out = ['"']
    for ch in text:
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        else:
            out.append(ch)
    out.append('"')
    return "".join(out)


def generate():
    """Returns (text of the .cpp, list of fallback codes); raises SourceError."""
    english = read_source(os.path.join(SRC_DIR, "en.txt"))
    keys = sorted(english, key=lambda k: k.encode("ascii"))
    if len(keys) != KEY_COUNT:
        raise SourceError(f"en.txt has {len(keys)} keys, expected {KEY_COUNT}")
    for key in keys:
        if stray_percent(english[key]):
            raise SourceError(f"en: '{key}' has a stray '%'")

    known = {code for code, _, _ in LANGS}
    for name in sorted(os.listdir(SRC_DIR)):
        if name.endswith(".txt") and name[:-4] not in known:
            raise SourceError(f"{name}: no language with that code in the table")

    errors = []
    tables = []
    fallbacks = []
    for code, _, _ in LANGS:
        path = os.path.join(SRC_DIR, code + ".txt")
        if os.path.exists(path):
            entries = read_source(path)
            errors += check_against_english(code, entries, english)
            tables.append((code, entries, False))
        else:
            fallbacks.append(code)
            tables.append((code, english, True))
    if errors:
        raise SourceError("\n".join(errors))

    o = []
    o.append("// Generated by scripts/gen_i18n.py from ui/data/i18n/<code>.txt: edit the")
    o.append("// sources and run the script again, never edit this file by hand.")
    for i in range(0, len(fallbacks), 16):
        o.append("// FALLBACK (English texts, no source yet): " + " ".join(fallbacks[i:i + 16]))
    o.append('#include "ui/data/i18n_data.h"')
    o.append("")
    o.append("// clang-format off")
    o.append("namespace i18n_data {")
    o.append("")
    o.append("const char* const KEYS[KEY_COUNT] = {")
    for key in keys:
        o.append(f"    {c_string(key)},")
    o.append("};")
    for code, entries, fallback in tables:
        o.append("")
        if fallback:
            o.append(f"// FALLBACK: no source {code}.txt yet, English texts.")
        o.append(f"const char* const VALUES_{code}[KEY_COUNT] = {{")
        for key in keys:
            o.append(f"    /* {key} */ {c_string(entries[key])},")
        o.append("};")
    o.append("")
    o.append("const Lang LANGS[LANG_COUNT] = {")
    for code, name, rtl in LANGS:
        o.append(f"    {{{c_string(code)}, {c_string(name)}, {'true' if rtl else 'false'}, "
                 f"VALUES_{code}}},")
    o.append("};")
    o.append("")
    o.append("} // namespace i18n_data")
    o.append("// clang-format on")
    return "\n".join(o) + "\n", fallbacks


def main():
    check = "--check" in sys.argv[1:]
    try:
        text, fallbacks = generate()
    except (SourceError, OSError) as e:
        print(f"gen_i18n: {e}", file=sys.stderr)
        return 1
    if fallbacks:
        print(f"gen_i18n: FALLBACK to English for {len(fallbacks)} languages: "
              + " ".join(fallbacks), file=sys.stderr)
    if check:
        try:
            with open(OUT, encoding="utf-8") as f:
                current = f.read()
        except OSError:
            current = None
        if current != text:
            print("gen_i18n: ui/data/i18n_data.cpp is out of date; run scripts/gen_i18n.py",
                  file=sys.stderr)
            return 1
        return 0
    with open(OUT, "w", encoding="utf-8") as f:
        f.write(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
