// SPDX-License-Identifier: GPL-3.0-or-later
// mutt's and neomutt's configuration: the forms of `set` as mutt reads them, which values are not plain
// and left alone, which configuration file counts, and the store its spoolfile and record lead to
// (each folder in its own format), in its place in the discovery order.
#include "MailstoreTestSupport.h"

#include "mailstore/StoreDiscovery.h"
#include "mailstore/clients/ClientAddresses.h"
#include "mailstore/clients/MuttConfig.h"
#include "mailstore/clients/MuttStore.h"
#include "mailstore/local/FolderPair.h"
#include "mailstore/local/MhFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sys/stat.h>

namespace mailstore {

// How a failed comparison shows a value.
void PrintTo(const MuttValue& value, std::ostream* out) {
    // GoogleTest finds this printer by argument-dependent lookup, so it has to stay in the
    // namespace of MuttValue. Each state returns from its own branch, and there is no default: a
    // state added to the enum later would print nothing until it gets a case here.
    switch (value.state) {
    case MuttValue::State::Default:
        *out << "(default)";
        return;
    case MuttValue::State::NotPlain:
        *out << "(not plain)";
        return;
    // The quotes keep a variable set to nothing visible: Set("") prints as "", which can be told
    // from the unquoted (default) and (not plain).
    case MuttValue::State::Set:
        *out << '"' << value.value << '"';
        return;
    }
}

} // namespace mailstore

using namespace mailstore;
using namespace mailtest;
using testsupport::MboxEntry;

