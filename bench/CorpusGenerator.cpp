// SPDX-License-Identifier: GPL-3.0-or-later
// Seeded mail corpus: identities with Zipf-like popularity, delivery times over the years, messages of
// realistic shape, written to a Maildir++ store and optionally to two mbox files by several threads.
#include "bench/CorpusGenerator.h"

#include "base/PosixIo.h"
#include "bench/CorpusText.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_set>
#include <vector>

namespace corpus {

namespace {

// Average sizes the estimates use (measured on generated corpora, rounded up).
constexpr uint64_t kAverageMessageBytes = 26000;
constexpr uint64_t kAverageSmallMessageBytes = 2600;
constexpr uint64_t kLargeHeaderExtraBytes = 2600; // what --large-headers adds to a message on average
constexpr uint64_t kBlockSlackBytes = 2048;       // half a 4 KiB block lost per file on average
constexpr size_t kChunk = 64;                     // messages a thread makes at a time

struct Name {
    const char* display; // UTF-8
    const char* ascii;   // for the address
};

constexpr Name kAsciiFirst[] = {
    {"James", "james"},   {"Mary", "mary"},       {"John", "john"},     {"Patricia", "patricia"}, {"Robert", "robert"},
    {"Jennifer", "jen"},  {"Michael", "michael"}, {"Linda", "linda"},   {"William", "will"},      {"Susan", "susan"},
    {"David", "david"},   {"Sarah", "sarah"},     {"Thomas", "tom"},    {"Karen", "karen"},       {"Daniel", "dan"},
    {"Lisa", "lisa"},     {"Matthew", "matt"},    {"Emily", "emily"},   {"Andrew", "andrew"},     {"Laura", "laura"},
    {"Peter", "peter"},   {"Anna", "anna"},       {"Paul", "paul"},     {"Julia", "julia"},       {"Mark", "mark"},
    {"Sophie", "sophie"}, {"Steven", "steve"},    {"Emma", "emma"},     {"Kevin", "kevin"},       {"Olivia", "olivia"},
    {"Brian", "brian"},   {"Hannah", "hannah"},   {"George", "george"}, {"Grace", "grace"},       {"Ryan", "ryan"},
    {"Chloe", "chloe"},   {"Jacob", "jacob"},     {"Megan", "megan"},   {"Lukas", "lukas"},       {"Nina", "nina"},
};
constexpr Name kAsciiLast[] = {
    {"Smith", "smith"},       {"Johnson", "johnson"},   {"Williams", "williams"}, {"Brown", "brown"},
    {"Jones", "jones"},       {"Miller", "miller"},     {"Davis", "davis"},       {"Wilson", "wilson"},
    {"Anderson", "anderson"}, {"Taylor", "taylor"},     {"Moore", "moore"},       {"Jackson", "jackson"},
    {"Martin", "martin"},     {"Lee", "lee"},           {"Walker", "walker"},     {"Hall", "hall"},
    {"Allen", "allen"},       {"Young", "young"},       {"King", "king"},         {"Wright", "wright"},
    {"Scott", "scott"},       {"Green", "green"},       {"Baker", "baker"},       {"Adams", "adams"},
    {"Nelson", "nelson"},     {"Carter", "carter"},     {"Mitchell", "mitchell"}, {"Roberts", "roberts"},
    {"Turner", "turner"},     {"Phillips", "phillips"}, {"Campbell", "campbell"}, {"Parker", "parker"},
    {"Evans", "evans"},       {"Edwards", "edwards"},   {"Collins", "collins"},   {"Stewart", "stewart"},
    {"Fischer", "fischer"},   {"Weber", "weber"},       {"Wagner", "wagner"},     {"Becker", "becker"},
};
constexpr Name kLatin1First[] = {
    {"José", "jose"},    {"François", "francois"}, {"Jürgen", "juergen"}, {"Søren", "soeren"},  {"Åsa", "asa"},
    {"Björn", "bjoern"}, {"Inés", "ines"},         {"Hélène", "helene"},  {"Jörg", "joerg"},    {"Zoë", "zoe"},
    {"André", "andre"},  {"Mónica", "monica"},     {"Renée", "renee"},    {"Ólafur", "olafur"}, {"Gaël", "gael"},
    {"Müge", "muege"},   {"Sébastien", "seb"},     {"Jérôme", "jerome"},  {"Frédéric", "fred"}, {"Céline", "celine"},
};
constexpr Name kLatin1Last[] = {
    {"Müller", "mueller"},      {"Schröder", "schroeder"},  {"García", "garcia"},     {"Núñez", "nunez"},
    {"Lefèvre", "lefevre"},     {"Gonçalves", "goncalves"}, {"Sørensen", "sorensen"}, {"Öberg", "oberg"},
    {"Jäger", "jaeger"},        {"Bäcker", "baecker"},      {"Peña", "pena"},         {"Løvland", "lovland"},
    {"Hernández", "hernandez"}, {"Côté", "cote"},           {"Dubé", "dube"},         {"Köhler", "koehler"},
};
// Names in scripts that need UTF-8: Cyrillic, Greek, Chinese, Japanese, Arabic, Hebrew, Polish, Czech.
constexpr Name kOtherFull[] = {
    {"Иван Петров", "ivan.petrov"},
    {"Наталья Смирнова", "n.smirnova"},
    {"Алексей Кузнецов", "alexey.k"},
    {"Ольга Иванова", "olga.ivanova"},
    {"Дмитрий Соколов", "dsokolov"},
    {"Γιώργος Παπαδόπουλος", "g.papadopoulos"},
    {"Μαρία Κωνσταντίνου", "maria.k"},
    {"王伟", "wang.wei"},
    {"李娜", "li.na"},
    {"张敏", "zhang.min"},
    {"陈杰", "chen.jie"},
    {"佐藤 花子", "hanako.sato"},
    {"鈴木 一郎", "ichiro.suzuki"},
    {"高橋 健", "ken.takahashi"},
    {"محمد علي", "mohammed.ali"},
    {"فاطمة الزهراء", "fatima.z"},
    {"דוד כהן", "david.cohen"},
    {"Łukasz Wójcik", "lukasz.wojcik"},
    {"Małgorzata Zielińska", "m.zielinska"},
    {"Jiří Dvořák", "jiri.dvorak"},
    {"Tomáš Černý", "tomas.cerny"},
    {"Nguyễn Văn An", "nguyen.an"},
    {"김민준", "minjun.kim"},
    {"Ayşe Yılmaz", "ayse.yilmaz"},
};
constexpr const char* kServices[][2] = {
    {"GitHub", "notifications@github.com"},
    {"Amazon.de", "versandbestaetigung@amazon.de"},
    {"LinkedIn", "messages-noreply@linkedin.com"},
    {"Deutsche Bahn", "noreply@bahn.de"},
    {"PayPal", "service@paypal.de"},
    {"Debian Security", "debian-security-announce@lists.debian.org"},
    {"Stack Overflow", "do-not-reply@stackoverflow.email"},
    {"Zalando", "info@service-mail.zalando.de"},
};
constexpr const char* kProviders[] = {"gmail.com", "yahoo.com", "outlook.com", "gmx.de",     "web.de",
                                      "mail.ru",   "yandex.ru", "qq.com",      "163.com",    "orange.fr",
                                      "free.fr",   "libero.it", "t-online.de", "icloud.com", "hotmail.com",
                                      "posteo.de", "proton.me", "seznam.cz",   "wp.pl",      "naver.com"};
constexpr const char* kSyllables[] = {"ka", "lo", "mi", "ra", "te", "no", "vi", "sa", "du", "pe", "ri", "mo",
                                      "ta", "ne", "ko", "li", "ba", "zu", "fe", "go", "ha", "je", "xo", "qui"};
constexpr const char* kTlds[] = {"com", "de", "org", "net", "fr", "co.uk", "it", "nl", "io", "ru", "jp", "es"};
constexpr int kSenderOffsets[] = {60, 60, 60, 120, 0, 0, -300, -300, -480, -240, 330, 540, 480, 180, 600, -180};

constexpr const char* kWords[] = {
    "the",      "of",       "and",      "to",       "in",       "is",       "that",      "for",      "it",
    "as",       "was",      "with",     "be",       "by",       "on",       "not",       "he",       "this",
    "are",      "or",       "his",      "at",       "which",    "but",      "have",      "an",       "had",
    "they",     "you",      "were",     "their",    "one",      "all",      "we",        "can",      "her",
    "has",      "there",    "been",     "if",       "more",     "when",     "will",      "would",    "who",
    "so",       "no",       "meeting",  "project",  "report",   "budget",   "schedule",  "review",   "draft",
    "please",   "thanks",   "attached", "version",  "update",   "customer", "release",   "server",   "invoice",
    "tomorrow", "week",     "monday",   "friday",   "team",     "plan",     "question",  "answer",   "issue",
    "fixed",    "problem",  "proposal", "contract", "minutes",  "agenda",   "call",      "phone",    "office",
    "travel",   "flight",   "hotel",    "booking",  "dinner",   "weekend",  "family",    "photos",   "holiday",
    "summer",   "winter",   "number",   "account",  "payment",  "order",    "delivery",  "package",  "address",
    "change",   "request",  "support",  "ticket",   "feedback", "results",  "data",      "analysis", "figures",
    "quarter",  "year",     "month",    "today",    "later",    "soon",     "again",     "still",    "already",
    "maybe",    "probably", "sure",     "great",    "good",     "fine",     "important", "urgent",   "short",
    "long",     "new",      "old",      "first",    "last",     "next",     "previous",  "final",    "open",
};
constexpr const char* kSubjectWords[] = {
    "Meeting",   "notes",   "Project", "update",   "Quarterly", "report", "Invoice",  "Re",       "Budget",
    "review",    "Lunch",   "plans",   "Travel",   "booking",   "Draft",  "proposal", "Question", "about",
    "the",       "release", "Weekly",  "status",   "Contract",  "photos", "Holiday",  "schedule", "Server",
    "migration", "Team",    "offsite", "Customer", "feedback",  "Call",   "tomorrow", "Order",    "shipped",
};
constexpr const char* kNonAsciiSubjects[] = {
    "Grüße aus München",        "Réunion de l'équipe",    "Счёт за декабрь",         "会议纪要",
    "Παραγγελία επιβεβαίωση",   "お世話になっております", "Zpráva o stavu projektu", "Spotkanie w piątek",
    "Año nuevo, planes nuevos", "Ärger mit dem Drucker",  "Отчёт за квартал",        "Café demain ?",
};
constexpr const char* kAttachmentTypes[][2] = {
    {"application/pdf", "pdf"}, {"image/jpeg", "jpg"},
    {"image/png", "png"},       {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
    {"application/zip", "zip"}, {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
};
constexpr const char* kMailers[] = {
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Thunderbird/115.6.0",
    "X-Mailer: Microsoft Outlook 16.0",
    "X-Mailer: Apple Mail (2.3731.700.6)",
    "User-Agent: Mutt/2.2.9 (2022-11-12)",
    "X-Mailer: iPhone Mail (20G75)",
    "User-Agent: K-9 Mail for Android",
    "User-Agent: Roundcube Webmail/1.6.5",
};
constexpr double kHourWeights[24] = {1, 0.5, 0.3, 0.2, 0.2, 0.4, 1, 3, 6, 9, 10, 9,
                                     7, 8,   9,   9,   8,   6,   4, 3, 3, 2, 2,  1.5};

struct Identity {
    std::string address;
    std::string mailbox; // the header form: encoded display name and address
    std::string display; // the decoded display name; empty when the mailbox has none
    int offsetMinutes = 60;
};

std::string domainFor(Rng& rng) {
    if (rng.chance(0.45)) {
        return kProviders[rng.below(std::size(kProviders))];
    }
    std::string d;
    const int parts = static_cast<int>(rng.between(2, 3));
    for (int i = 0; i < parts; ++i) {
        d += kSyllables[rng.below(std::size(kSyllables))];
    }
    if (rng.chance(0.3)) {
        d.insert(0, rng.chance(0.5) ? "mail." : "corp.");
    }
    return d + "." + kTlds[rng.below(std::size(kTlds))];
}

// The display name in one of the forms mail programs write; sets the identity's header form.
void formMailbox(Identity& id, const std::string& display, Rng& rng) {
    id.display = display;
    const double form = rng.unit();
    if (isAscii(display)) {
        if (form < 0.08) {
            id.mailbox = id.address;
            id.display.clear();
        } else if (form < 0.11) {
            id.mailbox = id.address + " (" + display + ")";
        } else if (display.find(' ') != std::string::npos && form < 0.25) {
            const auto sp = display.rfind(' ');
            id.display = display.substr(sp + 1) + ", " + display.substr(0, sp);
            id.mailbox = "\"" + id.display + "\" <" + id.address + ">";
        } else {
            id.mailbox = display + " <" + id.address + ">";
        }
        return;
    }
    std::string phrase;
    if (form < 0.03) {
        phrase = "\"" + display + "\""; // raw 8-bit UTF-8, as some mailers still send it
    } else if (fitsLatin1(display)) {
        phrase = form < 0.75 ? encodeWordsQLatin1(display) : encodeWordsQUtf8(display);
    } else {
        phrase = form < 0.85 ? encodeWordsB(display) : encodeWordsQUtf8(display);
    }
    id.mailbox = phrase + " <" + id.address + ">";
}

Identity makeIdentity(uint64_t seed, uint64_t rank, bool small, std::unordered_set<std::string>& taken) {
    Rng rng(mixSeed(seed ^ 0x1d3471e5ULL, rank));
    Identity id;
    id.offsetMinutes = kSenderOffsets[rng.below(std::size(kSenderOffsets))];
    // Well-known services write a large part of everyone's inbox: give them some of the top ranks.
    if (!small && rank < 40 && rank % 5 == 2) {
        const auto& s = kServices[(rank / 5) % std::size(kServices)];
        id.address = s[1];
        id.display = s[0];
        id.mailbox = std::string(s[0]) + " <" + s[1] + ">";
        if (taken.insert(id.address).second) {
            return id;
        }
    }
    const double script = small ? static_cast<double>(rank % 5) / 5.0 + 0.01 : rng.unit();
    std::string display;
    std::string local;
    if (script < 0.55) {
        const auto& f = kAsciiFirst[rng.below(std::size(kAsciiFirst))];
        const auto& l = kAsciiLast[rng.below(std::size(kAsciiLast))];
        display = std::string(f.display) + " " + l.display;
        local = rng.chance(0.6) ? std::string(f.ascii) + "." + l.ascii : std::string(1, f.ascii[0]) + l.ascii;
    } else if (script < 0.70) {
        const auto& f = kLatin1First[rng.below(std::size(kLatin1First))];
        const auto& l = kLatin1Last[rng.below(std::size(kLatin1Last))];
        display = std::string(f.display) + " " + l.display;
        local = std::string(f.ascii) + "." + l.ascii;
    } else {
        const auto& n = kOtherFull[rng.below(std::size(kOtherFull))];
        display = n.display;
        local = n.ascii;
    }
    std::string domain = domainFor(rng);
    id.address = local + "@" + domain;
    for (int attempt = 0; !taken.insert(id.address).second; ++attempt) {
        id.address = local + std::to_string(rng.between(1, 99 + attempt * 100)) + "@" + domain;
    }
    formMailbox(id, display, rng);
    return id;
}

// Cumulative Zipf-like weights (rank r weighs 1 / (r + 1)^0.9) for drawing a contact by popularity.
std::vector<double> zipfTable(size_t n) {
    std::vector<double> cdf(n);
    double sum = 0;
    for (size_t r = 0; r < n; ++r) {
        sum += 1.0 / std::pow(static_cast<double>(r + 1), 0.9);
        cdf[r] = sum;
    }
    for (auto& c : cdf) {
        c /= sum;
    }
    return cdf;
}

size_t drawZipf(const std::vector<double>& cdf, Rng& rng) {
    const double u = rng.unit();
    auto it = std::upper_bound(cdf.begin(), cdf.end(), u);
    return it == cdf.end() ? cdf.size() - 1 : static_cast<size_t>(it - cdf.begin());
}

int64_t secondOfDay(Rng& rng) {
    double total = 0;
    for (double w : kHourWeights) {
        total += w;
    }
    double u = rng.unit() * total;
    int hour = 0;
    while (hour < 23 && u >= kHourWeights[hour]) {
        u -= kHourWeights[hour];
        ++hour;
    }
    return hour * 3600 + static_cast<int64_t>(rng.below(3600));
}

int64_t localMidnight(int64_t now) {
    const time_t t = static_cast<time_t>(now);
    struct tm local {};
    localtime_r(&t, &local);
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    local.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&local));
}

// Delivery times, oldest first. The big corpus spans ten years with mail growing over time and quieter
// weekends; the demo store crowds its mail into today, this week and this month so every period shows bars.
std::vector<int64_t> deliveryTimes(const CorpusOptions& o) {
    std::vector<int64_t> times(o.count);
    const int64_t midnight = localMidnight(o.now);
    constexpr int64_t kLocalOffset = 3600; // daily rhythm of a Central European mailbox
    for (uint64_t i = 0; i < o.count; ++i) {
        Rng rng(mixSeed(o.seed ^ 0xda7e5ULL, i));
        int64_t t = 0;
        if (o.small) {
            const double bucket = rng.unit();
            if (bucket < 0.06) {
                t = midnight +
                    static_cast<int64_t>(rng.below(static_cast<uint64_t>(std::max<int64_t>(1, o.now - midnight))));
            } else if (bucket < 0.18) {
                t = midnight - rng.between(1, 6) * 86400 + secondOfDay(rng);
            } else if (bucket < 0.35) {
                t = midnight - rng.between(7, 30) * 86400 + secondOfDay(rng);
            } else {
                t = midnight - rng.between(31, 730) * 86400 + secondOfDay(rng);
            }
        } else {
            constexpr int64_t kDays = 3652;
            int64_t day = 0;
            for (int tries = 0; tries < 4; ++tries) {
                const double v = rng.unit();
                const double u = (-1.0 + std::sqrt(1.0 + 8.0 * v)) / 2.0; // density grows as 1 + 2u
                day = static_cast<int64_t>(u * kDays);
                const int64_t weekday = ((midnight / 86400 - (kDays - day)) % 7 + 11) % 7;
                if ((weekday != 0 && weekday != 6) || !rng.chance(0.65)) {
                    break;
                }
            }
            t = midnight - (kDays - day) * 86400 + secondOfDay(rng) - kLocalOffset;
        }
        times[i] = std::min(t, o.now - 1);
    }
    std::sort(times.begin(), times.end());
    return times;
}

// Pools the bodies are cut from: wrapped prose at line starts, and base64 lines of random bytes.
struct Pools {
    std::string text;
    std::vector<uint32_t> textLines; // offsets of line starts
    std::string base64;              // lines of 76 characters and LF
};

constexpr size_t kBase64Line = 77;
constexpr size_t kBase64PoolLines = 28000; // twice the largest attachment

Pools makePools(uint64_t seed) {
    Pools p;
    Rng rng(mixSeed(seed, 0xb0d1e5ULL));
    std::string line;
    p.text.reserve(4 << 20);
    while (p.text.size() < (4u << 20)) {
        const int sentences = static_cast<int>(rng.between(2, 7));
        const bool quoted = rng.chance(0.12);
        for (int s = 0; s < sentences; ++s) {
            const int words = static_cast<int>(rng.between(5, 16));
            for (int w = 0; w < words; ++w) {
                std::string word = kWords[rng.below(std::size(kWords))];
                if (w == 0) {
                    word[0] = static_cast<char>(word[0] - 'a' + 'A');
                }
                if (w == words - 1) {
                    word += rng.chance(0.1) ? "?" : ".";
                } else if (rng.chance(0.07)) {
                    word += ",";
                }
                if (line.size() + word.size() + 1 > 72) {
                    p.textLines.push_back(static_cast<uint32_t>(p.text.size()));
                    p.text += quoted ? "> " : "";
                    p.text += line;
                    p.text += '\n';
                    line.clear();
                }
                if (!line.empty()) {
                    line += ' ';
                }
                line += word;
            }
        }
        if (!line.empty()) {
            p.textLines.push_back(static_cast<uint32_t>(p.text.size()));
            p.text += quoted ? "> " : "";
            p.text += line;
            p.text += '\n';
            line.clear();
        }
        p.textLines.push_back(static_cast<uint32_t>(p.text.size()));
        p.text += '\n';
    }
    constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    p.base64.resize(kBase64PoolLines * kBase64Line);
    for (size_t l = 0; l < kBase64PoolLines; ++l) {
        char* row = p.base64.data() + l * kBase64Line;
        for (size_t c = 0; c < 76; c += 8) {
            uint64_t bits = rng.next();
            for (size_t k = 0; k < 8 && c + k < 76; ++k) {
                row[c + k] = kAlphabet[bits & 63];
                bits >>= 6;
            }
        }
        row[76] = '\n';
    }
    return p;
}

void appendText(std::string& out, const Pools& pools, Rng& rng, size_t bytes) {
    const size_t lines = pools.textLines.size();
    size_t start = pools.textLines[rng.below(lines / 2)];
    // Cut at a line end so the body is made of whole lines.
    size_t end = start + bytes;
    if (end >= pools.text.size()) {
        end = pools.text.size();
    }
    const size_t nl = pools.text.find('\n', end);
    end = nl == std::string::npos ? pools.text.size() : nl + 1;
    out.append(pools.text, start, end - start);
}

void appendHex(std::string& out, uint64_t v, int digits) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        out += kDigits[(v >> (i * 4)) & 15];
    }
}

