#!/usr/bin/env python3
"""Writes the two demo tracks as 16-bit stereo WAV files.

Each track is original music made here from simple synthesis: a four-on-the-
floor kick, an off-beat bass line, closed hats on the eighths and a chord loop,
with a crash and a louder kick on the first beat of every four bars so the
downbeat is clear. scripts/gen_demo.sh turns the WAV files into MP3.

Usage: gen_demo.py OUT1.wav OUT2.wav
"""
import math
import random
import struct
import sys
import wave

RATE = 44100

# Track settings: tempo, length in bars, root notes of the chord loop (MIDI),
# chord quality per bar and the bass pattern in eighths (semitones over root).
TRACKS = [
    dict(bpm=124.0, bars=36, roots=[45, 41, 48, 43], minor=[True, False, False, False],
         bass=[None, 0, None, 0, None, 12, None, 7], seed=1),
    dict(bpm=98.0, bars=28, roots=[38, 46, 41, 36], minor=[True, False, False, False],
         bass=[0, None, 0, 7, None, 0, 10, None], seed=2),
]


def freq(note):
    return 440.0 * 2.0 ** ((note - 69) / 12.0)


def add(buf, start, samples, gain_l, gain_r):
    n = len(buf) // 2
    for i, s in enumerate(samples):
        j = start + i
        if j >= n:
            break
        buf[2 * j] += s * gain_l
        buf[2 * j + 1] += s * gain_r


def kick(strong):
    n = int(0.22 * RATE)
    out = []
    phase = 0.0
    for i in range(n):
        t = i / RATE
        f = 48.0 + 110.0 * math.exp(-t * 38.0)
        phase += 2 * math.pi * f / RATE
        env = math.exp(-t * 11.0)
        click = math.exp(-t * 900.0) * 0.6
        out.append((math.sin(phase) * env + click) * (1.0 if strong else 0.8))
    return out


def hat(rng, length, level):
    n = int(length * RATE)
    out = []
    prev = 0.0
    for i in range(n):
        x = rng.uniform(-1.0, 1.0)
        hp = x - prev  # first difference: a bright, thin noise
        prev = x
        out.append(hp * math.exp(-i / RATE * (60.0 if length < 0.1 else 9.0)) * level)
    return out


def bass(note, length):
    n = int(length * RATE)
    f = freq(note)
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t * 200.0) * math.exp(-t * 5.0)
        p = 2 * math.pi * f * t
        out.append((math.sin(p) + 0.3 * math.sin(2 * p) + 0.12 * math.sin(3 * p)) * env * 0.45)
    return out


def chord(root, minor, length):
    notes = [root + 12, root + 12 + (3 if minor else 4), root + 19, root + 24]
    n = int(length * RATE)
    fs = [freq(m) for m in notes]
    out = []
    for i in range(n):
        t = i / RATE
        env = min(1.0, t * 8.0) * min(1.0, (length - t) * 8.0)
        s = 0.0
        for f in fs:
            p = 2 * math.pi * f * t
            s += math.sin(p) + 0.2 * math.sin(2 * p + 0.5)
        out.append(s * env * 0.055)
    return out


def render(cfg):
    rng = random.Random(cfg["seed"])
    beat = 60.0 / cfg["bpm"]
    bar = 4 * beat
    total = int((cfg["bars"] * bar + 1.0) * RATE)
    buf = [0.0] * (2 * total)
    k_strong, k_norm = kick(True), kick(False)
    closed = hat(rng, 0.05, 0.22)
    crash = hat(rng, 1.2, 0.18)
    for b in range(cfg["bars"]):
        t_bar = b * bar
        section = b // 4
        root = cfg["roots"][b % 4]
        minor = cfg["minor"][b % 4]
        intro = section == 0
        if b % 4 == 0:
            add(buf, int(t_bar * RATE), crash, 0.8, 1.0)
        for q in range(4):
            t = t_bar + q * beat
            add(buf, int(t * RATE), k_strong if (q == 0 and b % 4 == 0) else k_norm, 0.9, 0.9)
        for e in range(8):
            t = t_bar + e * beat / 2
            if not intro or e % 2 == 1:
                add(buf, int(t * RATE), closed, 0.7 if e % 2 else 0.45, 0.45 if e % 2 else 0.7)
            step = cfg["bass"][e]
            if step is not None and not intro:
                add(buf, int(t * RATE), bass(root - 12 + step, beat / 2 * 0.9), 1.0, 1.0)
        if b >= 2:
            add(buf, int(t_bar * RATE), chord(root, minor, bar), 0.85, 1.0)
    peak = max(abs(x) for x in buf) or 1.0
    scale = 0.89 / peak
    return b"".join(struct.pack("<h", int(max(-1.0, min(1.0, x * scale)) * 32767)) for x in buf)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    for cfg, path in zip(TRACKS, sys.argv[1:]):
        with wave.open(path, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(RATE)
            w.writeframes(render(cfg))


if __name__ == "__main__":
    main()
