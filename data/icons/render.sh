#!/usr/bin/env bash
# Renders the committed PNG icons from the SVGs beside this script. The PNGs
# are committed, so a build never needs the converter; run this after an SVG
# changes (rsvg-convert comes with Debian's librsvg2-bin).
#   <name>-<size>.png   the program's own icons (data/icons.qrc), 16/32/64/128 px
#   hicolor/<size>x<size>/live-receiver.png   the desktop's icon theme sizes
# Usage: data/icons/render.sh
set -euo pipefail
cd "$(dirname "$0")"
command -v rsvg-convert >/dev/null || { echo "render.sh: rsvg-convert is missing (apt install librsvg2-bin)" >&2; exit 1; }

NAMES=(live-receiver live-receiver-alert live-receiver-remote live-receiver-detector live-receiver-detector-watched)
QT_SIZES=(16 32 64 128)
HICOLOR_SIZES=(16 22 24 32 48 64 128 256)

render() {  # svg, size, output
  rsvg-convert --width "$2" --height "$2" --keep-aspect-ratio --format png --output "$3.tmp" "$1"
  mv "$3.tmp" "$3"
}

for name in "${NAMES[@]}"; do
  for size in "${QT_SIZES[@]}"; do render "$name.svg" "$size" "$name-$size.png"; done
done
for size in "${HICOLOR_SIZES[@]}"; do
  mkdir -p "hicolor/${size}x${size}"
  render live-receiver.svg "$size" "hicolor/${size}x${size}/live-receiver.png"
done
echo "render.sh: $(( ${#NAMES[@]} * ${#QT_SIZES[@]} + ${#HICOLOR_SIZES[@]} )) PNGs written"