void appendFolded(std::string& out, std::string_view name, const std::vector<const std::string*>& items) {
    out.append(name).append(": ");
    size_t lineLength = name.size() + 2;
    for (size_t i = 0; i < items.size(); ++i) {
        const std::string& item = *items[i];
        if (i > 0) {
            out += ',';
            ++lineLength;
            if (lineLength + item.size() + 1 > 78) {
                out += "\n ";
                lineLength = 1;
            } else {
                out += ' ';
                ++lineLength;
            }
        }
        out += item;
        lineLength += item.size();
    }
    out += '\n';
}

struct Plan {
    const CorpusOptions& options;
    std::vector<Identity> contacts;
    std::vector<double> zipf;
    std::vector<int64_t> times;
    Identity user;
    Pools pools;
    std::string userDomain;
    std::unique_ptr<std::atomic<uint8_t>[]> seen; // bit 0: wrote to us, bit 1: we wrote to them
};

struct Message {
    std::string bytes;
    size_t headerBytes = 0;
    bool sent = false;
    int64_t delivery = 0;
    const Identity* from = nullptr;
    std::string fileName;
};

void appendReceived(std::string& out, Rng& rng, const Plan& plan, const Identity& from, int64_t when, bool top) {
    out += "Received: from ";
    const std::string_view domain = std::string_view(from.address).substr(from.address.find('@') + 1);
    if (top) {
        out += "mout.";
        out += domain;
        out += " (mout.";
        out += domain;
        out += " [";
    } else {
        out += "smtp";
        out += std::to_string(rng.between(1, 40));
        out += ".";
        out += domain;
        out += " (localhost [";
    }
    out += std::to_string(rng.between(11, 223)) + "." + std::to_string(rng.below(256)) + "." +
           std::to_string(rng.below(256)) + "." + std::to_string(rng.between(1, 254));
    out += "])\n\tby ";
    if (top) {
        out += "mx1.";
        out += plan.userDomain;
        out += " (Postfix) with ESMTPS id ";
    } else {
        out += "relay";
        out += std::to_string(rng.between(1, 9));
        out += ".";
        out += domain;
        out += " with ESMTP id ";
    }
    appendHex(out, rng.next(), 12);
    if (top) {
        out += "\n\tfor <";
        out += plan.user.address;
        out += ">";
    }
    out += "; ";
    const int64_t monthDay = when / 86400 % 365;
    const int offset = top ? (monthDay > 85 && monthDay < 300 ? 120 : 60) : 0;
    appendRfc5322Date(out, when, offset);
    out += '\n';
}

