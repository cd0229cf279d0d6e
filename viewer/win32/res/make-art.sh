#!/usr/bin/env bash
# Draws the viewer's icon, menu glyphs and About picture with ImageMagick. The results are
# checked in; run this again only after changing a drawing here.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

# The program icon: a blue tile carrying a 3 x 3 mosaic of stone tiles, one of them amber
# (the one message that matters among many). Drawn at 256 px and scaled down per size.
mosaic() { # mosaic SIZE OUT
    local s=$1 out=$2
    convert -size 256x256 xc:none \
        -fill '#1F4E79' -draw 'roundrectangle 8,8 247,247 40,40' \
        -fill '#2E75B6' -draw 'roundrectangle 8,8 247,236 40,40' \
        -fill '#DDEBF7' -draw 'roundrectangle 40,40 100,100 10,10' \
        -fill '#9DC3E6' -draw 'roundrectangle 108,40 168,100 10,10' \
        -fill '#DDEBF7' -draw 'roundrectangle 176,40 216,100 10,10' \
        -fill '#9DC3E6' -draw 'roundrectangle 40,108 100,168 10,10' \
        -fill '#F4B183' -draw 'roundrectangle 108,108 168,168 10,10' \
        -fill '#ED7D31' -draw 'roundrectangle 112,112 164,164 8,8' \
        -fill '#DDEBF7' -draw 'roundrectangle 176,108 216,168 10,10' \
        -fill '#DDEBF7' -draw 'roundrectangle 40,176 100,216 10,10' \
        -fill '#DDEBF7' -draw 'roundrectangle 108,176 168,216 10,10' \
        -fill '#9DC3E6' -draw 'roundrectangle 176,176 216,216 10,10' \
        -filter Lanczos -resize "${s}x${s}" "$out"
}
for s in 16 20 24 32 40 48 64 256; do mosaic "$s" "$tmp/tessel-$s.png"; done
convert "$tmp"/tessel-{16,20,24,32,40,48,64,256}.png Tessel.ico
mosaic 16 "$tmp/m16.png"; mosaic 32 "$tmp/m32.png"
convert "$tmp/m16.png" "$tmp/m32.png" MenuTessel.ico

# Menu glyphs, 16 and 32 px, drawn on a 64 px grid.
glyph() { # glyph OUT DRAW-ARGS...
    local out=$1; shift
    convert -size 64x64 xc:none "$@" -filter Lanczos -resize 16x16 "$tmp/g16.png"
    convert -size 64x64 xc:none "$@" -filter Lanczos -resize 32x32 "$tmp/g32.png"
    convert "$tmp/g16.png" "$tmp/g32.png" "$out"
}
# Exit: an open door with an arrow leaving it.
glyph MenuExit.ico \
    -fill '#8C6239' -draw 'polygon 8,4 36,4 36,60 8,60' \
    -fill '#C69C6D' -draw 'polygon 8,4 28,12 28,60 8,60' \
    -fill '#4D3319' -draw 'circle 23,34 25,34' \
    -fill '#C00000' -draw 'polygon 34,26 48,26 48,16 62,32 48,48 48,38 34,38'
# Export: a sheet of lines with a green arrow leaving to the right.
glyph MenuExport.ico \
    -fill white -stroke '#5B6770' -strokewidth 3 -draw 'polygon 6,4 34,4 44,14 44,60 6,60' \
    -stroke none -fill '#5B6770' -draw 'rectangle 13,20 36,24' -draw 'rectangle 13,30 36,34' \
    -draw 'rectangle 13,40 30,44' \
    -fill '#2E8B3E' -draw 'polygon 28,38 44,38 44,28 62,46 44,64 44,54 28,54'
# Delete: a red cross over a sheet.
glyph MenuDelete.ico \
    -fill white -stroke '#5B6770' -strokewidth 3 -draw 'polygon 6,4 34,4 44,14 44,60 6,60' \
    -stroke none -fill '#5B6770' -draw 'rectangle 13,20 36,24' -draw 'rectangle 13,30 36,34' \
    -stroke '#D42020' -strokewidth 9 -draw 'line 30,30 58,58' -draw 'line 58,30 30,58'
# About: a blue disc with a white "i".
glyph MenuAbout.ico \
    -fill '#2E75B6' -draw 'circle 32,32 32,3' \
    -fill white -draw 'circle 32,17 32,11' -draw 'roundrectangle 27,26 37,52 3,3'

# The About picture, 225 x 143: the mosaic beside a few stylised log lines.
mosaic 120 "$tmp/big.png"
convert -size 225x143 xc:'#F0F0F0' \
    "$tmp/big.png" -geometry +8+11 -composite \
    -fill '#1F4E79' -draw 'roundrectangle 140,22 216,30 3,3' \
    -fill '#9DC3E6' -draw 'roundrectangle 140,40 204,46 3,3' \
    -fill '#9DC3E6' -draw 'roundrectangle 140,54 212,60 3,3' \
    -fill '#ED7D31' -draw 'roundrectangle 140,68 196,74 3,3' \
    -fill '#9DC3E6' -draw 'roundrectangle 140,82 208,88 3,3' \
    -fill '#9DC3E6' -draw 'roundrectangle 140,96 190,102 3,3' \
    -fill '#9DC3E6' -draw 'roundrectangle 140,110 210,116 3,3' \
    -type TrueColor BMP3:About.bmp
