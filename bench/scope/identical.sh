#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Proves that the default outputs of this tree's quillet-report are byte for byte those of an earlier
# tree (--base, default the commit before several stores came in; built with bench/scope/build_base.sh
# into --base-dir DIR, default a temporary folder, unless --base-report FILE names its program).
#
# Both programs read the same stores with the same options and no --store or --folders beyond one
# store, each run writing the chart data script, the CSV export, the JSON and the HTML report; the
# four files and the summary line on stderr must be equal byte for byte, but for the summary line's
# seconds and messages per second. The options: --whole; --from/--to; --week, --month and --today,
# and no period option, with --now at moments that hold mail; --top 3; --no-cache throughout, and a
# first and a second --whole run with the summary cache on (a cache of each program's own).
#
# The stores: those the report tests write (tests/report/independent_count.py,
# conversations_count.py and every_folder_count.py: Maildir, Maildir++ with archives, nested folders,
# Drafts, Trash and Junk under many names and copies across folders, mbsync's Gmail layout, mbox
# files, a folder of mbox files), written by those scripts' own functions with their seeds; the same
# mail as MH folders, as a Thunderbird profile's Local Folders with identities in prefs.js, and as the
# discovery finds it (no --store) through mutt's settings (a Maildir and mbox files), alpine's
# .pinerc, KMail's local folders and Claws Mail's folder list, each with an archive folder and the
# user's identities; a demo store and a benchmark store of quillet-corpus as Maildir and mbox;
# $HOME/Maildir; an empty Maildir. Each STORE given (a Maildir, or a location in --store's syntax,
# e.g. the 1,000,000-message store) is read with --whole, --week --now and the two cached runs.
#
# Prints one line per store and options, "same" or what differs (the first lines of a diff), and
# exits 1 when anything differs. --keep DIR keeps the stores and every output in DIR.
# --allow-empty-run: two later changes to a run that counts nothing are taken as the same: its
# summary line ends in ": No mail in this period" (since failed and stopped runs are told from whole
# ones), and the one period of a whole-period JSON report that counted nothing has a start
# ("1601-01-01T00:00:00" where the earlier tree wrote null). Only this tree's outputs are changed so,
# before they are compared.
#
#   bench/scope/identical.sh [--base COMMIT] [--base-dir DIR | --base-report FILE] [--keep DIR]
#                            [--allow-empty-run] [STORE...]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
base=04c194d^
base_dir=
base_report=
keep=
empty_run=0
big=()
while (($#)); do
    case $1 in
    --base) base=$2; shift ;;
    --base-dir) base_dir=$2; shift ;;
    --base-report) base_report=$2; shift ;;
    --keep) keep=$2; shift ;;
    --allow-empty-run) empty_run=1 ;;
    -h | --help) sed -n '3,34p' "$0"; exit 0 ;;
    -*) echo "identical.sh: unknown option $1" >&2; exit 2 ;;
    *) big+=("$1") ;;
    esac
    shift
done
build=${QUILLET_BUILD_DIR:-$repo/build}
[[ -x $build/tools/quillet-report && -x $build/bench/quillet-corpus ]] ||
    { echo "identical.sh: build quillet-report and quillet-corpus first" >&2; exit 1; }
work=$(mktemp -d)
cleanup() {
    [[ -z $base_report && -z $base_dir ]] && "$repo/bench/scope/build_base.sh" --remove "$work/base" || true
    rm -rf "$work"
}
trap cleanup EXIT
if [[ -z $base_report ]]; then
    base_report=$("$repo/bench/scope/build_base.sh" "$base" "${base_dir:-$work/base}")
fi
cp "$base_report" "$work/quillet-report-base"
cp "$build/tools/quillet-report" "$work/quillet-report"
out=${keep:-$work/out}
mkdir -p "$out"
out=$(realpath "$out")
python3 - "$repo" "$work" "$out" "$build/bench/quillet-corpus" "$empty_run" "${big[@]}" <<'PY'
import difflib, os, random, re, shutil, subprocess, sys

repo, work, out, corpus, empty_run = sys.argv[1:6]
big = sys.argv[6:]
sys.path.insert(0, os.path.join(repo, "tests", "report"))
import conversations_count
import every_folder_count
import independent_count

programs = {"base": os.path.join(work, "quillet-report-base"), "main": os.path.join(work, "quillet-report")}
stores_dir = os.path.join(out, "stores")
shutil.rmtree(stores_dir, ignore_errors=True)
os.makedirs(stores_dir)


def at(*parts):
    return os.path.join(stores_dir, *parts)