void appendDkim(std::string& out, Rng& rng, std::string_view domain) {
    out += "DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=";
    out += domain;
    out += ";\n\ts=s";
    out += std::to_string(rng.between(1, 2024));
    out += "; t=";
    out += std::to_string(rng.between(1300000000, 1800000000));
    out += "; h=from:to:subject:date:message-id:mime-version:content-type;\n\tbh=";
    for (int i = 0; i < 43; ++i) {
        out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng.below(64)];
    }
    out += "=;\n\tb=";
    for (int line = 0; line < 5; ++line) {
        for (int i = 0; i < 70; ++i) {
            out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng.below(64)];
        }
        out += line < 4 ? "\n\t " : "==\n";
    }
}

void appendBase64Run(std::string& out, Rng& rng, int count) {
    for (int i = 0; i < count; ++i) {
        out += "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[rng.below(64)];
    }
}

// A signature value folded over `lines` lines of 70 base64 characters.
void appendSignature(std::string& out, Rng& rng, int lines) {
    for (int line = 0; line < lines; ++line) {
        appendBase64Run(out, rng, 70);
        out += line + 1 < lines ? "\n\t " : "==\n";
    }
}

// A relay hop as large providers and list servers write them, with the TLS details.
void appendRelayReceived(std::string& out, Rng& rng, std::string_view domain, int64_t when) {
    static constexpr const char* kRelays[] = {"mail-sor-f41.google.com",    "mx.list-server.org",
                                              "relay.mailchannels.net",     "smtp-out.amazonses.com",
                                              "mail.forwarder.example.net", "outbound.protection.outlook.com"};
    out += "Received: from ";
    out += kRelays[rng.below(std::size(kRelays))];
    out += " (";
    out += kRelays[rng.below(std::size(kRelays))];
    out += ". [";
    out += std::to_string(rng.between(11, 223)) + "." + std::to_string(rng.below(256)) + "." +
           std::to_string(rng.below(256)) + "." + std::to_string(rng.between(1, 254));
    out += "])\n\tby relay";
    out += std::to_string(rng.between(1, 99));
    out += ".";
    out += domain;
    out += " with ESMTPS id ";
    appendHex(out, rng.next(), 16);
    out += "\n\t(version=TLS1_3 cipher=TLS_AES_256_GCM_SHA384 bits=256/256 verify=NOT)\n\tfor <list-";
    appendHex(out, rng.next(), 6);
    out += "@";
    out += domain;
    out += ">; ";
    appendRfc5322Date(out, when, 0);
    out += '\n';
}