namespace {

MuttValue Set(std::string value) {
    return MuttValue{MuttValue::State::Set, std::move(value)};
}
// Expected where no line sets the variable or where a reset put it back. It is not the same as
// Set(""), which `unset record` and `set record=""` lead to.
const MuttValue kDefault{};
// Expected where a line does set the variable, but to something that can't be known without
// running a command, asking a session or knowing more of the environment. No part of the text is
// kept in the expected value.
const MuttValue kNotPlain{MuttValue::State::NotPlain, {}};

// Each case parses one text on its own and compares five variables. The values are compared after
// expansion, so an expected path shows both how the text was split and what `~`, `+` or a variable
// stood for at that point.
TEST(MuttConfigTest, FormsOfSet) {
    struct Case {
        const char* text;
        // The last two have initializers, so a case that lists three values still demands that
        // mbox and mboxType stay at their default. The order of the values is that of these
        // fields, not that of the assignments in the text.
        MuttValue folder, spoolfile, record, mbox = {}, mboxType = {};
    };
    // Expansion happens at the assignment and is not redone. With `set record=+sent` before `set
    // folder=/srv/m`, record stays /home/ann/Mail/sent; in the other order, folder=/srv/m/ gives
    // /srv/m/sent, with one slash at the joint. The same holds for `$folder` and `$record`, which
    // give the value of the moment. A value that is not plain spreads to what is built from it, as
    // from my_x to folder.
    const Case cases[] = {
        {"set folder=~/Mail\n", Set("/home/ann/Mail"), kDefault, kDefault},
        {"set folder = \"~/Mail\"   # mine\n", Set("/home/ann/Mail"), kDefault, kDefault},
        {"set folder=~/Mail#comment\n", Set("/home/ann/Mail"), kDefault, kDefault},
        {"set folder=\"$HOME/Mail\"\n", Set("/home/ann/Mail"), kDefault, kDefault},
        {"set folder=${HOME}/Mail\n", Set("/home/ann/Mail"), kDefault, kDefault},
        // Single quotes keep the dollar; a value that is then no absolute path is not used later.
        {"set folder='$HOME/Mail'\n", Set("$HOME/Mail"), kDefault, kDefault},
        {"set folder=~/my\\ mail\n", Set("/home/ann/my mail"), kDefault, kDefault},
        {"set folder=$NOT_SET/Mail\n", kNotPlain, kDefault, kDefault},
        {"set my_base=/srv/mail\nset folder=$my_base/ann record=+sent\n", Set("/srv/mail/ann"), kDefault,
         Set("/srv/mail/ann/sent")},
        // Several in one set, ';' between commands, '=' and '+' both the folder.
        {"set folder=~/Mail record=+sent; set spoolfile==inbox\n", Set("/home/ann/Mail"), Set("/home/ann/Mail/inbox"),
         Set("/home/ann/Mail/sent")},
        {"set folder=/srv/m/\nset record=+sent\n", Set("/srv/m/"), kDefault, Set("/srv/m/sent")},
        // A shorthand is expanded when it is set: before `folder` is set it means mutt's ~/Mail.
        {"set record=+sent\nset folder=/srv/m\n", Set("/srv/m"), kDefault, Set("/home/ann/Mail/sent")},
        {"set folder=~/Mail \\\n    spoolfile=+INBOX\n", Set("/home/ann/Mail"), Set("/home/ann/Mail/INBOX"), kDefault},
        {"set folder=~/Mail\r\nset record=+Sent\r\n", Set("/home/ann/Mail"), kDefault, Set("/home/ann/Mail/Sent")},
        {"set spool_file=+inbox\n", kDefault, Set("/home/ann/Mail/inbox"), kDefault},
        // `!` is the spool, `>` the mbox (~/mbox), `<` the record. Before spoolfile is set mutt has no
        // spool yet and neomutt has MAIL: a file either may read does not say.
        {"set spoolfile=/var/in\nset record=!.copy mbox=>\n", kDefault, Set("/var/in"), Set("/var/in.copy"),
         Set("/home/ann/mbox")},
        {"set record=!.copy\n", kDefault, kDefault, kNotPlain},
        {"set mbox=+received\nset record=>\n", kDefault, kDefault, Set("/home/ann/Mail/received"),
         Set("/home/ann/Mail/received")},
        {"set record=<\n", kDefault, kDefault, Set("/home/ann/sent")},
        {"set folder=imaps://mail.example.org/\nset record=+Sent\n", Set("imaps://mail.example.org/"), kDefault,
         Set("imaps://mail.example.org/Sent")},
        {"set record=~/sent\nunset record\n", kDefault, kDefault, Set("")},
        {"set record=\"\"\n", kDefault, kDefault, Set("")},
        {"set folder=/srv/m\nreset folder\nset record=+x\n", kDefault, kDefault, Set("/home/ann/Mail/x")},
        {"set folder=/srv/m record=/srv/r\nset &folder\nreset all\n", kDefault, kDefault, kDefault},
        {"set ?folder\nset folder\n", kDefault, kDefault, kDefault},
        {"set mbox_type=maildir\n", kDefault, kDefault, kDefault, kDefault, Set("Maildir")},
        {"set mbox_type=\"MH\"\n", kDefault, kDefault, kDefault, kDefault, Set("MH")},
        {"set mbox_type=Kendra\n", kDefault, kDefault, kDefault, kDefault, kNotPlain},
        // Not plain: a command, another user's home, the session's folders, an alias, neomutt's +=,
        // an open quote; a later plain set counts again.
        {"set record=`echo /tmp/x`\n", kDefault, kDefault, kNotPlain},
        {"set record=\"`date +%Y`\"\n", kDefault, kDefault, kNotPlain},
        {"set record=~bob/sent spoolfile=!!\n", kDefault, kNotPlain, kNotPlain},
        {"set record=- spoolfile=^ mbox=@ann\n", kDefault, kNotPlain, kNotPlain, kNotPlain},
        {"set folder+=/sub\n", kNotPlain, kDefault, kDefault},
        {"set folder=\"~/Mail\n", kNotPlain, kDefault, kDefault},
        {"set record=`x`\nset record=/srv/r\n", kDefault, kDefault, Set("/srv/r")},
        {"set my_x=`cmd`\nset folder=$my_x\n", kNotPlain, kDefault, kDefault},
        // mutt's own variables by name: their value when the line is read, else mutt's default.
        {"set record=$folder/sent\nset folder=/srv/m spoolfile=\"${folder}/in\" mbox=$record\n", Set("/srv/m"),
         Set("/srv/m/in"), Set("/home/ann/Mail/sent"), Set("/home/ann/Mail/sent")},
        {"set record=$spoolfile.copy mbox=$mbox.old\n", kDefault, kDefault, kNotPlain, Set("/home/ann/mbox.old")},
        {"set record=`x`\nset mbox=$record\n", kDefault, kDefault, kNotPlain, kNotPlain},
        // Other commands are passed over, with what they quote.
        {"source ~/.mutt/folders\nfolder-hook . 'set record=+x'\nmacro index G \"<change-folder>=x; set "
         "folder=/y<enter>\"\nsend-hook . \"set record=/z\"\n",
         kDefault, kDefault, kDefault},
        {"account-hook imap 'set folder=/a' ; set folder=/b\n", Set("/b"), kDefault, kDefault},
        {"SET folder=/x\nset Folder=/y\n", kDefault, kDefault, kDefault},
        {"", kDefault, kDefault, kDefault},
    };
    // One context serves the whole table. It has no readFile, so the `source` line in the table is
    // passed over, and the reader is left at its default.
    MuttContext context;
    context.home = "/home/ann";
    // Stands in for the process environment, so the results do not depend on the account that runs
    // the test. Only HOME and MAIL have a value.
    context.variable = [](std::string_view name) -> std::optional<std::string> {
        if (name == "HOME") {
            return std::string("/home/ann");
        }
        // MAIL has a value so that the cases `record=!.copy` and `record=$spoolfile.copy` mean
        // something: the path is there to be taken, and still the record has to come out as not
        // plain while spoolfile is unset.
        if (name == "MAIL") {
            return std::string("/var/mail/ann");
        }
        // An unknown name gives no value rather than an empty one. That is why `$NOT_SET/Mail` is
        // expected to be not plain and not /Mail.
        return std::nullopt;
    };
    for (const Case& c : cases) {
        // The cases have no titles, so the text itself is what names the case in a failure.
        SCOPED_TRACE(c.text);
        const MuttConfig config = ParseMuttConfig(c.text, context);
        EXPECT_EQ(config.folder, c.folder);
        EXPECT_EQ(config.spoolfile, c.spoolfile);
        EXPECT_EQ(config.record, c.record);
        EXPECT_EQ(config.mbox, c.mbox);
        EXPECT_EQ(config.mboxType, c.mboxType);
    }
}

// What a count of every folder takes from the file besides the folders: the addresses the user sends
// from (`from` as written, `my_hdr From:`, the alternates as regular expressions), and the folders of
// postponed and deleted mail, which it leaves out.
TEST(MuttConfigTest, AddressesAndTheFoldersLeftOut) {
    struct Case {
        const char* text;
        MuttValue from = {};
        std::string headerFrom = {};
        std::vector<std::string> alternates = {};
        MuttValue postponed = {}, trash = {};
    };
    const Case cases[] = {
        // `from` is an address, never expanded as a path; realname and use_from change nothing here.
        {"set from=\"Ann Lee <ann@example.org>\" realname=Ann use_from=yes\n", Set("Ann Lee <ann@example.org>")},
        {"set from=+ann@example.org\n", Set("+ann@example.org")},
        {"set from=`whoami`@example.org\n", kNotPlain},
        {"set from=ann@example.org\nunset from\n", Set("")},
        {"my_hdr From: Ann <ann@work.example>\n", {}, "Ann <ann@work.example>"},
        {"my_hdr \"From: Ann <ann@work.example>\"\nmy_hdr X-Face: x\n", {}, "Ann <ann@work.example>"},
        {"my_hdr From: a@x.example\nunmy_hdr From\n", {}, ""},
        {"my_hdr From: a@x.example\nunmy_hdr *\n", {}, ""},
        {"my_hdr Reply-To: a@x.example\n", {}, ""},
        {"alternates -group work '^ann@work\\.example$' ann@home.example\nalternates ann@home.example\n",
         {},
         "",
         {"^ann@work\\.example$", "ann@home.example"}},
        {"alternates a@x b@x c@x\nunalternates b@x\n", {}, "", {"a@x", "c@x"}},
        {"alternates a@x b@x\nunalternates *\nalternates c@x\n", {}, "", {"c@x"}},
        {"alternates `cmd` \"^d@x$\"\n", {}, "", {"^d@x$"}},
        // reset all puts the variables back, not the commands' lists.
        {"set from=a@x postponed=~/p\nalternates b@x\nreset all\n", {}, "", {"b@x"}},
        {"set folder=~/Mail postponed=+Drafts trash==Trash\n",
         {},
         "",
         {},
         Set("/home/ann/Mail/Drafts"),
         Set("/home/ann/Mail/Trash")},
        {"set postponed=+Drafts\nset folder=~/Mail\nset trash=$postponed.old\n",
         {},
         "",
         {},
         Set("/home/ann/Mail/Drafts"),
         Set("/home/ann/Mail/Drafts.old")},
        {"set trash=`cmd`\n", {}, "", {}, kDefault, kNotPlain},
    };
    MuttContext context;
    context.home = "/home/ann";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const MuttConfig config = ParseMuttConfig(c.text, context);
        EXPECT_EQ(config.from, c.from);
        EXPECT_EQ(config.headerFrom, c.headerFrom);
        EXPECT_EQ(config.alternates, c.alternates);
        EXPECT_EQ(config.postponed, c.postponed);
        EXPECT_EQ(config.trash, c.trash);
    }
}

