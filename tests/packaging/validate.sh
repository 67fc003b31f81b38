#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The menu entry, the AppStream metainfo and the icons as a software centre and a menu read them:
# desktop-file-validate, appstreamcli validate (no network), and every PNG icon the size its folder says.
#   validate.sh DESKTOP_FILE METAINFO_FILE ICON_FOLDER
set -u
desktop=$1
metainfo=$2
icons=$3
status=0
fail() { echo "FAIL: $*"; status=1; }

out=$(desktop-file-validate "$desktop" 2>&1) || fail "desktop-file-validate $desktop"
[[ -z $out ]] || { echo "$out"; fail "desktop-file-validate reports on $desktop"; }
grep -qx 'Exec=quillet' "$desktop" || fail "$desktop: Exec is not quillet"
grep -qx 'Name=Quillet' "$desktop" || fail "$desktop: Name is not Quillet"

appstreamcli validate --no-net --explain "$metainfo" || fail "appstreamcli validate $metainfo"
# The metainfo launches the menu entry that is installed beside it.
grep -q "<launchable type=\"desktop-id\">$(basename "$desktop")</launchable>" "$metainfo" ||
    fail "$metainfo does not launch $(basename "$desktop")"
grep -q "<release version=\"$QUILLET_VERSION\"" "$metainfo" || fail "$metainfo has no release $QUILLET_VERSION"

count=0
for png in "$icons"/*x*/quillet.png; do
    size=$(basename "$(dirname "$png")")
    description=$(file -b "$png")
    [[ $description == "PNG image data, ${size/x/ x }, "* ]] || fail "$png: $description"
    count=$((count + 1))
done
[[ $count -ge 6 ]] || fail "only $count PNG icons in $icons"
exit $status