// One ARC set (RFC 8617): seal, message signature and authentication results of instance i.
void appendArcSet(std::string& out, Rng& rng, int instance, std::string_view domain) {
    out += "ARC-Seal: i=";
    out += std::to_string(instance);
    out += "; a=rsa-sha256; t=";
    out += std::to_string(rng.between(1300000000, 1800000000));
    out += "; cv=";
    out += instance == 1 ? "none" : "pass";
    out += ";\n\td=";
    out += domain;
    out += "; s=arc-20160816;\n\tb=";
    appendSignature(out, rng, 6);
    out += "ARC-Message-Signature: i=";
    out += std::to_string(instance);
    out += "; a=rsa-sha256; c=relaxed/relaxed; d=";
    out += domain;
    out += "; s=arc-20160816;\n\th=to:subject:message-id:date:from:mime-version:dkim-signature\n\t "
           ":list-id:list-unsubscribe"
           ":list-post:list-help:list-archive;\n\tbh=";
    appendBase64Run(out, rng, 43);
    out += "=;\n\tb=";
    appendSignature(out, rng, 6);
    out += "ARC-Authentication-Results: i=";
    out += std::to_string(instance);
    out += "; mx.";
    out += domain;
    out += ";\n\tdkim=pass header.i=@";
    out += domain;
    out += " header.s=s";
    out += std::to_string(rng.between(1, 2024));
    out += " header.b=";
    appendBase64Run(out, rng, 8);
    out += ";\n\tspf=pass (";
    out += domain;
    out += ": domain designates ";
    out += std::to_string(rng.between(11, 223)) + "." + std::to_string(rng.below(256)) + ".0.1";
    out += " as permitted sender) smtp.mailfrom=bounce-";
    appendHex(out, rng.next(), 8);
    out += "@";
    out += domain;
    out += ";\n\tdmarc=pass (p=REJECT sp=REJECT dis=NONE) header.from=";
    out += domain;
    out += '\n';
}