# (name, location or None for the discovery, HOME for the run)
stores = []
independent_count.make_store(at("independent"), random.Random(20261222), 600)
stores.append(("independent", "maildir:" + at("independent"), None))
mails = conversations_count.fixed_mails() + conversations_count.random_mails(random.Random(20270104), 400)
os.makedirs(at("conversations"))
conversations_count.write_stores(at("conversations"), mails)
stores.append(("conversations maildir", "maildir:" + at("conversations", "Maildir"), None))
stores.append(("conversations mbox", "mbox:%s,%s" % (at("conversations", "Inbox.mbox"),
                                                      at("conversations", "Sent.mbox")), None))
rng = random.Random(20270104)
every_folder_count.make_store(at("maildirpp"), every_folder_count.MAILDIRPP, rng, 500, "p")
every_folder_count.make_store(at("gmail"), every_folder_count.GMAIL, rng, 400, "g")
every_folder_count.make_store(at("mboxdir"), every_folder_count.MBOXDIR, rng, 300, "m", mbox=True)
stores.append(("maildir++ with archives", "maildir:" + at("maildirpp"), None))
stores.append(("mbsync gmail", "maildir:" + at("gmail"), None))
stores.append(("mbox-dir", "mbox-dir:" + at("mboxdir"), None))

# The conversations' mail as MH folders (numbered files) and as a Thunderbird profile's Local Folders.
for folder, source in (("inbox", "cur"), ("sent", ".Sent/cur")):
    os.makedirs(at("mh", folder))
    for number, name in enumerate(sorted(os.listdir(at("conversations", "Maildir", source))), 1):
        shutil.copy2(at("conversations", "Maildir", source, name), at("mh", folder, str(number)))
stores.append(("mh", "mh:" + at("mh"), None))
local = at("thunderbird", "Mail", "Local Folders")
os.makedirs(local)
shutil.copy(at("conversations", "Inbox.mbox"), os.path.join(local, "Inbox"))
shutil.copy(at("conversations", "Sent.mbox"), os.path.join(local, "Sent"))
with open(at("thunderbird", "prefs.js"), "w") as f:
    f.write('user_pref("mail.accountmanager.accounts", "account1");\n'
            'user_pref("mail.accountmanager.defaultaccount", "account1");\n'
            'user_pref("mail.account.account1.server", "server1");\n'
            'user_pref("mail.account.account1.identities", "id1,id2");\n'
            'user_pref("mail.identity.id1.useremail", "me@home.example");\n'
            'user_pref("mail.identity.id2.useremail", "someone.else@identity.example");\n'
            'user_pref("mail.server.server1.directory-rel", "[ProfD]Mail/Local Folders");\n'
            'user_pref("mail.server.server1.hostname", "Local Folders");\n'
            'user_pref("mail.server.server1.type", "none");\n')
stores.append(("thunderbird local folders", "thunderbird:" + at("thunderbird"), None))

for name, extra in (("demo", ["--small", "--count", "3000", "--seed", "3"]),
                    ("corpus", ["--count", "5000", "--seed", "1", "--large-headers"])):
    subprocess.run([corpus, "--maildir", at(name, "Maildir"), "--mbox", at(name, "mbox"), "--now", "1798761600",
                    "--quiet"] + extra, check=True)
    stores.append((name + " maildir", "maildir:" + at(name, "Maildir"), None))
    stores.append((name + " mbox", "mbox:%s,%s" % (at(name, "mbox", "Inbox"), at(name, "mbox", "Sent")), None))
os.makedirs(at("home"))
os.symlink(at("independent"), at("home", "Maildir"))
stores.append(("discovered ~/Maildir", None, at("home")))
for sub in ("cur", "new", "tmp", ".Sent/cur", ".Sent/new", ".Sent/tmp"):
    os.makedirs(at("empty", sub))
stores.append(("an empty Maildir", "maildir:" + at("empty"), None))


def maildir_copy(source, target, sent):
    # The conversations' Inbox or Sent folder as a Maildir folder of its own.
    for sub in ("cur", "new", "tmp"):
        shutil.copytree(os.path.join(source, ".Sent" if sent else "", sub), os.path.join(target, sub))


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# The mail clients' settings the discovery reads, each in a home of its own, with an archive folder
# beside the Inbox and Sent folder that a default run leaves alone, and the user's identities.
conversations = at("conversations", "Maildir")
home = at("mutt-maildir")
write(os.path.join(home, ".muttrc"), "set folder=~/Mail mbox_type=Maildir\nset spoolfile=+INBOX record=+Sent\n"
      "set from=me@home.example\nalternates '^someone\\.else@identity\\.example$'\n")