// An alternate is the user's address only when the expression matches that one address alone.
TEST(MuttConfigTest, AnAlternateIsAnAddressWhenWrittenAsOne) {
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"^ann@example\\.org$", "ann@example.org"},
        {"ann@example.org", "ann@example.org"},
        {"^ann\\.lee@mail\\-1\\.example\\.org$", "ann.lee@mail-1.example.org"},
        {"^ann\\+lists@example\\.org$", "ann+lists@example.org"},
        // More than one address, or a part only: not one of them is taken.
        {"ann+lists@example.org", std::nullopt}, // an unescaped + repeats the n
        {"@example\\.org$", std::nullopt},
        {"^(ann|bob)@example\\.org$", std::nullopt},
        {"^ann.*@example\\.org$", std::nullopt},
        {"^ann@[a-z]+\\.org$", std::nullopt},
        {"^ann\\w@example\\.org$", std::nullopt},
        {"^ann@example\\.org$|^bob@example\\.org$", std::nullopt},
        {"ann", std::nullopt},
        {"a@b@c", std::nullopt},
        {"", std::nullopt},
        {"\\", std::nullopt},
    };
    for (const auto& [pattern, address] : cases) {
        EXPECT_EQ(AddressOfPattern(pattern), address) << pattern;
    }
    EXPECT_EQ(AddressesOfValue("Ann Lee <ann@example.org>"), std::vector<std::string>{"ann@example.org"});
    EXPECT_EQ(AddressesOfValue("\"Lee, Ann\" <ann@example.org>, bob@example.org"),
              (std::vector<std::string>{"ann@example.org", "bob@example.org"}));
    EXPECT_TRUE(AddressesOfValue("Ann").empty());
    EXPECT_TRUE(AddressesOfValue("").empty());
}

// `source`: the files it names are read where it stands, by the name mutt gives them; a command's output,
// a file that is not there and a repeat are passed over.
// The mailboxes the user lists: several to a line, quoted, by the shorthands expanded where the line
// stands, neomutt's options and the names of `named-mailboxes` passed over, `unmailboxes` followed.
TEST(MuttConfigTest, Mailboxes) {
    const std::pair<const char*, std::vector<std::string>> cases[] = {
        {"mailboxes =INBOX =lists ~/old/box \"/var/mail/my box\"\n",
         {"/home/ann/Mail/INBOX", "/home/ann/Mail/lists", "/home/ann/old/box", "/var/mail/my box"}},
        {"mailboxes +a\nset folder=~/Post\nmailboxes +b '=c d'\n",
         {"/home/ann/Mail/a", "/home/ann/Post/b", "/home/ann/Post/c d"}},
        {"mailboxes -label Work -notify -poll ~/work -nolabel -nonotify -nopoll ~/home -label 'My lists' ~/l\n",
         {"/home/ann/work", "/home/ann/home", "/home/ann/l"}},
        {"named-mailboxes Work ~/work \"Old mail\" =old -poll Lists ~/l\n",
         {"/home/ann/work", "/home/ann/Mail/old", "/home/ann/l"}},
        {"mailboxes ~/a ~/b ~/c ~/a\nunmailboxes =../b ~/b\n", {"/home/ann/a", "/home/ann/c"}},
        {"mailboxes ~/a ~/b\nunmailboxes *\nmailboxes ~/c; mailboxes ~/d # ~/e\n", {"/home/ann/c", "/home/ann/d"}},
        // What cannot be read plainly is passed over, and nothing is run.
        {"mailboxes `find ~/Mail -type d -name cur` ~/a $UNKNOWN/b ~bob/c -x ^ @alias ~/d\n",
         {"/home/ann/a", "/home/ann/d"}},
        // URLs are kept here; the store leaves them out as no local folder.
        {"set folder=imaps://mail.example.org/\nmailboxes =INBOX\n", {"imaps://mail.example.org/INBOX"}},
        {"mailboxes ~/a\nreset all\nset mailboxes=~/b\n", {"/home/ann/a"}},
        {"mailboxes\nunmailboxes ~/none\n", {}},
    };
    MuttContext context;
    context.home = "/home/ann";
    for (const auto& [text, mailboxes] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(ParseMuttConfig(text, context).mailboxes, mailboxes);
    }
}