void appendListHeaders(std::string& out, Rng& rng, std::string_view domain) {
    const std::string list = std::string(kSubjectWords[rng.below(std::size(kSubjectWords))]) + "-" +
                             kSubjectWords[rng.below(std::size(kSubjectWords))];
    out += "Precedence: list\nMailing-list: list ";
    out += list;
    out += "@lists.";
    out += domain;
    out += "; contact ";
    out += list;
    out += "-owner@lists.";
    out += domain;
    out += "\nList-Id: <";
    out += list;
    out += ".lists.";
    out += domain;
    out += ">\nList-Unsubscribe: <mailto:";
    out += list;
    out += "+unsubscribe@lists.";
    out += domain;
    out += ">,\n <https://lists.";
    out += domain;
    out += "/mailman/options/";
    out += list;
    out += "?u=";
    appendHex(out, rng.next(), 16);
    out += ">\nList-Unsubscribe-Post: List-Unsubscribe=One-Click\nList-Archive: <https://lists.";
    out += domain;
    out += "/archives/";
    out += list;
    out += "/>\nList-Post: <mailto:";
    out += list;
    out += "@lists.";
    out += domain;
    out += ">\nList-Help: <mailto:";
    out += list;
    out += "+help@lists.";
    out += domain;
    out += ">\nList-Subscribe: <mailto:";
    out += list;
    out += "+subscribe@lists.";
    out += domain;
    out += ">\nX-BeenThere: ";
    out += list;
    out += "@lists.";
    out += domain;
    out += '\n';
}

void appendFilterHeaders(std::string& out, Rng& rng, std::string_view userDomain) {
    out += "X-Spam-Checker-Version: SpamAssassin 4.0.0 (2022-12-13) on mx1.";
    out += userDomain;
    out += "\nX-Spam-Level: \nX-Spam-Status: No, score=-";
    out += std::to_string(rng.between(0, 9)) + "." + std::to_string(rng.between(0, 9));
    out += " required=5.0 tests=ARC_SIGNED,ARC_VALID,BAYES_00,\n\tDKIM_SIGNED,DKIM_VALID,DKIM_VALID_AU,DKIM_VALID_EF,"
           "HEADER_FROM_DIFFERENT_DOMAINS,\n\tMAILING_LIST_MULTI,RCVD_IN_DNSWL_NONE,SPF_HELO_NONE,SPF_PASS\n\t"
           "autolearn=ham autolearn_force=no version=4.0.0\nX-Google-Smtp-Source: AGHT+I";
    appendBase64Run(out, rng, 80);
    out += "\nX-Received: by 2002:a05:6214:";
    appendHex(out, rng.next(), 4);
    out += " with SMTP id ";
    appendHex(out, rng.next(), 12);
    out += ".";
    out += std::to_string(rng.between(10, 99));
    out += ".";
    appendHex(out, rng.next(), 10);
    out += ";\n        Mon, 01 Jan 2024 00:00:00 -0800 (PST)\nX-Gm-Message-State: AOJu0Y";
    appendBase64Run(out, rng, 60);
    out += '\n';
}

