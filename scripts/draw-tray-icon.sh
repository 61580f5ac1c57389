#!/usr/bin/env bash
# Draws the tray picture: a white battery outline holding a blue lightning
# bolt, on a dark square with rounded corners; 256 x 256, 8-bit RGBA.
set -euo pipefail
out="${1:-$(dirname "$0")/../icons/tray-256.png}"
convert -size 256x256 xc:none \
  -fill '#0b0f14' -draw 'roundrectangle 0,0 255,255 48,48' \
  -fill none -stroke white -strokewidth 14 -draw 'roundrectangle 40,80 200,176 18,18' \
  -fill white -stroke none -draw 'roundrectangle 206,108 226,148 6,6' \
  -fill '#3b82f6' -stroke none -draw 'polygon 132,92 84,134 116,134 104,164 156,120 124,120 140,92' \
  -define png:color-type=6 -depth 8 "PNG32:$out"