maildir_copy(conversations, os.path.join(home, "Mail", "INBOX"), False)
maildir_copy(conversations, os.path.join(home, "Mail", "Sent"), True)
maildir_copy(conversations, os.path.join(home, "Mail", "Archive"), False)
stores.append(("mutt's Maildir (~/.muttrc)", None, home))
home = at("mutt-mbox")
write(os.path.join(home, ".config", "mutt", "muttrc"), "set spoolfile=~/mail/inbox record=~/mail/sent\n"
      "set from=me@home.example\n")
os.makedirs(os.path.join(home, "mail"))
shutil.copy(at("conversations", "Inbox.mbox"), os.path.join(home, "mail", "inbox"))
shutil.copy(at("conversations", "Sent.mbox"), os.path.join(home, "mail", "sent"))
shutil.copy(at("conversations", "Inbox.mbox"), os.path.join(home, "mail", "archive"))
stores.append(("mutt's mbox files (~/.config/mutt/muttrc)", None, home))
home = at("alpine")
write(os.path.join(home, ".pinerc"), "# Updated by Alpine 2.26\npersonal-name=Me\ninbox-path=%s\n"
      "folder-collections=\"My folders\" %s/[]\ndefault-fcc=copies\n"
      % (os.path.join(home, "incoming"), os.path.join(home, "alpmail")))
os.makedirs(os.path.join(home, "alpmail"))
shutil.copy(at("conversations", "Inbox.mbox"), os.path.join(home, "incoming"))
shutil.copy(at("conversations", "Sent.mbox"), os.path.join(home, "alpmail", "copies"))
shutil.copy(at("conversations", "Inbox.mbox"), os.path.join(home, "alpmail", "saved-messages"))
stores.append(("alpine (~/.pinerc)", None, home))
home = at("kmail")
local_mail = os.path.join(home, ".local", "share", "local-mail")
maildir_copy(conversations, os.path.join(local_mail, "inbox"), False)
maildir_copy(conversations, os.path.join(local_mail, "sent-mail"), True)
maildir_copy(conversations, os.path.join(local_mail, "Archive"), False)
for folder in ("outbox", "drafts", "trash", "templates"):
    for sub in ("cur", "new", "tmp"):
        os.makedirs(os.path.join(local_mail, folder, sub))
write(os.path.join(home, ".config", "emailidentities"),
      "[Identity #0]\nEmail Address=me@home.example\nEmail Aliases=someone.else@identity.example\n")
stores.append(("KMail's local folders", None, home))
home = at("claws")
item = ('        <folderitem threaded="1" mtime="0" new="0" unread="0" total="0" collapsed="0" path="%s" name="%s" '
        'type="%s" />\n')
write(os.path.join(home, ".claws-mail", "folderlist.xml"),
      '<?xml version="1.0" encoding="UTF-8"?>\n<folderlist config_version="4">\n'
      '    <folder type="mh" path="Mail" sort="0" collapsed="0" name="Mailbox">\n' +
      "".join(item % entry for entry in (("sent", "sent", "outbox"), ("queue", "queue", "queue"),
                                          ("trash", "trash", "trash"), ("inbox", "inbox", "inbox"),
                                          ("draft", "draft", "draft"), ("Archive", "Archive", "normal"))) +
      "    </folder>\n</folderlist>\n")
write(os.path.join(home, ".claws-mail", "accountrc"),
      "[Account: 1]\naccount_name=me@home.example\nis_default=1\nname=Me\naddress=me@home.example\n"
      "protocol=0\nreceive_server=127.0.0.1\ninbox=#mh/Mailbox/inbox\nlocal_inbox=#mh/Mailbox/inbox\n"
      "set_sent_folder=0\nsent_folder=\n\n")
for folder, source in (("inbox", "inbox"), ("sent", "sent"), ("Archive", "inbox")):
    shutil.copytree(at("mh", source), os.path.join(home, "Mail", folder))
for folder in ("queue", "trash", "draft"):
    os.makedirs(os.path.join(home, "Mail", folder))
stores.append(("Claws Mail's MH folders", None, home))

NOWS = ["2024-03-31T12:00", "2024-10-27T12:00", "2025-03-30T12:00", "2025-07-05T18:30", "2025-10-26T12:00",
        "2026-12-30T12:00"]