// The headers that list servers, forwarders and large providers add to a message on its way, beneath
// the topmost Received: of the final hop. Drawn from a stream of their own, so that the messages are
// otherwise those of the ordinary profile, with the same counts.
void appendTransitHeaders(std::string& out, Rng& rng, const Plan& plan, std::string_view fromDomain, int64_t when) {
    // A few messages took a long way (list servers forwarding to lists, forwarders, bounces in
    // between): their blocks pass 8 KiB.
    const bool longWay = rng.chance(0.09);
    const int arcSets = longWay ? static_cast<int>(rng.between(2, 3)) : rng.chance(0.6) ? 1 : 0;
    for (int i = arcSets; i >= 1; --i) {
        appendArcSet(out, rng, i, i == 1 ? fromDomain : std::string_view(plan.userDomain));
    }
    const int hops = longWay ? static_cast<int>(rng.between(10, 24)) : static_cast<int>(rng.between(1, 5));
    for (int h = 0; h < hops; ++h) {
        appendRelayReceived(out, rng, h % 2 == 0 ? fromDomain : std::string_view(plan.userDomain), when);
        when -= rng.between(0, 30);
    }
    if (longWay || rng.chance(0.3)) {
        appendListHeaders(out, rng, fromDomain);
    }
    if (rng.chance(0.5)) {
        appendFilterHeaders(out, rng, plan.userDomain);
    }
}

void appendSubject(std::string& out, Rng& rng) {
    out += "Subject: ";
    const double kind = rng.unit();
    if (kind < 0.25) {
        out += "Re: ";
    } else if (kind < 0.30) {
        out += "Fwd: ";
    }
    if (rng.chance(0.12)) {
        const std::string s = kNonAsciiSubjects[rng.below(std::size(kNonAsciiSubjects))];
        out += fitsLatin1(s) && rng.chance(0.5) ? encodeWordsQLatin1(s) : encodeWordsB(s);
    } else {
        const int words = static_cast<int>(rng.between(2, 7));
        for (int w = 0; w < words; ++w) {
            if (w > 0) {
                out += ' ';
            }
            out += kSubjectWords[rng.below(std::size(kSubjectWords))];
        }
    }
    out += '\n';
}

