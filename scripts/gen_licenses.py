#!/usr/bin/env python3
"""Writes the licences list of the about box and the full licence texts.

One table below names every component the program links, loads or ships:
its group (0 shipped with the program, 1 loaded by SDL when installed, 2
linked from the system), its name, its licence, its project's public address
and the Debian packages whose copyright files hold its terms. The licence
column was checked against /usr/share/doc/<package>/copyright.

Outputs:
  ui/data/licenses_data.cpp                  the table for the licences page
  assets/licenses/THIRD_PARTY_LICENSES.txt   every copyright file named, then
                                             the common licence texts they
                                             refer to (/usr/share/common-licenses)

Usage: gen_licenses.py            write both files (needs the packages' docs)
       gen_licenses.py --table    write only the table
"""

import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TABLE_OUT = os.path.join(ROOT, "ui", "data", "licenses_data.cpp")
TEXT_OUT = os.path.join(ROOT, "assets", "licenses", "THIRD_PARTY_LICENSES.txt")
DOC = "/usr/share/doc"
COMMON = "/usr/share/common-licenses"

# (group, name, licence, link, Debian packages)
ROWS = [
    (0, "Demo tracks (made by this project)", "CC0-1.0",
     "https://korvelin.example.org/", []),
    (1, "PipeWire (client)", "MIT", "https://pipewire.org/", ["libpipewire-0.3-0"]),
    (2, "SDL2", "zlib", "https://www.libsdl.org/", ["libsdl2-2.0-0"]),
    (2, "PulseAudio (client, linked by SDL2)", "LGPL-2.1-or-later",
     "https://www.freedesktop.org/wiki/Software/PulseAudio/", ["libpulse0"]),
    (2, "ALSA (libasound, linked by SDL2)", "LGPL-2.1-or-later", "https://www.alsa-project.org/",
     ["libasound2"]),
    (2, "libsamplerate", "BSD-2-Clause", "https://libsndfile.github.io/libsamplerate/",
     ["libsamplerate0"]),
    (2, "libsndfile", "LGPL-2.1-or-later", "https://libsndfile.github.io/libsndfile/",
     ["libsndfile1"]),
    (2, "mpg123 (libmpg123)", "LGPL-2.1", "https://www.mpg123.de/", ["libmpg123-0"]),
    (2, "LAME (libmp3lame, via libsndfile)", "LGPL-2.0-or-later", "https://lame.sourceforge.io/",
     ["libmp3lame0"]),
    (2, "libogg / libvorbis / Opus / FLAC", "BSD-3-Clause", "https://xiph.org/",
     ["libogg0", "libvorbis0a", "libopus0", "libflac12"]),
    (2, "libsodium", "ISC", "https://libsodium.org/", ["libsodium23"]),
    (2, "Cairo", "LGPL-2.1 (chosen from LGPL-2.1 or MPL-1.1)", "https://www.cairographics.org/",
     ["libcairo2"]),
    (2, "Pango", "LGPL-2.0-or-later", "https://gitlab.gnome.org/GNOME/pango",
     ["libpango-1.0-0"]),
    (2, "GLib / GObject / GIO", "LGPL-2.1-or-later", "https://gitlab.gnome.org/GNOME/glib",
     ["libglib2.0-0"]),
    (2, "HarfBuzz", "MIT", "https://harfbuzz.github.io/", ["libharfbuzz0b"]),
    (2, "FreeType", "FTL (chosen from FTL or GPL-2.0-or-later)", "https://freetype.org/",
     ["libfreetype6"]),
    (2, "Fontconfig", "MIT-style", "https://www.freedesktop.org/wiki/Software/fontconfig/",
     ["libfontconfig1"]),
    (2, "FriBidi", "LGPL-2.1-or-later", "https://github.com/fribidi/fribidi", ["libfribidi0"]),
    (2, "Graphite2",
     "LGPL-2.1-or-later (chosen from LGPL-2.1-or-later, MPL-1.1 or GPL-2.0-or-later)",
     "https://graphite.sil.org/", ["libgraphite2-3"]),
    (2, "libthai / libdatrie", "LGPL-2.1-or-later", "https://linux.thai.net/projects/libthai",
     ["libthai0", "libdatrie1"]),
    (2, "Pixman", "MIT", "https://pixman.org/", ["libpixman-1-0"]),
    (2, "libpng", "libpng license", "http://www.libpng.org/pub/png/libpng.html",
     ["libpng16-16"]),
    (2, "zlib", "zlib", "https://zlib.net/", ["zlib1g"]),
    (2, "Brotli", "MIT", "https://github.com/google/brotli", ["libbrotli1"]),
    (2, "DejaVu fonts", "Bitstream Vera license / public domain", "https://dejavu-fonts.github.io/",
     ["fonts-dejavu-core"]),
    (2, "Noto fonts", "OFL-1.1", "https://fonts.google.com/noto", ["fonts-noto-core"]),
    (2, "libasyncns", "LGPL-2.1-or-later", "https://0pointer.de/lennart/projects/libasyncns/",
     ["libasyncns0"]),
    (2, "Wayland client libraries", "MIT (X11 style)", "https://wayland.freedesktop.org/",
     ["libwayland-client0"]),
    (2, "libdecor", "MIT", "https://gitlab.freedesktop.org/libdecor/libdecor", ["libdecor-0-0"]),
    (2, "libxkbcommon", "MIT", "https://xkbcommon.org/", ["libxkbcommon0"]),
    (2, "X.Org client libraries", "MIT / X11", "https://www.x.org/",
     ["libx11-6", "libxext6", "libxcursor1", "libxi6", "libxfixes3", "libxrandr2", "libxss1",
      "libxrender1", "libxcb1", "libxau6", "libxdmcp6"]),
    (2, "libdrm / libgbm (Mesa)", "MIT", "https://www.mesa3d.org/", ["libdrm2", "libgbm1"]),
    (2, "systemd (libsystemd)", "LGPL-2.1-or-later", "https://systemd.io/", ["libsystemd0"]),
    (2, "D-Bus (libdbus-1)", "AFL-2.1 (chosen from AFL-2.1 or GPL-2.0-or-later)",
     "https://www.freedesktop.org/wiki/Software/dbus/", ["libdbus-1-3"]),
    (2, "libbsd", "BSD-3-Clause", "https://libbsd.freedesktop.org/", ["libbsd0"]),
    (2, "libmd", "BSD-3-Clause", "https://www.hadrons.org/software/libmd/", ["libmd0"]),
    (2, "libcap", "BSD-3-Clause (chosen from BSD-3-Clause or GPL-2.0)",
     "https://sites.google.com/site/fullycapable/", ["libcap2"]),
    (2, "libgcrypt / libgpg-error", "LGPL-2.1-or-later", "https://gnupg.org/",
     ["libgcrypt20", "libgpg-error0"]),
    (2, "libselinux", "Public domain", "https://github.com/SELinuxProject/selinux",
     ["libselinux1"]),
    (2, "util-linux (libblkid, libmount)", "LGPL-2.1-or-later",
     "https://github.com/util-linux/util-linux", ["libblkid1", "libmount1"]),
    (2, "PCRE2", "BSD-3-Clause", "https://www.pcre.org/", ["libpcre2-8-0"]),
    (2, "libffi", "MIT", "https://sourceware.org/libffi/", ["libffi8"]),
    (2, "Expat", "MIT", "https://libexpat.github.io/", ["libexpat1"]),
    (2, "XZ Utils (liblzma)", "Public domain / 0BSD", "https://tukaani.org/xz/", ["liblzma5"]),
    (2, "Zstandard", "BSD-3-Clause (chosen from BSD-3-Clause or GPL-2.0)",
     "https://facebook.github.io/zstd/", ["libzstd1"]),
    (2, "LZ4", "BSD-2-Clause", "https://lz4.org/", ["liblz4-1"]),
    (2, "GCC runtime (libstdc++, libgcc)", "GPL-3.0 WITH GCC-exception-3.1", "https://gcc.gnu.org/",
     ["gcc-12-base"]),
    (2, "GNU C Library (glibc)", "LGPL-2.1-or-later", "https://www.gnu.org/software/libc/",
     ["libc6-dev"]),
]

