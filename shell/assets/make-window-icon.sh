#!/usr/bin/env bash
# Draws the application icon (the 暖豆 bean mascot with a sprout) with
# ImageMagick: app-icon.png (256x256, the one source image of every icon; the
# packages' hicolor icons are made from it) and the window icon, a 32x32 RGBA
# PNG made from it. Run it again after changing the drawing.
set -euo pipefail
cd "$(dirname "$0")"
convert -size 256x256 xc:none \
  -fill '#6BBF59' -stroke '#3F8A3A' -strokewidth 6 \
  -draw "ellipse 104,46 30,16 0,360" -draw "ellipse 154,40 34,18 0,360" \
  -stroke '#3F8A3A' -strokewidth 8 -draw "line 128,72 130,48" \
  -fill '#F6B552' -stroke '#B8702A' -strokewidth 8 -draw "ellipse 128,150 106,92 0,360" \
  -fill '#FFD98A' -stroke none -draw "ellipse 100,112 34,18 0,360" \
  -fill '#3A2414' -draw "ellipse 94,148 14,19 0,360" -draw "ellipse 162,148 14,19 0,360" \
  -fill white -draw "circle 99,140 104,140" -draw "circle 167,140 172,140" \
  -fill '#F27F7F80' -draw "ellipse 66,184 18,11 0,360" -draw "ellipse 190,184 18,11 0,360" \
  -fill none -stroke '#3A2414' -strokewidth 8 -draw "arc 106,166 150,204 20,160" \
  -depth 8 -strip -define png:exclude-chunks=date,time PNG32:app-icon.png
convert app-icon.png -resize 32x32 -depth 8 -define png:color-type=6 window-icon.png