SMALL = [["--whole"], ["--from", "2024-03-01", "--to", "2025-10-31"], ["--now", NOWS[2]], ["--whole", "--top", "3"]]
SMALL += [[period, "--now", now] for now in NOWS for period in ("--week", "--month", "--today")]
BIG = [["--whole"], ["--week", "--now", NOWS[-1]]]
SUMMARY_TIME = re.compile(rb", \d+\.\d+ s, \d+ messages/s")
EMPTY_NOTE = re.compile(rb": No mail in this period$", re.M)
EMPTY_START = re.compile(rb'(\{"label": "1601", "start": )"1601-01-01T00:00:00"')


def run(program, location, home, options, cache, tag):
    folder = os.path.join(out, "runs", tag)
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    # A store found by the discovery lives in its home, whose settings the discovery reads.
    env = {"PATH": "/usr/bin:/bin", "TZ": "Europe/Berlin", "LANG": "C.UTF-8", "LC_ALL": "C.UTF-8",
           "HOME": home or os.path.join(work, "home"),
           "XDG_CONFIG_HOME": os.path.join(home, ".config") if home else os.path.join(work, "config"),
           "XDG_DATA_HOME": os.path.join(home, ".local", "share") if home else os.path.join(work, "data"),
           "XDG_CACHE_HOME": cache}
    args = [program] + (["--store", location] if location else []) + options
    args += ["--script", os.path.join(folder, "chart.js"), "--csv", os.path.join(folder, "counts.csv"),
             "--json", os.path.join(folder, "report.json"), "--html", os.path.join(folder, "report.html")]
    done = subprocess.run(args, env=env, capture_output=True, timeout=3600)
    with open(os.path.join(folder, "stderr"), "wb") as f:
        text = SUMMARY_TIME.sub(b", T s, R messages/s", done.stderr)
        if empty_run == "1" and program == programs["main"]:
            text = EMPTY_NOTE.sub(b"", text)
        f.write(text)
    json_path = os.path.join(folder, "report.json")
    if empty_run == "1" and program == programs["main"] and os.path.exists(json_path):
        with open(json_path, "rb") as f:
            report = f.read()
        with open(json_path, "wb") as f:
            f.write(EMPTY_START.sub(rb'\1null', report))
    with open(os.path.join(folder, "exit"), "w") as f:
        f.write("%d\n" % done.returncode)
    return folder


def compare(a, b):
    differences = []
    for name in ("exit", "stderr", "chart.js", "counts.csv", "report.json", "report.html"):
        pa, pb = os.path.join(a, name), os.path.join(b, name)
        if not os.path.exists(pa) and not os.path.exists(pb):
            continue
        da = open(pa, "rb").read() if os.path.exists(pa) else None
        db = open(pb, "rb").read() if os.path.exists(pb) else None
        if da == db:
            continue
        if da is None or db is None:
            differences.append("%s written by %s only" % (name, "main" if da is None else "base"))
            continue
        lines = difflib.unified_diff(da.decode("utf-8", "replace").splitlines()[:100000],
                                     db.decode("utf-8", "replace").splitlines()[:100000], "base/" + name,
                                     "main/" + name, n=0, lineterm="")
        differences.append("\n".join(list(lines)[:12]))
    return differences


os.makedirs(os.path.join(work, "config"), exist_ok=True)
os.makedirs(os.path.join(work, "home"), exist_ok=True)
cases = [(name, location, home, SMALL) for name, location, home in stores]
for store in big:
    location = store if re.match(r"^[a-z+-]+:", store) else "maildir:" + os.path.realpath(store)
    cases.append((store, location, None, BIG))
failed = 0
checked = 0
for index, (name, location, home, option_sets) in enumerate(cases):
    runs = [(options + ["--no-cache"], None) for options in option_sets]
    runs += [(["--whole"], "first"), (["--whole"], "second")]
    for number, (options, cached) in enumerate(runs):
        folders = {}
        for who, program in programs.items():
            cache = os.path.join(work, "cache-%s-%d" % (who, index))
            if cached is None:
                cache = os.path.join(work, "no-cache")
            elif cached == "first":
                shutil.rmtree(cache, ignore_errors=True)
            folders[who] = run(program, location, home, options, cache, "%d-%d-%s" % (index, number, who))
        differences = compare(folders["base"], folders["main"])
        what = "%s: %s%s" % (name, " ".join(options), " (%s cached run)" % cached if cached else "")
        checked += 1
        if differences:
            failed += 1
            print("DIFFERS %s\n%s" % (what, "\n".join(differences)))
        else:
            status = open(os.path.join(folders["main"], "exit")).read().strip()
            print("same    %s (exit %s)" % (what, status))
        sys.stdout.flush()
print("%d of %d runs differ" % (failed, checked) if failed else "every one of %d runs the same" % checked)
sys.exit(1 if failed else 0)
PY