void buildMessage(const Plan& plan, uint64_t index, Message& m) {
    const CorpusOptions& o = plan.options;
    Rng rng(mixSeed(o.seed, index));
    m.bytes.clear();
    m.delivery = plan.times[index];
    m.sent = rng.chance(0.2);

    const Identity& peer = plan.contacts[drawZipf(plan.zipf, rng)];
    const Identity& from = m.sent ? plan.user : peer;
    m.from = &from;
    std::vector<const std::string*> to;
    std::vector<const std::string*> cc;
    const size_t recipients = static_cast<size_t>(o.small ? rng.between(1, 3) : rng.between(1, 5));
    const auto addContact = [&](std::vector<const std::string*>& list, const Identity& id) {
        if (std::find(list.begin(), list.end(), &id.mailbox) == list.end()) {
            list.push_back(&id.mailbox);
            plan.seen[&id - plan.contacts.data()].fetch_or(m.sent ? 2 : 0, std::memory_order_relaxed);
        }
    };
    if (m.sent) {
        addContact(to, peer);
    } else {
        plan.seen[&peer - plan.contacts.data()].fetch_or(1, std::memory_order_relaxed);
        // Mostly to us, now and then on Cc or blind.
        const double where = rng.unit();
        if (where < 0.90) {
            to.push_back(&plan.user.mailbox);
        } else if (where < 0.97) {
            cc.push_back(&plan.user.mailbox);
        }
    }
    for (int tries = 0; to.size() < recipients && tries < 20; ++tries) {
        const Identity& other = plan.contacts[drawZipf(plan.zipf, rng)];
        if (&other == &peer && !m.sent) {
            break;
        }
        addContact(to, other);
        if (to.size() < recipients && rng.chance(0.2)) {
            break;
        }
    }
    if (to.empty()) {
        to.push_back(&plan.contacts[0].mailbox);
    }
    if (rng.chance(o.small ? 0.1 : 0.3)) {
        const int ccs = static_cast<int>(rng.between(1, 3));
        for (int c = 0; c < ccs; ++c) {
            addContact(cc, plan.contacts[drawZipf(plan.zipf, rng)]);
        }
    }
    const std::string_view fromDomain = std::string_view(from.address).substr(from.address.find('@') + 1);

    std::string& out = m.bytes;
    if (!m.sent) {
        out += "Return-Path: <";
        out += from.address;
        out += ">\nDelivered-To: ";
        out += plan.user.address;
        out += '\n';
        const int hops = static_cast<int>(rng.between(2, 6));
        int64_t when = m.delivery;
        for (int h = 0; h < hops; ++h) {
            appendReceived(out, rng, plan, from, when, h == 0);
            if (h == 0 && o.largeHeaders) {
                Rng transit(mixSeed(o.seed ^ 0x7a4e5ULL, index));
                appendTransitHeaders(out, transit, plan, fromDomain, when);
            }
            when -= rng.between(0, 20);
        }
        if (!o.small && rng.chance(0.6)) {
            appendDkim(out, rng, fromDomain);
            out += "Authentication-Results: mx1.";
            out += plan.userDomain;
            out += ";\n\tdkim=pass header.d=";
            out += fromDomain;
            out += ";\n\tspf=pass smtp.mailfrom=";
            out += from.address;
            out += '\n';
        }
    } else if (rng.chance(0.15)) {
        // A copy the submission server filed: one hop, stamped when it was sent.
        appendReceived(out, rng, plan, from, m.delivery, false);
    }
    out += "Message-ID: <";
    appendHex(out, rng.next(), 16);
    out += '.';
    out += std::to_string(index);
    out += '@';
    out += fromDomain;
    out += ">\nDate: ";
    const int64_t written = m.sent ? m.delivery : m.delivery - rng.between(5, 900);
    appendRfc5322Date(out, written, from.offsetMinutes);
    out += "\nFrom: ";
    out += from.mailbox;
    out += '\n';
    appendFolded(out, "To", to);
    if (!cc.empty()) {
        appendFolded(out, "Cc", cc);
    }
    appendSubject(out, rng);
    if (rng.chance(0.3)) {
        out += "In-Reply-To: <";
        appendHex(out, rng.next(), 16);
        out += "@";
        out += plan.userDomain;
        out += ">\nReferences: <";
        appendHex(out, rng.next(), 16);
        out += "@";
        out += plan.userDomain;
        out += ">\n";
    }
    if (!o.small && !m.sent && rng.chance(0.15)) {
        out += "List-Unsubscribe: <mailto:unsubscribe@";
        out += fromDomain;
        out += ">, <https://";
        out += fromDomain;
        out += "/unsubscribe?u=";
        appendHex(out, rng.next(), 16);
        out += ">\n";
    }
    out += kMailers[rng.below(std::size(kMailers))];
    out += "\nMIME-Version: 1.0\n";

    const bool attachment = !o.small && rng.chance(0.085);
    const size_t textBytes = static_cast<size_t>(o.small ? rng.logUniform(200, 1500) : rng.logUniform(1000, 20000));
    const char* charset = rng.chance(0.8) ? "UTF-8" : "us-ascii";
    if (!attachment) {
        out += "Content-Type: text/plain; charset=";
        out += charset;
        out += "; format=flowed\nContent-Transfer-Encoding: 7bit\n\n";
        m.headerBytes = out.size();
        appendText(out, plan.pools, rng, textBytes);
    } else {
        std::string boundary = "------------";
        appendHex(boundary, rng.next(), 16);
        out += "Content-Type: multipart/mixed;\n boundary=\"";
        out += boundary;
        out += "\"\n\n";
        m.headerBytes = out.size();
        out += "This is a multi-part message in MIME format.\n--";
        out += boundary;
        out += "\nContent-Type: text/plain; charset=";
        out += charset;
        out += "\nContent-Transfer-Encoding: 7bit\n\n";
        appendText(out, plan.pools, rng, textBytes);
        const auto& type = kAttachmentTypes[rng.below(std::size(kAttachmentTypes))];
        std::string fileName = "document-" + std::to_string(rng.between(1, 9999)) + "." + type[1];
        out += "\n--";
        out += boundary;
        out += "\nContent-Type: ";
        out += type[0];
        out += "; name=\"";
        out += fileName;
        out += "\"\nContent-Disposition: attachment; filename=\"";
        out += fileName;
        out += "\"\nContent-Transfer-Encoding: base64\n\n";
        const size_t lines = static_cast<size_t>(rng.logUniform(50, 13600)); // 4 KB to 1 MB
        const size_t first = rng.below(kBase64PoolLines - lines);
        out.append(plan.pools.base64, first * kBase64Line, lines * kBase64Line);
        out += "\n--";
        out += boundary;
        out += "--\n";
    }

    // Maildir unique name: delivery time, then a deterministic sequence part, then the size and flags.
    m.fileName.clear();
    m.fileName += std::to_string(m.delivery);
    m.fileName += ".M";
    m.fileName += std::to_string(rng.below(1000000));
    m.fileName += "P";
    m.fileName += std::to_string(1000 + o.seed % 30000);
    m.fileName += "Q";
    m.fileName += std::to_string(index);
    m.fileName += ".quillet-corpus,S=";
    m.fileName += std::to_string(out.size());
    const bool unread = !m.sent && o.now - m.delivery < 3 * 86400 && rng.chance(0.6);
    if (!unread) {
        const double f = rng.unit();
        m.fileName += f < 0.8 ? ":2,S" : f < 0.92 ? ":2,RS" : f < 0.96 ? ":2,FS" : ":2,";
    }
}

bool makeDir(const std::string& path, std::string& error) {
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
        return true;
    }
    error = "cannot create " + path + ": " + std::strerror(errno);
    return false;
}

bool makeDirs(const std::string& path, std::string& error) {
    for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1)) {
        if (!makeDir(path.substr(0, pos), error)) {
            return false;
        }
    }
    return makeDir(path, error);
}

bool folderHasMessages(const std::string& dir) {
    for (const char* sub : {"/cur", "/new", "/.Sent/cur", "/.Sent/new"}) {
        DIR* d = ::opendir((dir + sub).c_str());
        if (d == nullptr) {
            continue;
        }
        bool any = false;
        while (const dirent* e = ::readdir(d)) {
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
                any = true;
                break;
            }
        }
        ::closedir(d);
        if (any) {
            return true;
        }
    }
    return false;
}

// One chunk of consecutive messages rendered as the two mbox files' bytes, written in order.
struct MboxChunk {
    std::string inbox;
    std::string sent;
};

void appendMbox(std::string& out, const Message& m, const Identity& from) {
    out += "From ";
    out += from.address;
    out += ' ';
    appendAsctime(out, m.delivery);
    out += '\n';
    out += m.bytes;
    out += '\n';
}

uint64_t averageMessageBytes(const CorpusOptions& o) {
    return (o.small ? kAverageSmallMessageBytes : kAverageMessageBytes) + (o.largeHeaders ? kLargeHeaderExtraBytes : 0);
}

} // namespace

uint64_t estimateMaildirBytes(const CorpusOptions& o) {
    return o.count * (averageMessageBytes(o) + kBlockSlackBytes);
}

uint64_t estimateMboxBytes(const CorpusOptions& o) {
    return o.mboxDir.empty() ? 0 : o.count * averageMessageBytes(o);
}