DEMO_TERMS = """The two demo tracks are original music made by the Korvelin project with
scripts/gen_demo.py (synthesised kick, bass, hats and chords; no samples of
other works). They are dedicated to the public domain under CC0-1.0: you may
copy, change, mix and publish them, also commercially, without asking.
"""

# Terms of packages not installed where the file is made.
INLINE = {
    "libpipewire-0.3-0": """Copyright (C) 2018-2024 Wim Taymans and the PipeWire contributors

Permission is hereby granted, free of charge, to any person obtaining a copy
of this software and associated documentation files (the "Software"), to deal
in the Software without restriction, including without limitation the rights
to use, copy, modify, merge, publish, distribute, sublicense, and/or sell
copies of the Software, and to permit persons to whom the Software is
furnished to do so, subject to the following conditions:

The above copyright notice and this permission notice (including the next
paragraph) shall be included in all copies or substantial portions of the
Software.

THE SOFTWARE IS PROVIDED "AS IS", WITHOUT WARRANTY OF ANY KIND, EXPRESS OR
IMPLIED, INCLUDING BUT NOT LIMITED TO THE WARRANTIES OF MERCHANTABILITY,
FITNESS FOR A PARTICULAR PURPOSE AND NONINFRINGEMENT. IN NO EVENT SHALL THE
AUTHORS OR COPYRIGHT HOLDERS BE LIABLE FOR ANY CLAIM, DAMAGES OR OTHER
LIABILITY, WHETHER IN AN ACTION OF CONTRACT, TORT OR OTHERWISE, ARISING FROM,
OUT OF OR IN CONNECTION WITH THE SOFTWARE OR THE USE OR OTHER DEALINGS IN THE
SOFTWARE.
""",
}


