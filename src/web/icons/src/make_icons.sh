#!/bin/sh
# Builds the built-in catalog icons: one SVG per app id in this folder, then a
# 256x256 PNG of each in the folder above. Our own letter or symbol marks on a
# coloured tile, drawn with strokes like the program's logo, so no font is needed.
# Needs Debian's librsvg2-bin (rsvg-convert); optipng shrinks the result when present.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
out=$(dirname "$here")

# tile: id, top colour, bottom colour; the mark follows on stdin.
tile() {
  id=$1 top=$2 bottom=$3
  {
    cat <<SVG
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="$top"/>
      <stop offset="1" stop-color="$bottom"/>
    </linearGradient>
  </defs>
  <rect x="8" y="8" width="240" height="240" rx="54" fill="url(#tile)"/>
SVG
    cat
    echo '</svg>'
  } > "$here/$id.svg"
}

# A stroked mark: colour, width, path data.
stroke() {
  printf '  <path d="%s" fill="none" stroke="%s" stroke-width="%s" stroke-linecap="round" stroke-linejoin="round"/>\n' "$3" "$1" "$2"
}

# Авито: a Cyrillic А.
stroke '#ffffff' 26 'M80 190 L128 66 L176 190 M97 146 H159' | tile 417281773 '#2fc26a' '#129349'
# Тинькофф: a Т in dark ink on yellow.
stroke '#1b1c20' 28 'M74 74 H182 M128 74 V190' | tile 455652438 '#ffe04a' '#f4c300'
# ВТБ-Онлайн: a В on deep blue.
stroke '#ffffff' 26 'M90 66 V190 M90 66 H136 A29 29 0 0 1 136 124 H90 M90 124 H142 A33 33 0 0 1 142 190 H90' \
  | tile 472951966 '#2455e0' '#0b2a8a'
# Почта Mail.ru: an envelope.
stroke '#ffffff' 20 'M72 82 H184 A14 14 0 0 1 198 96 V164 A14 14 0 0 1 184 178 H72 A14 14 0 0 1 58 164 V96 A14 14 0 0 1 72 82 Z M66 94 L128 140 L190 94' \
  | tile 511310430 '#2f8cff' '#0a5bd3'
# ВКонтакте: the two letters В and К.
stroke '#ffffff' 21 'M54 72 V184 M54 72 H84 A26 26 0 0 1 84 124 H54 M54 124 H88 A30 30 0 0 1 88 184 H54 M152 72 V184 M200 72 L156 128 L202 184' \
  | tile 564177498 '#4a9bff' '#1f6fe0'
# SBOL (Сбер): an S on green.
stroke '#ffffff' 26 'M172 86 C162 70 146 64 128 64 C102 64 86 79 86 99 C86 121 106 127 128 131 C152 135 172 143 172 165 C172 185 154 196 128 196 C106 196 90 188 82 172' \
  | tile 6446776885 '#2bb34a' '#0f7a2a'
# VK Видео: a play sign.
stroke '#ffffff' 22 'M106 84 L176 128 L106 172 Z' | sed 's/fill="none"/fill="#ffffff"/' \
  | tile 6447614666 '#3d8bff' '#1450d8'
# MAX: an M on violet.
stroke '#ffffff' 26 'M74 188 V70 L128 146 L182 70 V188' | tile 6739530834 '#9b5cff' '#5a2bd6'
# Финансы Онлайн (Сбер): rising bars.
{
  for bar in '70 136 50' '114 106 80' '158 70 116'; do
    set -- $bar
    printf '  <rect x="%s" y="%s" width="30" height="%s" rx="10" fill="#ffffff"/>\n' "$1" "$2" "$3"
  done
} | tile 6749261529 '#14a37f' '#0a6b55'
# Облако Mail.ru: a cloud.
cat <<'SVG' | tile 696551382 '#52b4ff' '#1679e4'
  <g fill="#ffffff">
    <circle cx="98" cy="134" r="30"/>
    <circle cx="142" cy="118" r="40"/>
    <rect x="62" y="134" width="132" height="44" rx="22"/>
  </g>
SVG

for svg in "$here"/*.svg; do
  png="$out/$(basename "$svg" .svg).png"
  rsvg-convert -w 256 -h 256 -o "$png" "$svg"
  if command -v optipng >/dev/null 2>&1; then
    optipng -quiet -o7 -strip all "$png"
  fi
done
