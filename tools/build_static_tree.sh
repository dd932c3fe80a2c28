#!/bin/sh
# Stages the static tree the program carries: our own files from studio/static, the page
# libraries from node_modules, Debian's Roboto faces and the raster images drawn from our SVGs.
# The tree is built beside OUT and swapped in whole, so a failed run leaves the last good one.
# usage: build_static_tree.sh REPO NODE_MODULES OUT
# Tools and system files can be overridden: RSVG_CONVERT, CONVERT, VELK_ROBOTO_DIR, VELK_APACHE_LICENSE.
set -eu

if [ $# -ne 3 ]; then
  echo "usage: build_static_tree.sh REPO NODE_MODULES OUT" >&2
  exit 2
fi
repo=$1
modules=$2
out=$3
rsvg=${RSVG_CONVERT:-rsvg-convert}
convert=${CONVERT:-convert}
fonts=${VELK_ROBOTO_DIR:-/usr/share/fonts/truetype/roboto/unhinted/RobotoTTF}
apache=${VELK_APACHE_LICENSE:-/usr/share/common-licenses/Apache-2.0}

src="$repo/studio/static"
art="$src/img/source"
stage="$out.staging"
frames="$out.frames"
rm -rf "$stage" "$frames"
mkdir -p "$stage" "$frames"
trap 'rm -rf "$frames"' EXIT

# Our own files; the drawings behind the raster images stay out of the tree.
cp -R "$src/." "$stage/"
rm -rf "$stage/img/source"

library() {
  if [ ! -f "$modules/$1" ]; then
    echo "build_static_tree: $modules/$1 is missing (run npm ci)" >&2
    exit 1
  fi
  mkdir -p "$(dirname "$stage/$2")"
  cp "$modules/$1" "$stage/$2"
}
library chart.js/dist/chart.umd.js js/chart.js
library handlebars/dist/handlebars.js js/handlebars.js
library showdown/dist/showdown.js js/showdown.js
library dompurify/dist/purify.min.js js/purify.js
library @highlightjs/cdn-assets/highlight.min.js highlightjs/highlight.min.js
library @highlightjs/cdn-assets/LICENSE highlightjs/LICENSE
library @highlightjs/cdn-assets/styles/agate.min.css highlightjs/styles/agate.min.css
mkdir -p "$stage/highlightjs/languages"
cp "$modules/@highlightjs/cdn-assets/languages/"*.js "$stage/highlightjs/languages/"

mkdir -p "$stage/font/Roboto"
for face in Black BlackItalic Bold BoldItalic Italic Light LightItalic Medium MediumItalic Regular Thin ThinItalic; do
  cp "$fonts/Roboto-$face.ttf" "$stage/font/Roboto/Roboto-$face.ttf"
done
cp "$apache" "$stage/font/Roboto/LICENSE.txt"

# SVG FILE at SIZE pixels square, with the white of the line icons swapped for COLOUR if given.
render() {
  sed "s/#ffffff/${4:-#ffffff}/g" "$1" | "$rsvg" -w "$2" -h "$2" -o "$3"
}
render "$art/logo.svg" 128 "$stage/img/icon.png"
render "$art/add.svg" 64 "$stage/img/add.png"
render "$src/img/model.svg" 64 "$stage/img/model.png"
render "$src/img/check.svg" 64 "$stage/img/check.png" '#3ccf7a'
render "$src/img/warn.svg" 64 "$stage/img/warn.png" '#ffb020'
render "$src/img/remove.svg" 64 "$stage/img/remove.png" '#ff5a4e'
render "$src/img/pause.svg" 64 "$stage/img/pause.png" '#8fb8ff'

mkdir -p "$stage/img/icon"
for size in 192 512; do
  render "$art/logo.svg" "$size" "$stage/img/icon/android-chrome-${size}x${size}.png"
done
render "$art/logo.svg" 180 "$stage/img/icon/apple-touch-icon.png"
render "$art/logo.svg" 250 "$stage/img/icon/icon-250x250.png"
for size in 16 32; do
  render "$art/logo.svg" "$size" "$stage/img/icon/favicon-${size}x${size}.png"
done
render "$art/logo.svg" 48 "$frames/favicon-48.png"
"$convert" "$stage/img/icon/favicon-16x16.png" "$stage/img/icon/favicon-32x32.png" "$frames/favicon-48.png" \
  "$stage/img/icon/favicon.ico"

# NAME: COUNT frames of the drawing turned by STEP degrees each, DELAY hundredths of a second apart,
# on BACKGROUND. A GIF pixel is clear or opaque: the loading image sits on the page's own colour so
# its soft edges and faded dots survive; the spinner, drawn in solid white, stays clear to go on buttons.
animation() {
  i=0
  while [ "$i" -lt "$2" ]; do
    sed "s/@ANGLE@/$((i * $3))/" "$art/$1.svg" |
      "$rsvg" -w 64 -h 64 -b "$5" -o "$frames/$1-$(printf '%02d' "$i").png"
    i=$((i + 1))
  done
  "$convert" -delay "$4" -loop 0 -dispose Background "$frames/$1-"*.png "$stage/img/$1.gif"
}
animation loading 8 45 10 '#171717'
animation spinner 12 30 6 'transparent'

rm -rf "$out"
mv "$stage" "$out"