def c_string(s):
    out = []
    for ch in s:
        if ch in '"\\':
            out.append("\\" + ch)
        elif ord(ch) < 0x20:
            out.append("\\x%02x" % ord(ch))
        else:
            out.append(ch)
    return '"' + "".join(out) + '"'


def write_table():
    lines = [
        "// Generated by scripts/gen_licenses.py - do not edit.",
        '#include "ui/data/licenses_data.h"',
        "",
        "namespace licenses_data {",
        "",
        "const Entry kEntries[] = {",
    ]
    for group, name, lic, link, _ in ROWS:
        lines.append("    {%d, %s, %s, %s}," % (group, c_string(name), c_string(lic),
                                              c_string(link)))
    lines += [
        "};",
        "",
        "const int kCount = int(sizeof(kEntries) / sizeof(kEntries[0]));",
        "",
        "} // namespace licenses_data",
        "",
    ]
    with open(TABLE_OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(lines))


def write_texts():
    rule = "=" * 78
    parts = [
        "Korvelin - third-party components and their licences",
        "",
        "The program links or loads the components below; each section holds the",
        "copyright statement of the Debian package that ships it. Licence texts the",
        "statements refer to by name follow at the end of this file.",
        "",
    ]
    wanted = set()
    missing = []
    for group, name, lic, link, pkgs in ROWS:
        parts += [rule, "%s\nLicence: %s\nProject: %s" % (name, lic, link), rule, ""]
        if not pkgs:
            parts.append(DEMO_TERMS)
        for p in pkgs:
            path = os.path.join(DOC, p, "copyright")
            if not os.path.exists(path):
                missing.append(p)
                parts.append(INLINE.get(p, "(%s: see the licence named above.)\n" % p))
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            parts += ["--- %s ---" % p, text.rstrip(), ""]
            for m in re.findall(r"/usr/share/common-licenses/([A-Za-z0-9.+-]+)", text):
                wanted.add(m.rstrip("."))
    wanted.update(["LGPL-2.1", "GPL-3", "MPL-1.1"])
    seen = set()
    for name in sorted(wanted):
        path = os.path.join(COMMON, name)
        if not os.path.isfile(path) or os.path.realpath(path) in seen:
            continue
        seen.add(os.path.realpath(path))
        with open(path, encoding="utf-8", errors="replace") as f:
            parts += [rule, "Licence text: %s" % os.path.basename(os.path.realpath(path)), rule, "",
                      f.read().rstrip(), ""]
    os.makedirs(os.path.dirname(TEXT_OUT), exist_ok=True)
    with open(TEXT_OUT, "w", encoding="utf-8") as f:
        f.write("\n".join(parts) + "\n")
    for p in missing:
        print("no copyright file for %s" % p, file=sys.stderr)


def main():
    write_table()
    if "--table" not in sys.argv[1:]:
        write_texts()


if __name__ == "__main__":
    main()