int generateCorpus(const CorpusOptions& o, CorpusStats& stats, std::string& error) {
    if (folderHasMessages(o.maildir)) {
        error = o.maildir + " already holds a mail store; remove it first";
        return 1;
    }
    for (const std::string& dir : {o.maildir + "/cur", o.maildir + "/new", o.maildir + "/tmp", o.maildir + "/.Sent/cur",
                                   o.maildir + "/.Sent/new", o.maildir + "/.Sent/tmp"}) {
        if (!makeDirs(dir, error)) {
            return 1;
        }
    }
    if (int fd = ::open((o.maildir + "/.Sent/maildirfolder").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644); fd >= 0) {
        ::close(fd);
    }
    int inboxFd = -1;
    int sentFd = -1;
    if (!o.mboxDir.empty()) {
        if (!makeDirs(o.mboxDir, error)) {
            return 1;
        }
        inboxFd = ::open((o.mboxDir + "/Inbox").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        sentFd = ::open((o.mboxDir + "/Sent").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (inboxFd < 0 || sentFd < 0) {
            error = "cannot create the mbox files in " + o.mboxDir + ": " + std::strerror(errno);
            return 1;
        }
    }

    Plan plan{o, {}, {}, {}, {}, makePools(o.seed), {}, {}};
    plan.user.address = o.userAddress;
    plan.userDomain = o.userAddress.substr(o.userAddress.find('@') + 1);
    plan.user.display = o.userName;
    plan.user.mailbox = o.userName + " <" + o.userAddress + ">";
    plan.user.offsetMinutes = 60;
    {
        std::unordered_set<std::string> taken{o.userAddress};
        const size_t people = o.small ? 10 : 20000;
        plan.contacts.reserve(people);
        for (size_t r = 0; r < people; ++r) {
            plan.contacts.push_back(makeIdentity(o.seed, r, o.small, taken));
        }
        plan.zipf = zipfTable(people);
        plan.seen = std::make_unique<std::atomic<uint8_t>[]>(people);
    }
    plan.times = deliveryTimes(o);

    const size_t chunks = (o.count + kChunk - 1) / kChunk;
    const size_t window = std::max<size_t>(4, o.threads * 3);
    std::atomic<size_t> nextChunk{0};
    std::atomic<uint64_t> done{0}, inbox{0}, sent{0}, bytes{0}, headerBytes{0};
    std::atomic<bool> failed{false};
    std::mutex mutex;
    std::condition_variable cv;
    std::map<size_t, MboxChunk> ready;
    size_t written = 0; // mbox chunks written, guarded by mutex
    std::string firstError;

    const auto fail = [&](const std::string& why) {
        std::lock_guard lock(mutex);
        if (!failed.exchange(true)) {
            firstError = why;
        }
        cv.notify_all();
    };

    const auto worker = [&] {
        Message m;
        MboxChunk chunk;
        std::string path;
        for (size_t c = nextChunk++; c < chunks && !failed; c = nextChunk++) {
            if (inboxFd >= 0) {
                std::unique_lock lock(mutex);
                cv.wait(lock, [&] { return failed || c < written + window; });
            }
            chunk.inbox.clear();
            chunk.sent.clear();
            const uint64_t end = std::min<uint64_t>(o.count, (c + 1) * kChunk);
            for (uint64_t i = c * kChunk; i < end && !failed; ++i) {
                buildMessage(plan, i, m);
                path = o.maildir;
                path += m.sent ? "/.Sent/" : "/";
                path += m.fileName.find(":2,") == std::string::npos ? "new/" : "cur/";
                path += m.fileName;
                const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || !WriteAll(fd, m.bytes.data(), m.bytes.size())) {
                    fail("cannot write " + path + ": " + std::strerror(errno));
                    if (fd >= 0) {
                        ::close(fd);
                    }
                    return;
                }
                ::close(fd);
                // Same mtime on every run, so that tools which look at it see the same store.
                const struct timespec times[2] = {{m.delivery, 0}, {m.delivery, 0}};
                ::utimensat(AT_FDCWD, path.c_str(), times, 0);
                if (inboxFd >= 0) {
                    appendMbox(m.sent ? chunk.sent : chunk.inbox, m, *m.from);
                }
                (m.sent ? sent : inbox)++;
                bytes += m.bytes.size();
                headerBytes += m.headerBytes;
                done++;
            }
            if (inboxFd >= 0) {
                std::lock_guard lock(mutex);
                ready.emplace(c, std::move(chunk));
                chunk = MboxChunk{};
                cv.notify_all();
            }
        }
    };

    std::vector<std::thread> threads;
    for (unsigned t = 0; t < std::max(1u, o.threads); ++t) {
        threads.emplace_back(worker);
    }

    const auto start = std::chrono::steady_clock::now();
    auto lastReport = start;
    const auto report = [&](bool last) {
        const auto now = std::chrono::steady_clock::now();
        if (!o.progress || (!last && now - lastReport < std::chrono::seconds(2))) {
            return;
        }
        lastReport = now;
        const double secs = std::chrono::duration<double>(now - start).count();
        std::fprintf(stderr, "quillet-corpus: %llu of %llu messages, %.1f GB, %.0f messages/s\n",
                     static_cast<unsigned long long>(done.load()), static_cast<unsigned long long>(o.count),
                     static_cast<double>(bytes.load()) / 1e9, secs > 0 ? static_cast<double>(done.load()) / secs : 0);
    };

    // The mbox files are written here, chunk by chunk in message order, while the workers go on.
    while (inboxFd >= 0) {
        std::unique_lock lock(mutex);
        cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return failed || ready.count(written) > 0; });
        if (failed || written == chunks) {
            break;
        }
        auto it = ready.find(written);
        if (it == ready.end()) {
            lock.unlock();
            report(false);
            continue;
        }
        MboxChunk chunk = std::move(it->second);
        ready.erase(it);
        lock.unlock();
        if (!WriteAll(inboxFd, chunk.inbox.data(), chunk.inbox.size()) ||
            !WriteAll(sentFd, chunk.sent.data(), chunk.sent.size())) {
            fail("cannot write the mbox files in " + o.mboxDir + ": " + std::strerror(errno));
            break;
        }
        lock.lock();
        ++written;
        cv.notify_all();
        lock.unlock();
        report(false);
    }
    while (inboxFd < 0 && done < o.count && !failed) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        report(false);
    }
    for (auto& t : threads) {
        t.join();
    }
    if (inboxFd >= 0) {
        ::close(inboxFd);
        ::close(sentFd);
    }
    if (failed) {
        error = firstError;
        return 1;
    }
    report(true);

    stats.inbox = inbox;
    stats.sent = sent;
    stats.messageBytes = bytes;
    stats.headerBytes = headerBytes;
    for (size_t r = 0; r < plan.contacts.size(); ++r) {
        stats.distinctSenders += (plan.seen[r] & 1) ? 1 : 0;
        stats.distinctRecipients += (plan.seen[r] & 2) ? 1 : 0;
    }
    return 0;
}

} // namespace corpus
