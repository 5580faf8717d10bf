#!/usr/bin/env bash
# Draws the Kestrune artwork with ImageMagick: the launcher page's image
# (launcher/icon.png, 512x512 RGBA) and the application icons (app/icons/).
# The results are committed; run this again only to change the artwork.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The master: a rounded tile with a dusk gradient and a stylised bird in
# flight over a horizon line, drawn at 1024 px and scaled down.
convert -size 1024x1024 -define gradient:direction=SouthWest gradient:'#0f766e'-'#1e1b4b' \
  "$work/gradient.png"
convert -size 1024x1024 xc:none -fill white -draw "roundrectangle 32,32 991,991 224,224" "$work/mask.png"
convert "$work/gradient.png" "$work/mask.png" -alpha off -compose copy_opacity -composite "$work/tile.png"
convert "$work/tile.png" \
  -fill '#fafafa' -stroke none \
  -draw "path 'M 200,560 C 330,420 430,400 512,470 C 594,400 694,420 824,560 C 700,500 600,500 512,600 C 424,500 324,500 200,560 Z'" \
  -fill '#fbbf24' -draw "circle 512,330 512,262" \
  -fill none -stroke '#fafafa' -strokewidth 22 -draw "line 240,760 784,760" \
  "$work/master.png"

png32() {  # size output
  convert "$work/master.png" -filter Lanczos -resize "$1x$1" -define png:color-type=6 -interlace none \
    -strip "PNG32:$2"
}

png32 512 "$root/launcher/icon.png"
png32 32 "$root/app/icons/32x32.png"
png32 128 "$root/app/icons/128x128.png"
png32 256 "$root/app/icons/128x128@2x.png"

for size in 16 24 32 48 64 256; do png32 "$size" "$work/ico-$size.png"; done
convert "$work"/ico-16.png "$work"/ico-24.png "$work"/ico-32.png "$work"/ico-48.png "$work"/ico-64.png \
  "$work"/ico-256.png "$root/app/icons/icon.ico"

# icns: the magic "icns" and the total length, then entries of a four-byte
# type, a big-endian length (header included) and PNG data.
png32 1024 "$work/icns-1024.png"
python3 - "$work" "$root/app/icons/icon.icns" <<'PY'
import struct, sys, subprocess
work, out = sys.argv[1], sys.argv[2]
entries = []
for kind, size in ((b"ic07", 128), (b"ic08", 256), (b"ic09", 512), (b"ic10", 1024)):
    path = f"{work}/icns-{size}.png"
    if size != 1024:
        subprocess.run(["convert", f"{work}/master.png", "-filter", "Lanczos", "-resize", f"{size}x{size}",
                        "-define", "png:color-type=6", "-strip", f"PNG32:{path}"], check=True)
    data = open(path, "rb").read()
    entries.append(kind + struct.pack(">I", len(data) + 8) + data)
body = b"".join(entries)
open(out, "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