// `source`: the files it names are read where it stands, by the name mutt gives them; a command's output,
// a file that is not there and a repeat are passed over.
TEST(MuttConfigTest, SourcedFiles) {
    struct Case {
        const char* what;
        // A vector and not a map, because the position counts: the first entry is the
        // configuration file itself, and the others are what a `source` may find.
        std::vector<std::pair<std::string, std::string>> files; // absolute path and text; the first is read
        MuttValue folder, record;
        // The files read through `source`, as absolute paths, in the order in which they were
        // begun. The first file is not among them, even where another file sources it.
        std::vector<std::string> sourced;
        MuttReader reader = MuttReader::Either;
    };
    // In the first case `a` sets my_top, `b` uses it for the record (/top/sent), and `+c` is
    // looked up in the folder set so far, /srv/m, before that file changes the folder to /srv/n.
    // In the last case `a` is begun before `b`, and its `record=+a` runs after `b` has returned,
    // so it wins over `+b`. Both expand under ~/Mail, since `/end` is set last.
    const Case cases[] = {
        {"by ~, relative to the file's folder (neomutt), by the folder shorthand",
         {{"/home/ann/.mutt/muttrc", "set folder=/srv/m\nsource ~/.mutt/a\nsource b; source +c\n"},
          {"/home/ann/.mutt/a", "set my_top=/top\n"},
          {"/home/ann/.mutt/b", "set record=$my_top/sent\n"},
          {"/srv/m/c", "set folder=/srv/n\n"}},
         Set("/srv/n"),
         Set("/top/sent"),
         {"/home/ann/.mutt/a", "/home/ann/.mutt/b", "/srv/m/c"},
         MuttReader::Neomutt},
        {"a relative name where mutt may read the file: relative to a folder not known",
         {{"/home/ann/.mutt/muttrc", "set folder=/srv/m\nsource ~/.mutt/a\nsource b; source +c\n"},
          {"/home/ann/.mutt/a", "set my_top=/top\n"},
          {"/home/ann/.mutt/b", "set record=$my_top/sent\n"},
          {"/srv/m/c", "set folder=/srv/n\n"}},
         Set("/srv/n"),
         kDefault,
         {"/home/ann/.mutt/a", "/srv/m/c"},
         MuttReader::Mutt},
        {"in order: a later line wins, and settings before it shape what it sets",
         {{"/home/ann/.muttrc", "set record=/a folder=/f\nsource ~/x\nset folder=/g\n"},
          {"/home/ann/x", "set record=+from-x folder=/h\n"}},
         Set("/g"),
         Set("/f/from-x"),
         {"/home/ann/x"}},
        {"several names in one source, quoted",
         {{"/home/ann/.muttrc", "source \"~/my files/one\" '~/two'\n"},
          {"/home/ann/my files/one", "set folder=/one\n"},
          {"/home/ann/two", "set record=+two\n"}},
         Set("/one"),
         Set("/one/two"),
         {"/home/ann/my files/one", "/home/ann/two"}},
        {"a command's output is never read; a missing file is passed over",
         {{"/home/ann/.muttrc", "source 'gpg -d ~/.mutt/pw.gpg |'\nsource ~/gone\nsource `ls`\nset record=/r\n"},
          {"gpg -d ~/.mutt/pw.gpg |", "set record=/cmd\n"}},
         kDefault,
         Set("/r"),
         {}},
        {"reset all after a source: the variables go back, the file stays read",
         {{"/home/ann/.muttrc", "source ~/a\nreset all\nset record=+r\n"}, {"/home/ann/a", "set folder=/a\n"}},
         kDefault,
         Set("/home/ann/Mail/r"),
         {"/home/ann/a"}},
        {"a file that sources itself, and two that source each other",
         {{"/home/ann/.muttrc", "source ~/.muttrc\nsource ~/a\nset folder=/end\n"},
          {"/home/ann/a", "source ~/b\nset record=+a\n"},
          {"/home/ann/b", "source ~/a\nset record=+b\nsource ~/.muttrc\n"}},
         Set("/end"),
         Set("/home/ann/Mail/a"),
         {"/home/ann/a", "/home/ann/b"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Keeps each path the parser asks for, found or not, so that the checks below also see
        // requests that led to nothing and left no trace in the config.
        std::vector<std::string> asked;
        MuttContext context;
        context.reader = c.reader;
        context.home = "/home/ann";
        // The parser gets the text without its origin, so the path is given here. It is what a
        // relative name in neomutt's reading starts from, and what lets `source ~/.muttrc` be
        // known as a repeat.
        context.file = c.files.front().first;
        // The lambda holds references to `asked` and to the current case. Both outlive the parse
        // call, which is the last use of the context.
        context.readFile = [&](const std::string& path) -> std::optional<std::string> {
            asked.push_back(path);
            const auto it =
                std::find_if(c.files.begin(), c.files.end(), [&](const auto& f) { return f.first == path; });
            // A name that is not in the list gives nullopt, which is how a missing file such as
            // ~/gone looks to the parser. An empty string would be a file that exists and has no
            // lines.
            return it == c.files.end() ? std::nullopt : std::optional(it->second);
        };
        // The first text is handed over directly and not through readFile, so `asked` holds just
        // what `source` lines led to.
        const MuttConfig config = ParseMuttConfig(c.files.front().second, context);
        EXPECT_EQ(config.folder, c.folder);
        EXPECT_EQ(config.record, c.record);
        EXPECT_EQ(config.sourced, c.sourced);
        // A relative name or a command must be dropped before the file reader is called. The case
        // with `gpg` lists a file under the command's own text: if the parser asked for it, it
        // would be found and the record would become /cmd instead of /r.
        for (const std::string& path : asked) {
            EXPECT_EQ(path.front(), '/') << path;
            EXPECT_EQ(path.find('|'), std::string::npos) << path;
        }
    }
    // Without a file reader (and so in a text of unknown origin) `source` is passed over.
    MuttContext bare;
    // Only home is set: no file, no variable lookup and no readFile. The line after the `source`
    // must still count, so the command is skipped without ending the parse.
    bare.home = "/home/ann";
    EXPECT_EQ(ParseMuttConfig("source /x\nset record=/r\n", bare).record, Set("/r"));
}

// Builds the text of an mbox file with one message for each sender, in the given order. The dates
// are all the same, so the number of messages is what tells such files apart; an empty list gives
// an empty text.
std::string MboxOf(std::initializer_list<std::string_view> senders) {
    std::string text;
    for (std::string_view sender : senders) {
        text += MboxEntry(sender, "Tue Nov 14 22:13:20 2023", Mail(sender, "x@y", "Tue, 14 Nov 2023 22:13:20 +0000"));
    }
    return text;
}

// Which configuration file counts, and which store it leads to; other rules of the order around it.
TEST(MuttDiscoveryTest, TheConfiguredSpoolAndRecordInTheirOwnFormats) {
    struct Case {
        const char* what;
        std::map<std::string, std::string> files; // relative to home: configuration files and mbox files
        std::vector<std::string> maildirs;        // maildir folders, relative to home
        std::vector<std::string> mhFolders;       // MH folders with one message, relative to home
        std::string origin;                       // the file read, relative to home; "" another rule
        std::string inbox, sent;                  // relative to home ("/..." absolute); "" none
    };
    const Case cases[] = {
        {"a Maildir tree",
         {{".muttrc", "set folder=~/Mail mbox_type=Maildir\nset spoolfile=+INBOX record=+Sent\n"}},
         {"Mail/INBOX", "Mail/Sent"},
         {},
         ".muttrc",
         "Mail/INBOX",
         "Mail/Sent"},
        {"the mbox spool from MAIL and an MH record",
         {{".mutt/muttrc", "set folder=~/Mail record=+outbox mbox_type=MH\n"}, {"spool", "<mbox>"}},
         {},
         {"Mail/outbox"},
         ".mutt/muttrc",
         "spool",
         "Mail/outbox"},
        {"mbox files, the record with mutt's default name",
         {{".config/mutt/muttrc", "set spoolfile=~/mail/inbox\n"}, {"mail/inbox", "<mbox>"}, {"sent", "<mbox>"}},
         {},
         {},
         ".config/mutt/muttrc",
         "mail/inbox",
         "sent"},
        {"neomutt's own file before mutt's",
         {{".neomuttrc", "set spool_file=~/n/inbox record=~/n/sent\n"},
          {".muttrc", "set spoolfile=~/m/inbox record=~/m/sent\n"},
          {"n/inbox", "<mbox>"},
          {"n/sent", "<mbox>"},
          {"m/inbox", "<mbox>"},
          {"m/sent", "<mbox>"}},
         {},
         {},
         ".neomuttrc",
         "n/inbox",
         "n/sent"},
        {"neomutt's file leads nowhere: mutt's is read",
         {{".config/neomutt/neomuttrc", "set folder=~/gone record=+sent\n"},
          {".muttrc", "set record=~/m/sent\n"},
          {"m/sent", "<mbox>"}},
         {},
         {},
         ".muttrc",
         "",
         "m/sent"},
        {"a mutt file only neomutt reads",
         {{".muttrc", "set record=~/a/sent\n"}, {".mutt/muttrc", "set record=~/b/sent\n"}, {"b/sent", "<mbox>"}},
         {},
         {},
         ".mutt/muttrc",
         "",
         "b/sent"},
        {"a file neither reads (mutt reads ~/.muttrc, neomutt $XDG_CONFIG_HOME/mutt/muttrc)",
         {{".muttrc", "set record=~/a/sent\n"},
          {".mutt/muttrc", "set record=~/b/sent\n"},
          {".config/mutt/muttrc", "set record=~/c/sent\n"},
          {"b/sent", "<mbox>"}},
         {},
         {},
         "",
         "",
         ""},
        {"a record on the IMAP server: the Inbox alone",
         {{".muttrc", "set folder=imaps://mail.example.org/ record=+Sent spoolfile=~/Maildir-in\n"}},
         {"Maildir-in"},
         {},
         ".muttrc",
         "Maildir-in",
         ""},
        {"a record from a command is not run",
         {{".muttrc", "set record=`touch $HOME/ran; echo $HOME/sent`\n"}, {"sent", "<mbox>"}, {"spool", "<mbox>"}},
         {},
         {},
         ".muttrc",
         "spool",
         ""},
        {"a file naming no folder leaves the store to the rules after it",
         {{".muttrc", "set editor=vim\nsource ~/.mutt/colors\n"}, {"Mail/inbox", "<mbox>"}, {"Mail/sent", "<mbox>"}},
         {},
         {},
         "",
         "",
         ""},
        {"before nmh's profile",
         {{".muttrc", "set folder=~/Mail record=+sent spoolfile=+inbox\n"}, {".mh_profile", "Path: Mail\n"}},
         {},
         {"Mail/inbox", "Mail/sent"},
         ".muttrc",
         "Mail/inbox",
         "Mail/sent"},
        // The folder as a store of its own, for what mutt's defaults or a record kept elsewhere leave out.
        {"the folder alone: a Maildir tree as mbsync keeps it",
         {{".muttrc", "set folder=~/.mail/office mbox_type=Maildir\n"}},
         {".mail/office/INBOX", ".mail/office/Sent"},
         {},
         ".muttrc",
         ".mail/office/INBOX",
         ".mail/office/Sent"},
        {"the folder's mbox files, the record on the IMAP server",
         {{".muttrc", "set folder=~/post record=imaps://mail.example.org/Sent\n"},
          {"post/inbox", "<mbox>"},
          {"post/sent", "<mbox>"}},
         {},
         {},
         ".muttrc",
         "post/inbox",
         "post/sent"},
        {"the folder's MH folders, the record unset",
         {{".muttrc", "set folder=~/mh\nunset record\n"}},
         {},
         {"mh/inbox", "mh/sent"},
         ".muttrc",
         "mh/inbox",
         "mh/sent"},
        {"the spool stands, the folder gives the Sent folder",
         {{".muttrc", "set folder=~/.mail\n"}, {"spool", "<mbox>"}},
         {".mail/INBOX", ".mail/Sent"},
         {},
         ".muttrc",
         "spool",
         ".mail/Sent"},
        {"a record not read is no reason to guess",
         {{".neomuttrc", "set folder=~/.mail record=`x`\n"}},
         {".mail/INBOX", ".mail/Sent"},
         {},
         ".neomuttrc",
         ".mail/INBOX",
         ""},
        {"an empty folder the record will be written to",
         {{".muttrc", "set folder=~/Mail record=+sent spoolfile=+inbox mbox_type=MH\n"}},
         {"Mail/inbox"},
         {},
         ".muttrc",
         "Mail/inbox",
         "Mail/sent"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir home;
        const fs::path& h = home.path();
        for (const auto& [name, text] : c.files) {
            WriteFile(h / name, text == "<mbox>" ? MboxOf({name, "second@x"}) : text);
        }
        for (const std::string& dir : c.maildirs) {
            MakeMaildirFolder(h / dir);
            WriteFile(h / dir / "cur/1.1.host:2,S", Mail(dir, "x@y", "Tue, 14 Nov 2023 22:13:20 +0000"));
        }
        for (const std::string& dir : c.mhFolders) {
            WriteFile(h / dir / "1", Mail(dir, "x@y", "Tue, 14 Nov 2023 22:13:20 +0000"));
        }
        if (std::string(c.what).starts_with("an empty folder")) {
            fs::create_directories(h / "Mail/sent");
        }
        const Environment environment = FakeEnvironment({{"HOME", h.string()}, {"MAIL", (h / "spool").string()}});
        const std::optional<FoundStore> found = FindDefaultStore(environment);
        EXPECT_FALSE(fs::exists(h / "ran"));
        if (c.origin.empty()) {
            EXPECT_TRUE(!found || found->kind != FoundStore::Kind::FolderPair) << DescribeFoundStore(*found);
            continue;
        }
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->kind, FoundStore::Kind::FolderPair);
        EXPECT_EQ(found->origin, (h / c.origin).string());
        const auto path = [&](const std::string& name) { return name.empty() ? fs::path() : h / name; };
        EXPECT_EQ(found->inbox, path(c.inbox));
        EXPECT_EQ(found->sent, path(c.sent));

        // Each folder is read in its own format, one message per folder file or two per mbox file.
        const std::unique_ptr<Store> store = OpenFoundStore(*found);
        ASSERT_NE(store, nullptr);
        EXPECT_EQ(store->Info().inbox, path(c.inbox));
        EXPECT_EQ(store->Info().sent, path(c.sent));
        const auto expectedRows = [&](const std::string& name) -> std::size_t {
            if (name.empty() || (std::string(c.what).starts_with("an empty folder") && name == "Mail/sent")) {
                return 0;
            }
            return c.files.count(name) != 0 ? 2 : 1;
        };
        for (const auto& [folder, name] : {std::pair{store->OpenInbox(), c.inbox}, {store->OpenSentItems(), c.sent}}) {
            SCOPED_TRACE(name);
            ASSERT_EQ(folder != nullptr, !name.empty());
            if (folder) {
                EXPECT_EQ(WalkFolder(*folder).size(), expectedRows(name));
            }
        }
    }
}

// Follows one home through three states: no configuration file, one that both programs would read,
// and one for each program. The files are added step by step, so the order of the blocks matters.
TEST(MuttDiscoveryTest, SaysWhichFileWasReadAndWhatItNames) {
    TempDir home;
    const fs::path& h = home.path();
    // XDG_CONFIG_HOME points away from ~/.config, so the expected list shows that the variable is
    // followed. MAIL is left out, which is why the default spoolfile is reported as none.
    const Environment environment = FakeEnvironment({{"HOME", h.string()}, {"XDG_CONFIG_HOME", (h / "cfg").string()}});
    // Runs the search anew at each call, so the same lambda sees the files written in between.
    const auto muttLines = [&] {
        std::vector<std::string> lines;
        for (const std::string& line : DescribeDefaultSearch(environment)) {
            // The text also occurs inside "neomutt's configuration", so this one search keeps the
            // lines for either program as well as the joint one, and drops those of the other
            // discovery rules.
            if (line.find("mutt's configuration") != std::string::npos) {
                lines.push_back(line);
            }
        }
        return lines;
    };
    const std::string H = h.string();
    // With no file there, the one line lists the places in the order they are tried: the four
    // under XDG_CONFIG_HOME, then .neomutt, .mutt and the files directly in the home.
    EXPECT_EQ(muttLines(), (std::vector<std::string>{
                               "neomutt's and mutt's configuration: none of " + H + "/cfg/neomutt/neomuttrc, " + H +
                               "/cfg/neomutt/muttrc, " + H + "/cfg/mutt/neomuttrc, " + H + "/cfg/mutt/muttrc, " + H +
                               "/.neomutt/neomuttrc, " + H + "/.neomutt/muttrc, " + H + "/.mutt/neomuttrc, " + H +
                               "/.mutt/muttrc, " + H + "/.neomuttrc, " + H + "/.muttrc"}));

    // Both programs would read this file, so one line speaks for both. The record is expanded and
    // reported although nothing exists at its path yet.
    WriteFile(h / ".muttrc", "set folder=~/Mail record=+sent mbox_type=mbox\n");
    EXPECT_EQ(muttLines(), (std::vector<std::string>{"neomutt's and mutt's configuration " + H +
                                                     "/.muttrc: spoolfile (mutt's default): none, record " + H +
                                                     "/Mail/sent (not there), mbox_type mbox"}));
    // Now the record exists and neomutt has a file of its own, so the joint line splits in two.
    // The neomutt line gives a separate reason for each value it can't use, and leaves out
    // mbox_type, which that file does not set.
    WriteFile(h / "Mail/sent", MboxOf({"me@x"}));
    WriteFile(h / "cfg/neomutt/neomuttrc", "set spool_file=`fetch` record=imaps://x/Sent\n");
    EXPECT_EQ(muttLines(), (std::vector<std::string>{
                               "neomutt's configuration " + H +
                                   "/cfg/neomutt/neomuttrc: spoolfile not read (not a plain path), record "
                                   "imaps://x/Sent (not a local folder)",
                               "mutt's configuration " + H + "/.muttrc: spoolfile (mutt's default): none, record " + H +
                                   "/Mail/sent (mbox), mbox_type mbox",
                           }));
    // Neomutt's file comes first but names no local folder, so the store has to come from .muttrc.
    // The Sent folder alone is enough for a store.
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(DescribeFoundStore(*found), "folders in " + H + "/Mail (no Inbox, Sent " + H + "/Mail/sent)");
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(DescribeStore(store->Info()),
              "mail folders " + H + "/Mail (" + H + "/.muttrc): Sent folder " + H + "/Mail/sent, no Inbox found");
    // A missing Inbox is a null folder and not an empty one, in line with "no Inbox found" in the
    // description.
    EXPECT_EQ(store->OpenInbox(), nullptr);
}

// The folders named in a file that the configuration sources; a FIFO it sources is not read (it would
// block the discovery) and a command's output never is.
TEST(MuttDiscoveryTest, FoldersInSourcedFiles) {
    TempDir home;
    const fs::path& h = home.path();
    const std::string H = h.string();
    // The main file sets nothing itself: the folders have to come from the second `source`, after
    // the parser has got past the FIFO and before it meets the command.
    WriteFile(h / ".muttrc", "source ~/.mutt/fifo\nsource ~/.mutt/account\nsource 'touch ~/ran |'\n");
    fs::create_directories(h / ".mutt");
    // mkfifo does not create parent folders, hence the line above. Nothing ever opens this FIFO
    // for writing, so a plain blocking open for reading would make the test hang rather than fail.
    ASSERT_EQ(::mkfifo((h / ".mutt/fifo").c_str(), 0600), 0);
    WriteFile(h / ".mutt/account", "set folder=~/Mail spoolfile=+inbox\nset record=+sent\n");
    WriteFile(h / "Mail/inbox", MboxOf({"a@x", "b@x"}));
    WriteFile(h / "Mail/sent", MboxOf({"me@x"}));
    const Environment environment = FakeEnvironment({{"HOME", H}});

    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    // The origin is the configuration file where the reading began, not the sourced file in which
    // the folders are named.
    EXPECT_EQ(found->origin, H + "/.muttrc");
    EXPECT_EQ(found->inbox, h / "Mail/inbox");
    EXPECT_EQ(found->sent, h / "Mail/sent");
    EXPECT_FALSE(fs::exists(h / "ran"));
    std::vector<std::string> lines;
    for (const std::string& line : DescribeDefaultSearch(environment)) {
        if (line.find("mutt's configuration") != std::string::npos) {
            lines.push_back(line);
        }
    }
    // After "with" come the sourced files that were really read. The FIFO and the command are
    // absent from the line, so it also shows that they were passed over.
    EXPECT_EQ(lines, std::vector<std::string>{"neomutt's and mutt's configuration " + H + "/.muttrc with " + H +
                                              "/.mutt/account: spoolfile " + H + "/Mail/inbox (mbox), record " + H +
                                              "/Mail/sent (mbox)"});

    // A record in a format not read here (mutt's MMDF) is named as such; the Inbox is still read.
    WriteFile(h / ".mutt/account", "set folder=~/Mail spoolfile=+inbox\nset record=+mmdf mbox_type=MMDF\n");
    // The line of four \x01 bytes is MMDF's separator. The newline after the last one also ends
    // the hex escape, which would otherwise take in a following letter from A to F as a digit.
    WriteFile(h / "Mail/mmdf", "\x01\x01\x01\x01\nFrom: me@x\n\nbody\n\x01\x01\x01\x01\n");
    const std::optional<FoundStore> inboxOnly = FindDefaultStore(environment);
    ASSERT_TRUE(inboxOnly.has_value());
    EXPECT_EQ(inboxOnly->inbox, h / "Mail/inbox");
    // Mail/sent is still there from the first half and lies in the configured folder. It must not
    // step in for the record: a record that is named but can't be read leaves the store without a
    // Sent folder.
    EXPECT_EQ(inboxOnly->sent, fs::path());
    const std::vector<std::string> search = DescribeDefaultSearch(environment);
    // Looks for a part of the line, since the same line also reports the sourced file and the
    // spoolfile, which were checked in full above.
    EXPECT_NE(std::find_if(search.begin(), search.end(),
                           [&](const std::string& line) {
                               return line.find("record " + H +
                                                "/Mail/mmdf (not a Maildir, MH folder or mbox file), "
                                                "mbox_type MMDF") != std::string::npos;
                           }),
              search.end());
}

// Where the folder's own tree gave a folder, the line of "where it looked" says so.
TEST(MuttDiscoveryTest, SaysWhenTheFolderGaveTheFolders) {
    TempDir home;
    const fs::path& h = home.path();
    const std::string H = h.string();
    // Neither spoolfile nor record is set, and MAIL is not given. Both defaults lead to nothing,
    // so the two folders can only come from the tree under ~/.mail.
    WriteFile(h / ".muttrc", "set folder=~/.mail\n");
    MakeMaildirFolder(h / ".mail/INBOX");
    MakeMaildirFolder(h / ".mail/Sent");
    std::vector<std::string> lines;
    for (const std::string& line : DescribeDefaultSearch(FakeEnvironment({{"HOME", H}}))) {
        if (line.find("mutt's configuration") != std::string::npos) {
            lines.push_back(line);
        }
    }
    // The line first reports what the variables gave and then, after the semicolon, what the
    // folder's tree added. Both halves are needed to see why a store was found although the record
    // is "not there".
    EXPECT_EQ(lines,
              std::vector<std::string>{"neomutt's and mutt's configuration " + H +
                                       "/.muttrc: spoolfile (mutt's default): none, record (mutt's default) " + H +
                                       "/sent (not there); the folder " + H + "/.mail holds a Maildir tree (Inbox " +
                                       H + "/.mail/INBOX, Sent " + H + "/.mail/Sent)"});
}

// With every folder, the mailboxes `mailboxes` lists outside $folder are read too, each alone (not
// what lies beneath it); one read already (inside $folder, the spool), one of a left-out name or
// beneath a left-out folder, an IMAP mailbox, one that is missing or in no format of mail are not.
TEST(MuttDiscoveryTest, TheListedMailboxesAreFoldersToo) {
    TempDir home;
    const fs::path& h = home.path();
    WriteFile(h / ".muttrc",
              "set folder=~/Mail spoolfile=~/spool record=+Sent postponed=~/later trash=~/bin\n"
              "mailboxes ! =Archive ~/lists/dev \"~/my work\" ~/dir -label Old ~/old/mh imaps://x.example/INBOX\n"
              "named-mailboxes Papers ~/papers Gone ~/gone Draft ~/elsewhere/Drafts Deep =Trash/2024\n"
              "mailboxes ~/later/x ~/bin ~/bin/y ~/link ~/Mail/.Spam.2024 ~/nothing `touch ~/ran; echo ~/papers`\n"
              "mailboxes ~/unlisted\nunmailboxes ~/unlisted\n");
    WriteFile(h / "spool", MboxOf({"a@x"}));
    MakeMaildirFolder(h / "Mail/Sent");
    WriteFile(h / "Mail/Archive", MboxOf({"a@x"}));
    WriteFile(h / "Mail/Trash/2024", MboxOf({"a@x"}));
    MakeMaildirFolder(h / "Mail/.Spam.2024");
    WriteFile(h / "lists/dev", MboxOf({"a@x"}));
    MakeMaildirFolder(h / "my work");
    MakeMaildirFolder(h / "my work/sub");      // beneath a listed mailbox: not a folder of its own
    WriteFile(h / "dir/box", MboxOf({"a@x"})); // a directory of mbox files listed: no folder
    WriteFile(h / "old/mh/1", Mail("a@x", "b@x", ""));
    WriteFile(h / "old/mh/.mh_sequences", "");
    WriteFile(h / "papers", MboxOf({"a@x"}));
    WriteFile(h / "elsewhere/Drafts", MboxOf({"a@x"}));
    WriteFile(h / "later/x", MboxOf({"a@x"}));
    MakeMaildirFolder(h / "bin");
    WriteFile(h / "bin/y", MboxOf({"a@x"}));
    fs::create_symlink(h / "papers", h / "link"); // a second name of a listed mailbox
    WriteFile(h / "nothing", "not mail\n");
    WriteFile(h / "unlisted", MboxOf({"a@x"}));
    const Environment environment = FakeEnvironment({{"HOME", h.string()}});
    const std::optional<FoundStore> found = FindDefaultStore(environment);
    ASSERT_TRUE(found.has_value());
    ASSERT_EQ(found->kind, FoundStore::Kind::FolderPair);
    const std::unique_ptr<Store> store = OpenFoundStore(*found);
    ASSERT_NE(store, nullptr);
    std::vector<FolderEntry> folders;
    ASSERT_TRUE(store->ListFolders(folders));
    std::vector<std::string> paths;
    for (const FolderEntry& entry : folders) {
        paths.push_back(fs::path(entry.path).lexically_relative(h).string());
    }
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"Mail/Archive", "Mail/Sent", "lists/dev", "my work", "old/mh", "papers",
                                               "spool"}));
    EXPECT_FALSE(fs::exists(h / "ran"));
    for (const FolderEntry& entry : folders) {
        SCOPED_TRACE(entry.name);
        const std::unique_ptr<Folder> folder = store->OpenListedFolder(entry);
        ASSERT_NE(folder, nullptr);
    }
}

