// SPDX-License-Identifier: GPL-3.0-or-later
// The HTML report of quillet-report in Debian's chromium: a store with hostile display names and
// addresses is reported, the file is opened from disk, and the page must draw all four charts in the
// chart page's colours, make no request beyond the file itself, run no code from the mail, and show
// the hostile names as text. A screenshot goes to $QUILLET_TEST_ARTEFACTS/html-report.
//   node HtmlReportTest.js <quillet-report>
"use strict";

const assert = require("node:assert/strict");
const { execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");

const nodeModules = process.env.QUILLET_NODE_MODULES || path.join(__dirname, "..", "..", "node_modules");
const { chromium } = require(path.join(nodeModules, "playwright-core"));

const reportProgram = process.argv[2];
const artefacts = path.join(process.env.QUILLET_TEST_ARTEFACTS || os.tmpdir(), "html-report");

const HOSTILE_NAMES = [
    "</script><script>window.pwned = 1</script>",
    "<img src=x onerror=\"window.pwned = 2\">",
    "\"><svg onload=window.pwned=3>",
];

function writeStore(root) {
    for (const sub of ["cur", "new", "tmp", ".Sent/cur", ".Sent/new", ".Sent/tmp"]) {
        fs.mkdirSync(path.join(root, sub), { recursive: true });
    }
    let index = 0;
    const write = (folder, headers) => {
        const name = `${1700000000 + index}.M${index}P1.test:2,S`;
        fs.writeFileSync(path.join(root, folder, name), headers.join("\r\n") + "\r\n\r\nBody.\r\n");
        index += 1;
    };
    HOSTILE_NAMES.forEach((name, i) => {
        for (let n = 0; n <= i; n += 1) {
            write("cur", [`From: "${name.replace(/"/g, '\\"')}" <evil${i}@attack.example>`, "To: me@home.example",
                `Date: Mon, 0${n + 1} Jul 2024 0${n + 7}:00:00 +0000`]);
        }
    });
    write("cur", ["From: </script><script>window.pwned=4</script>@x.example", "To: me@home.example",
        "Date: Tue, 02 Jul 2024 10:00:00 +0000"]);
    for (let n = 0; n < 4; n += 1) {
        write(".Sent/cur", ["From: Me <me@home.example>",
            `To: "${HOSTILE_NAMES[0].replace(/"/g, '\\"')}" <friend@x.example>, b@y.example`,
            `Date: Wed, 03 Jul 2024 1${n}:00:00 +0000`]);
    }
}

function launchOptions() {
    const executablePath = execFileSync("sh", ["-c", "command -v chromium"]).toString().trim();
    const asRoot = process.getuid && process.getuid() === 0;
    // The sandbox needs an unprivileged user: it is switched off only when running as root.
    return {
        executablePath,
        headless: true,
        chromiumSandbox: !asRoot,
        args: ["--headless", "--disable-gpu", "--disable-background-networking"],
    };
}

// How many pixels of each colour a canvas holds.
async function colours(page, id, wanted) {
    return page.evaluate(({ id, wanted }) => {
        const canvas = document.getElementById(id);
        const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
        const counts = wanted.map(() => 0);
        for (let i = 0; i < data.length; i += 4) {
            wanted.forEach((rgb, k) => {
                if (data[i] === rgb[0] && data[i + 1] === rgb[1] && data[i + 2] === rgb[2]) {
                    counts[k] += 1;
                }
            });
        }
        return counts;
    }, { id, wanted });
}

async function main() {
    const work = fs.mkdtempSync(path.join(os.tmpdir(), "quillet-html-"));
    try {
        const store = path.join(work, "Maildir");
        writeStore(store);
        const report = path.join(work, "report.html");
        execFileSync(reportProgram, ["--store", "maildir:" + store, "--whole", "--html", report, "--quiet"]);

        const browser = await chromium.launch(launchOptions());
        try {
            const page = await browser.newPage({ viewport: { width: 1100, height: 900 } });
            const requests = [];
            const errors = [];
            page.on("request", (request) => requests.push(request.url()));
            page.on("pageerror", (error) => errors.push(error.message));
            page.on("console", (message) => {
                if (message.type() === "error") {
                    errors.push(message.text());
                }
            });
            await page.goto("file://" + report);
            await page.waitForFunction(() => document.body.getAttribute("data-drawn") === "yes", null,
                { timeout: 20000 });

            assert.deepEqual(errors, []);
            assert.deepEqual(requests, ["file://" + report], "no request leaves the file");
            assert.equal(await page.evaluate(() => window.pwned), undefined, "no code from mail ran");

            const RED = [0xf7, 0x46, 0x4a];
            const GREY = [0x4d, 0x53, 0x60];
            const PURPLE = [0x7d, 0x4f, 0x6d];
            const [sent, received] = await colours(page, "general", [RED, GREY]);
            assert.ok(sent > 100 && received > 100, `General draws sent and received bars (${sent}, ${received})`);
            assert.ok((await colours(page, "senders", [GREY]))[0] > 100, "Top Sender draws");
            assert.ok((await colours(page, "receivers", [PURPLE]))[0] > 100, "Top Receiver draws");
            assert.ok((await colours(page, "years", [RED]))[0] > 100, "Per year draws");

            const text = await page.evaluate(() => document.body.innerText);
            for (const name of HOSTILE_NAMES) {
                assert.ok(text.includes(name), "shown as text: " + name);
            }
            assert.ok(text.includes("friend@x.example"), "recipients listed");
            assert.equal(await page.evaluate(() => document.querySelectorAll("img, svg, iframe").length), 0);
            // The library and the drawing; nothing from mail added a script element.
            assert.equal(await page.evaluate(() => document.scripts.length), 2);

            fs.mkdirSync(artefacts, { recursive: true });
            await page.screenshot({ path: path.join(artefacts, "report.png"), fullPage: true });
        } finally {
            await browser.close();
        }
    } finally {
        fs.rmSync(work, { recursive: true, force: true });
    }
    console.log("html report: drawn offline, hostile names shown as text");
}

main().catch((error) => {
    console.error(error);
    process.exit(1);
});
