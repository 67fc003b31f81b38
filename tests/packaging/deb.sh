#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# The Debian package as a user gets it: built by CPack from this build tree, lintian without errors, its
# Depends found by dpkg-shlibdeps, and unpacked into a throwaway root (dpkg-deb -x, so the machine is left
# as it was) where the files of a desktop program are in place and validate, and the installed programs
# run from there: quillet-report --help and a report, quillet --help and --version without a display,
# and an offscreen start of quillet on a store named with --store. None of them writes into the root.
#   deb.sh CPACK_CONFIG WORK_FOLDER VERSION SMOKE_START_SCRIPT
set -u
config=$1
work=$2
version=$3
smoke=$4
status=0
fail() { echo "FAIL: $*"; status=1; }

rm -rf "$work"
mkdir -p "$work"
if ! cpack --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1; then
    cat "$work/cpack.log"
    echo "FAIL: cpack"
    exit 1
fi
debs=("$work"/out/quillet_"$version"_*.deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || { ls -l "$work/out"; echo "FAIL: no single .deb made"; exit 1; }
deb=${debs[0]}

[[ $(dpkg-deb -f "$deb" Package) == quillet ]] || fail "package name"
[[ $(dpkg-deb -f "$deb" Version) == "$version" ]] || fail "package version"
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
for library in libc6 libstdc++6 libgmime-3.0-0 libqt6core6 libqt6widgets6 libqt6webenginewidgets6; do
    [[ ", $depends," == *", $library ("* ]] || fail "Depends lacks $library"
done

# Errors fail, and so does any hardening tag (the build gives Debian's default hardening flags); every
# other tag is shown.
tags=$(lintian --fail-on error --display-info "$deb" 2>/dev/null) || { echo "$tags"; fail "lintian reports errors"; }
echo "$tags"
if grep -q 'hardening-' <<<"$tags"; then fail "lintian reports missing hardening"; fi

root="$work/root"
dpkg-deb -x "$deb" "$root" || { echo "FAIL: dpkg-deb -x"; exit 1; }
share="$root/usr/share"
expected=(usr/bin/quillet usr/bin/quillet-report
    usr/share/applications/org.example.Quillet.desktop usr/share/metainfo/org.example.Quillet.metainfo.xml
    usr/share/icons/hicolor/scalable/apps/quillet.svg
    usr/share/man/man1/quillet.1.gz usr/share/man/man1/quillet-report.1.gz
    usr/share/doc/quillet/copyright usr/share/doc/quillet/changelog.gz)
for size in 16 22 24 32 48 64 128 256; do
    expected+=("usr/share/icons/hicolor/${size}x${size}/apps/quillet.png")
done
for file in "${expected[@]}"; do
    [[ -f $root/$file ]] || fail "the package lacks /$file"
done
[[ -z $(ls -A "$root/usr/bin" | grep -vx -e quillet -e quillet-report) ]] || fail "more than the two programs in /usr/bin"
desktop-file-validate "$share/applications/org.example.Quillet.desktop" || fail "desktop-file-validate"
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli validate-tree"
for page in quillet quillet-report; do
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [[ -z $warnings ]] || { echo "$warnings"; fail "man --warnings on the installed $page.1.gz"; }
done

# A small store: two received mails and one sent.
store="$work/store"
mkdir -p "$store"/{cur,new,tmp} "$store"/.Sent/{cur,new,tmp}
mail() {
    printf 'From: %s\nTo: %s\nDate: %s\nSubject: test\n\nbody\n' "$2" "$3" "$4" >"$1"
}
mail "$store/cur/1.host:2,S" "Anna <anna@example.org>" "me@example.org" "Mon, 5 Aug 2013 10:00:00 +0200"
mail "$store/cur/2.host:2,S" "Anna <anna@example.org>" "me@example.org" "Tue, 6 Aug 2013 11:00:00 +0200"
mail "$store/.Sent/cur/3.host:2,S" "me@example.org" "Bert <bert@example.org>" "Wed, 7 Aug 2013 12:00:00 +0200"

# The installed programs, each as a user starts it: its own home, no default store, no display.
home="$work/home"
mkdir -p "$home"
stamp="$work/stamp"
touch "$stamp"
sleep 1
run() {
    env -i PATH=/usr/bin:/bin HOME="$home" XDG_DATA_HOME="$home/.local/share" TZ=Europe/Berlin LANG=C.UTF-8 "$@"
}
bin="$root/usr/bin"

out=$(run "$bin/quillet-report" --help) || fail "quillet-report --help exits with $?"
[[ $out == *"Usage: quillet-report"* ]] || fail "quillet-report --help: $out"
out=$(run "$bin/quillet-report" --store "maildir:$store" --whole --quiet --script -) || fail "quillet-report run exits with $?"
for line in "var DataSent = [1,];" "var DataReceived = [2,];" 'var SenderLabel = ["anna",];' 'var ReceiverLabel = ["Bert",];'; do
    [[ $out == *"$line"* ]] || fail "the installed quillet-report's chart script lacks $line: $out"
done

out=$(run "$bin/quillet" --version) || fail "quillet --version exits with $?"
[[ $out == "quillet $version" ]] || fail "quillet --version: $out"
out=$(run "$bin/quillet" --help) || fail "quillet --help exits with $?"
[[ $out == *"--store maildir:DIR"* ]] || fail "quillet --help: $out"
run "$bin/quillet" --store nowhere:x 2>/dev/null && fail "quillet accepts --store nowhere:x"

run QT_QPA_PLATFORM=offscreen "$smoke" "$bin/quillet" --store "maildir:$store" || fail "offscreen start of the installed quillet"
[[ -f $home/.local/share/fenwold/Tovane/Quillet_Log.txt ]] || fail "no log in the XDG data folder"

# Nothing written beside the programs or anywhere else in the installed tree, and no demo store.
written=$(find "$root" -newer "$stamp")
[[ -z $written ]] || fail "written into the installed tree: $written"
[[ -z $(find "$work" -iname '*demo*') ]] || fail "a demo store was made"
exit $status