// The format is judged by what lies on disk, with no configuration involved. The shapes are made
// first and then checked by name, so each name in the table must match one made here, except for
// `missing`.
TEST(FolderPairTest, FormatByShape) {
    TempDir dir;
    const fs::path& d = dir.path();
    MakeMaildirFolder(d / "maildir");
    // The number need not be 1: in MH a folder whose first messages were deleted starts higher.
    WriteFile(d / "mh/3", Mail("a@x", "b@x", ""));
    WriteFile(d / "mh-sequences-only/.mh_sequences", "");
    // An empty directory counts as MH, and a dotfile in it changes nothing. The discovery case of
    // an empty record folder relies on this too.
    fs::create_directories(d / "empty");
    WriteFile(d / "empty-with-dotfile/.keep", "");
    // The numbered file lies one level down, so `tree` itself holds just a subfolder and has no
    // format.
    WriteFile(d / "tree/sub/1", "x");
    WriteFile(d / "mbox", MboxOf({"a@x"}));
    // A file of no length is an mbox without messages, not an unknown file.
    WriteFile(d / "empty-mbox", "");
    WriteFile(d / "mmdf", "\x01\x01\x01\x01\nFrom: a@x\n\nbody\n\x01\x01\x01\x01\n");
    // nullopt covers both a shape that is not recognised and a path that does not exist; the
    // caller gets no hint which of the two it was.
    const std::pair<const char*, std::optional<FolderFormat>> cases[] = {
        {"maildir", FolderFormat::Maildir},
        {"mh", FolderFormat::Mh},
        {"mh-sequences-only", FolderFormat::Mh},
        {"empty", FolderFormat::Mh},
        {"empty-with-dotfile", FolderFormat::Mh},
        {"tree", std::nullopt},
        {"mbox", FolderFormat::Mbox},
        {"empty-mbox", FolderFormat::Mbox},
        {"mmdf", std::nullopt},
        {"missing", std::nullopt},
    };
    for (const auto& [name, format] : cases) {
        EXPECT_EQ(FindFolderFormat(d / name), format) << name;
    }
}

