#!/bin/bash
# Fetches the real face photographs of the accuracy bench from Debian
# packages (downloaded, never installed) into bench/accuracy/faces/, which is
# not committed:
#   astronaut.png               python3-skimage  (scikit-image's data; NASA, public domain)
#   julia.jpg, helen-1.jpg,     opencv-doc       (OpenCV's documentation images; the package's
#   helen-2.jpg                                   copyright file: Apache-2.0 AND BSD-3-Clause)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
faces=$here/faces
mkdir -p "$faces"
want=(astronaut.png julia.jpg helen-1.jpg helen-2.jpg)
have=1
for f in "${want[@]}"; do [ -s "$faces/$f" ] || have=0; done
[ $have = 1 ] && exit 0
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"
apt-get download python3-skimage opencv-doc >/dev/null
html=./usr/share/doc/opencv-doc/opencv4/html
dpkg-deb --fsys-tarfile python3-skimage_*.deb | tar -x ./usr/lib/python3/dist-packages/skimage/data/astronaut.png
dpkg-deb --fsys-tarfile opencv-doc_*.deb | tar -x "$html/julia_facedetect_sample.jpg" "$html/227943776_1.jpg" "$html/230501201_1.jpg"
cp usr/lib/python3/dist-packages/skimage/data/astronaut.png "$faces/astronaut.png"
cp "$html/julia_facedetect_sample.jpg" "$faces/julia.jpg"
cp "$html/227943776_1.jpg" "$faces/helen-1.jpg"
cp "$html/230501201_1.jpg" "$faces/helen-2.jpg"
