#!/usr/bin/env bash
# Draws Velmora's icons: a charging battery on a dark rounded square. Run again to
# redraw them all; needs ImageMagick's convert and /usr/bin/python3.
set -euo pipefail
cd "$(dirname "$0")"
convert=/usr/bin/convert
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

$convert -size 1024x1024 xc:none \
  -fill '#0b0f14' -draw 'roundrectangle 32,32 992,992 200,200' \
  -fill none -stroke '#e6edf3' -strokewidth 56 -draw 'roundrectangle 212,312 772,712 60,60' \
  -stroke none -fill '#e6edf3' -draw 'roundrectangle 792,432 852,592 20,20' \
  -fill '#22c55e' -draw 'roundrectangle 272,372 612,652 24,24' \
  -fill '#0b0f14' -draw 'polygon 470,392 370,532 452,532 420,632 540,480 456,480 500,392' \
  "$tmp/master.png"

for size in 16 32 48 64 128 256; do
  $convert "$tmp/master.png" -filter Lanczos -resize ${size}x${size} -strip "PNG32:$tmp/$size.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
$convert "$tmp/master.png" -filter Lanczos -resize 256x256 -strip PNG32:128x128@2x.png
cp "$tmp/16.png" 16x16.png
$convert "$tmp/master.png" -filter Lanczos -resize 512x512 -strip PNG32:tray.png

# ICNS: a header and one PNG entry per size ('ic07' 128, 'ic08' 256, 'ic09' 512).
# ICO: six sizes, each stored as PNG; convert keeps only the 256 one as PNG, so
# the file is packed here: a header, a 16-byte entry per size, then the PNGs.
$convert "$tmp/master.png" -filter Lanczos -resize 512x512 -strip "PNG32:$tmp/512.png"
/usr/bin/python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
sizes = (16, 32, 48, 64, 128, 256)
pngs = [open(f'{tmp}/{size}.png', 'rb').read() for size in sizes]
at = 6 + 16 * len(sizes)
head = struct.pack('<HHH', 0, 1, len(sizes))
for size, data in zip(sizes, pngs):
    side = size % 256  # 0 stands for 256
    head += struct.pack('<BBBBHHII', side, side, 0, 0, 1, 32, len(data), at)
    at += len(data)
open('icon.ico', 'wb').write(head + b''.join(pngs))
entries = b''
for kind, size in ((b'ic07', 128), (b'ic08', 256), (b'ic09', 512)):
    data = open(f'{tmp}/{size}.png', 'rb').read()
    entries += kind + struct.pack('>I', len(data) + 8) + data
open('icon.icns', 'wb').write(b'icns' + struct.pack('>I', len(entries) + 8) + entries)
PY