// The folders beneath a client's folder of mail, as a count of every folder reads them: each format at
// any depth, Maildir++ folders inside a maildir, a directory of yearly mbox files that is no MH folder,
// what is no folder passed over, the folders named as no mail and those of a left-out name left out
// with all beneath them, the Inbox, Sent folder and a second name of a folder listed never.
TEST(FolderPairTest, EveryFolderBeneathATree) {
    TempDir dir;
    const fs::path mail = dir.path() / "Mail";
    MakeMaildirFolder(mail / "INBOX");
    MakeMaildirFolder(mail / "INBOX/.Lists.dev");
    MakeMaildirFolder(mail / "INBOX/.Trash");
    MakeMaildirFolder(mail / "Sent");
    WriteFile(mail / "Archive/2023", MboxOf({"a@x"}));
    WriteFile(mail / "Archive/2024", MboxOf({"a@x"}));
    WriteFile(mail / "Projects/.mh_sequences", "");
    WriteFile(mail / "Projects/1", Mail("a@x", "b@x", ""));
    WriteFile(mail / "Projects/quillet/2", Mail("a@x", "b@x", ""));
    WriteFile(mail / "Aufschub/later", MboxOf({"a@x"})); // beneath the postponed folder
    WriteFile(mail / "Aufschub/x", MboxOf({"a@x"}));
    WriteFile(mail / "Papierkorb/old", MboxOf({"a@x"}));
    WriteFile(mail / "lists.lock", "");
    WriteFile(mail / "lists~", MboxOf({"a@x"}));
    WriteFile(mail / "notes.txt", "not mail\n");
    WriteFile(mail / ".hidden/box", MboxOf({"a@x"}));
    WriteFile(mail / "dovecot.index.log", "");
    // A second name, met first: the folder keeps its own.
    fs::create_directory_symlink(mail / "Projects", mail / "Again");
    fs::path deep = mail;
    for (int level = 1; level <= 10; ++level) {
        deep /= "d" + std::to_string(level);
        WriteFile(deep / "box", MboxOf({"a@x"}));
    }
    FolderPairListing listing;
    listing.listed = true;
    listing.trees = {mail, dir.path() / "gone"};
    listing.folders = {dir.path() / "mbox"};
    listing.leftOut = {mail / "Aufschub"};
    WriteFile(dir.path() / "mbox", MboxOf({"a@x"}));
    std::vector<FolderEntry> others;
    ASSERT_TRUE(ListPairFolders(listing, {mail / "INBOX", mail / "Sent"}, others));
    std::vector<std::string> names;
    for (const FolderEntry& entry : others) {
        names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {"Archive/2023", "Archive/2024",     "INBOX/Lists/dev",
                                         "Projects",     "Projects/quillet", "mbox"};
    // Eight levels beneath the tree (a folder in the seventh directory down), no more.
    std::string level;
    for (int i = 1; i <= 7; ++i) {
        level += (i == 1 ? "d" : "/d") + std::to_string(i);
        expected.push_back(level + "/box");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
}

} // namespace
