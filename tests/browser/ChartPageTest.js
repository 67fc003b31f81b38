// SPDX-License-Identifier: GPL-3.0-or-later
// The chart page in Debian's chromium, loaded from the real chart server: the run's script is served
// once, then the sample script; the three tabs, their alerts, the legend, the bars drawn on the canvas
// and the value axis. Screenshots of every tab go to $QUILLET_TEST_ARTEFACTS/chart-page.
//   node ChartPageTest.js <chart_test_server>
"use strict";

const assert = require("node:assert/strict");
const { spawn, execFileSync } = require("node:child_process");
const fs = require("node:fs");
const os = require("node:os");
const path = require("node:path");
const readline = require("node:readline");

const nodeModules = process.env.QUILLET_NODE_MODULES || path.join(__dirname, "..", "..", "node_modules");
const { chromium } = require(path.join(nodeModules, "playwright-core"));

const serverProgram = process.argv[2];
const artefacts = path.join(process.env.QUILLET_TEST_ARTEFACTS || os.tmpdir(), "chart-page");

// A run's script as the analysis writes it: two days, one sender, ten receivers with 7 mails each.
const RUN_SCRIPT =
    "var GeneralLabel = ['8-25','8-26',];\r\n" +
    "var DataSent = [0,3,];\r\n" +
    "var DataReceived = [2,0,];\r\n" +
    'var SenderLabel = ["billing",];\r\n' +
    "var DataSender = [2,];\r\n" +
    'var ReceiverLabel = ["office","r2","r3","r4","r5","r6","r7","r8","r9","J\u00fcrgen",];\r\n' +
    "var DataReceiver = [7,7,7,7,7,7,7,7,7,7,];\r\n";

// A "Today" run that found no mail: every count 0, no contacts.
const EMPTY_RUN_SCRIPT =
    "var GeneralLabel = ['0','1','2',];\r\n" +
    "var DataSent = [0,0,0,];\r\n" +
    "var DataReceived = [0,0,0,];\r\n" +
    "var SenderLabel = [];\r\n" +
    "var DataSender = [];\r\n" +
    "var ReceiverLabel = [];\r\n" +
    "var DataReceiver = [];\r\n";

// A run whose start lay after its end: no period at all.
const NO_PERIOD_SCRIPT =
    "var GeneralLabel = [];\r\nvar DataSent = [];\r\nvar DataReceived = [];\r\n" +
    "var SenderLabel = [];\r\nvar DataSender = [];\r\nvar ReceiverLabel = [];\r\nvar DataReceiver = [];\r\n";

// Labels without counts: only the label arrays decide whether a tab draws.
const LABELS_ONLY_SCRIPT =
    "var GeneralLabel = ['2013',];\r\nvar DataSent = [];\r\nvar DataReceived = [];\r\n" +
    "var SenderLabel = [\"a\",];\r\nvar DataSender = [];\r\nvar ReceiverLabel = [];\r\nvar DataReceiver = [];\r\n";

const RED = [0xf7, 0x46, 0x4a];
const GREY = [0x4d, 0x53, 0x60];
const PURPLE = [0x7d, 0x4f, 0x6d];

function startServer(scriptFile) {
    const child = spawn(serverProgram, [scriptFile], { stdio: ["pipe", "pipe", "inherit"] });
    return new Promise((resolve, reject) => {
        child.on("error", reject);
        child.on("exit", (code) => reject(new Error("chart_test_server ended with " + code)));
        readline.createInterface({ input: child.stdout }).once("line", (url) => resolve({ child, url }));
    });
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

// Waits until `condition()` holds, polling; fails with `what` after `ms`.
async function until(condition, what, ms = 10000) {
    const deadline = Date.now() + ms;
    while (!condition()) {
        if (Date.now() > deadline) {
            throw new Error("timed out waiting for " + what);
        }
        await new Promise((resolve) => setTimeout(resolve, 20));
    }
}

// The page's one chart, its bars and its value axis, read once a chart is drawn and the chart
// library has no animation left to run.
async function chartState(page) {
    await page.waitForFunction(
        () => typeof Chart !== "undefined" && Object.keys(Chart.instances).length > 0 &&
            Chart.animationService.animations.length === 0,
        null, { timeout: 10000 });
    return page.evaluate(() => {
        const charts = Object.keys(Chart.instances).map((id) => Chart.instances[id]);
        const chart = charts[charts.length - 1];
        const scale = chart.scale;
        return {
            charts: charts.length,
            datasets: chart.datasets.map((d) =>
                d.bars.map((b) => ({ value: b.value, y: b.y, base: b.base, label: b.label }))
            ),
            yLabels: scale.yLabels.slice(),
            top: scale.calculateY(scale.max),
            bottom: scale.calculateY(0),
            axisRow: Math.round(scale.endPoint - 3),
            classes: ["GenBtn", "SenderBtn", "ReceiverBtn"].map((id) => document.getElementById(id).className),
            legend: document.getElementById("TagDiv").style.display,
        };
    });
}

// How many separate runs of a bar colour cross one row of the canvas, and how many pixels of it the
// whole canvas holds.
async function colourOnCanvas(page, rgb, row) {
    return page.evaluate(
        ({ rgb, row }) => {
            const canvas = document.getElementById("canvas");
            const ratio = window.devicePixelRatio || 1;
            const data = canvas.getContext("2d").getImageData(0, 0, canvas.width, canvas.height).data;
            const same = (i) => data[i] === rgb[0] && data[i + 1] === rgb[1] && data[i + 2] === rgb[2];
            let pixels = 0;
            for (let i = 0; i < data.length; i += 4) {
                pixels += same(i) ? 1 : 0;
            }
            let runs = 0;
            let inside = false;
            const y = Math.round(row * ratio);
            for (let x = 0; x < canvas.width; ++x) {
                const hit = same((y * canvas.width + x) * 4);
                runs += hit && !inside ? 1 : 0;
                inside = hit;
            }
            return { pixels, runs };
        },
        { rgb, row }
    );
}

function axisLabels(step, places) {
    const labels = [""];
    for (let i = 1; i <= 10; ++i) {
        labels.push((i * step).toFixed(places));
    }
    return labels;
}

async function shot(page, name) {
    await page.screenshot({ path: path.join(artefacts, name + ".png") });
}

// A page of its own on a server of its own that holds this script, with every alert collected.
async function withRunPage(browser, folder, name, script, pageOptions, check) {
    const scriptFile = path.join(folder, name + ".js");
    fs.writeFileSync(scriptFile, script, "utf8");
    const { child, url } = await startServer(scriptFile);
    const context = await browser.newContext(pageOptions);
    try {
        const page = await context.newPage();
        const alerts = [];
        page.on("dialog", async (dialog) => {
            alerts.push(dialog.message());
            await dialog.accept();
        });
        const errors = [];
        page.on("pageerror", (error) => errors.push(String(error)));
        await page.goto(url.replace(/^Http/, "http"));
        await check(page, alerts);
        assert.deepEqual(errors, []);
    } finally {
        await context.close();
        child.removeAllListeners("exit");
        child.stdin.end();
    }
}

// Counts that are all 0 still give an axis (that of a largest count of 1) and bars on the base line;
// on a screen of pixel ratio 2 every new chart keeps the canvas at 700 x 300 pixels of the page.
async function emptyRuns(browser, folder) {
    await withRunPage(browser, folder, "empty", EMPTY_RUN_SCRIPT, { viewport: { width: 800, height: 420 },
        deviceScaleFactor: 2 }, async (page, alerts) => {
        let state = await chartState(page);
        assert.deepEqual(state.datasets.map((d) => d.map((b) => b.value)), [[0, 0, 0], [0, 0, 0]]);
        assert.deepEqual(state.yLabels, axisLabels(0.1, 1));
        for (const bar of state.datasets.flat()) {
            assert.equal(bar.y, state.bottom);
        }
        await shot(page, "empty-run-general");
        await page.click("#SenderBtn");
        await page.click("#ReceiverBtn");
        await page.click("#GenBtn");
        await page.click("#GenBtn");
        state = await chartState(page);
        assert.deepEqual(alerts, ["No Top Sender data found", "No Top Receiver data found"]);
        assert.deepEqual(state.classes, ["current", "", ""]);
        assert.equal(state.charts, 1);
        const canvas = await page.evaluate(() => {
            const c = document.getElementById("canvas");
            const r = c.getBoundingClientRect();
            return [c.width, c.height, r.width, r.height];
        });
        assert.deepEqual(canvas, [1400, 600, 700, 300]);
    });
    await withRunPage(browser, folder, "labels-only", LABELS_ONLY_SCRIPT, { viewport: { width: 800, height: 420 } },
        async (page, alerts) => {
            let state = await chartState(page);
            assert.deepEqual(state.datasets, [[], []]);
            assert.deepEqual(state.classes, ["current", "", ""]);
            await page.click("#SenderBtn");
            state = await chartState(page);
            assert.deepEqual(state.datasets, [[]]);
            assert.deepEqual(state.classes, ["", "current", ""]);
            assert.equal(state.legend, "none");
            assert.deepEqual(alerts, []);
        });
    // Without any period the General tab alerts as soon as the page has loaded, and nothing is drawn.
    await withRunPage(browser, folder, "no-period", NO_PERIOD_SCRIPT, { viewport: { width: 800, height: 420 } },
        async (page, alerts) => {
            await until(() => alerts.length > 0, "the alert of the General tab");
            assert.deepEqual(alerts, ["No Top General data found"]);
            assert.equal(await page.evaluate(() => Object.keys(Chart.instances).length), 0);
            assert.deepEqual(
                await page.evaluate(() => ["GenBtn", "SenderBtn", "ReceiverBtn"].map(
                    (id) => document.getElementById(id).className)),
                ["current", "", ""]
            );
        });
}

// The tabs from the keyboard: Tab reaches each, and Space chooses it as Enter does, without scrolling
// the page (the view of the desktop program is just the page's size, so a scroll would hide the tabs).
async function keyboard(browser, folder) {
    await withRunPage(browser, folder, "keyboard", RUN_SCRIPT, { viewport: { width: 800, height: 300 } },
        async (page, alerts) => {
            await chartState(page);
            const classes = () => page.evaluate(() => ["GenBtn", "SenderBtn", "ReceiverBtn"].map(
                (id) => document.getElementById(id).className));
            for (const [id, key, expected, values] of [
                ["#SenderBtn", "Space", ["", "current", ""], [[2]]],
                ["#ReceiverBtn", "Space", ["", "", "current"], [Array(10).fill(7)]],
                ["#GenBtn", "Space", ["current", "", ""], [[0, 3], [2, 0]]],
                ["#ReceiverBtn", "Enter", ["", "", "current"], [Array(10).fill(7)]],
                ["#SenderBtn", "Enter", ["", "current", ""], [[2]]],
            ]) {
                await page.focus(id);
                await page.keyboard.press(key);
                const state = await chartState(page);
                assert.deepEqual(await classes(), expected, key + " on " + id);
                assert.deepEqual(state.datasets.map((d) => d.map((b) => b.value)), values, key + " on " + id);
                assert.equal(await page.evaluate(() => window.scrollY), 0, key + " on " + id + " scrolled");
                assert.equal(state.charts, 1);
            }
            assert.deepEqual(alerts, []);
        });
}

async function main() {
    fs.mkdirSync(artefacts, { recursive: true });
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), "quillet-chart-"));
    const scriptFile = path.join(folder, "rawdata.js");
    fs.writeFileSync(scriptFile, RUN_SCRIPT, "utf8");

    const { child, url } = await startServer(scriptFile);
    const browser = await chromium.launch(launchOptions());
    try {
        assert.match(url, /^Http:\/\/127\.0\.0\.1:\d+\/4242l\/[0-9a-f]{32}\/index\.html$/);
        const page = await browser.newPage({ viewport: { width: 800, height: 420 } });
        const alerts = [];
        page.on("dialog", async (dialog) => {
            alerts.push(dialog.message());
            await dialog.accept();
        });
        const errors = [];
        page.on("pageerror", (error) => errors.push(String(error)));

        // The run's script, served once to the page that carries the secret.
        await page.goto(url.replace(/^Http/, "http"));
        let state = await chartState(page);
        assert.deepEqual(
            await page.evaluate(() => [GeneralLabel, DataSent, DataReceived, SenderLabel, DataSender]),
            [["8-25", "8-26"], [0, 3], [2, 0], ["billing"], [2]]
        );
        assert.equal(await page.evaluate(() => ReceiverLabel[9]), "J\u00fcrgen");
        assert.deepEqual(state.datasets.map((d) => d.map((b) => b.value)), [[0, 3], [2, 0]]);
        assert.deepEqual(state.yLabels, axisLabels(0.3, 1));
        await shot(page, "run-general");

        await page.click("#SenderBtn");
        state = await chartState(page);
        assert.deepEqual(state.datasets.map((d) => d.map((b) => b.value)), [[2]]);
        assert.deepEqual(state.yLabels, axisLabels(0.2, 1));
        assert.deepEqual(state.classes, ["", "current", ""]);
        assert.equal(state.legend, "none");
        await shot(page, "run-top-sender");

        await page.click("#ReceiverBtn");
        state = await chartState(page);
        assert.equal(state.charts, 1, "earlier charts are destroyed");
        assert.deepEqual(state.datasets[0].map((b) => b.value), Array(10).fill(7));
        assert.deepEqual(state.yLabels, axisLabels(0.7, 1));
        assert.equal(state.yLabels[10], "7.0");
        for (const bar of state.datasets[0]) {
            assert.equal(bar.y, state.top, "a count of 7 reaches the top of the 0..7 axis");
        }
        assert.equal((await colourOnCanvas(page, PURPLE, state.axisRow)).runs, 10);
        await shot(page, "run-top-receiver");
        assert.deepEqual(alerts, []);

        // A reload: the slot is empty now, so the page gets the sample script.
        await page.goto(url.replace(/^Http/, "http").replace("/4242l/", "/4243l/"));
        state = await chartState(page);
        assert.deepEqual(await page.evaluate(() => GeneralLabel), [
            "8-25", "8-26", "8-27", "8-28", "8-29", "8-30", "8-31", "9-1",
        ]);
        assert.deepEqual(state.datasets[0], [], "no sent bars");
        assert.deepEqual(state.datasets[1].map((b) => b.value), [3, 3, 5, 3, 3, 3, 3, 3]);
        assert.deepEqual(state.yLabels, axisLabels(0.5, 1));
        assert.equal(state.yLabels[1], "0.5");
        assert.equal(state.yLabels[10], "5.0");
        assert.deepEqual(state.classes, ["current", "", ""]);
        assert.equal(state.legend, "");
        assert.deepEqual(await colourOnCanvas(page, RED, state.axisRow), { pixels: 0, runs: 0 });
        assert.equal((await colourOnCanvas(page, GREY, state.axisRow)).runs, 8);
        await shot(page, "sample-general");

        // The layout of the tabs and the chart box.
        const boxes = await page.evaluate(() =>
            ["GenBtn", "SenderBtn", "ReceiverBtn", "canvas"].map((id) => {
                const r = document.getElementById(id).getBoundingClientRect();
                return [r.left, r.top, r.width, r.height];
            })
        );
        for (let i = 0; i < 3; ++i) {
            assert.deepEqual(boxes[i].slice(2), [110, 30]);
            assert.equal(boxes[i][1], boxes[0][1]);
            assert.equal(boxes[i][0] - boxes[0][0], 120 * i);
        }
        assert.deepEqual(boxes[3].slice(2), [700, 300]);
        const container = await page.evaluate(() => {
            const r = document.querySelector(".chart-container").getBoundingClientRect();
            return [r.width, r.height];
        });
        assert.deepEqual(container, [720, 340]);

        // Top Sender has no data in the sample: an alert, and nothing else changes.
        await page.click("#SenderBtn");
        state = await chartState(page);
        assert.deepEqual(alerts, ["No Top Sender data found"]);
        assert.deepEqual(state.classes, ["current", "", ""]);
        assert.equal(state.legend, "");
        assert.deepEqual(state.datasets[1].map((b) => b.value), [3, 3, 5, 3, 3, 3, 3, 3]);
        await shot(page, "sample-top-sender");

        await page.click("#ReceiverBtn");
        state = await chartState(page);
        assert.deepEqual(state.classes, ["", "", "current"]);
        assert.equal(state.legend, "none");
        assert.equal(state.datasets[0].length, 7);
        for (const bar of state.datasets[0]) {
            assert.equal(bar.value, 1);
            assert.equal(bar.y, state.top, "a count of 1 reaches the top of the 0..1 axis");
            assert.equal(bar.base, state.bottom);
        }
        assert.deepEqual(state.yLabels, axisLabels(0.1, 1));
        assert.equal((await colourOnCanvas(page, PURPLE, state.axisRow)).runs, 7);
        await shot(page, "sample-top-receiver");

        // Back to General: the legend is shown again.
        await page.click("#GenBtn");
        state = await chartState(page);
        assert.deepEqual(state.classes, ["current", "", ""]);
        assert.equal(state.legend, "");
        assert.equal(await page.isVisible("#TagDiv"), true);
        assert.equal(state.datasets[1].length, 8);
        assert.equal(state.charts, 1);

        assert.deepEqual(alerts, ["No Top Sender data found"]);
        assert.deepEqual(errors, []);

        await keyboard(browser, folder);
        await emptyRuns(browser, folder);
    } finally {
        await browser.close();
        child.removeAllListeners("exit");
        child.stdin.end();
        fs.rmSync(folder, { recursive: true, force: true });
    }
}

main().then(
    () => console.log("chart page: all checks passed; screenshots in " + artefacts),
    (error) => {
        console.error(error);
        process.exit(1);
    }
);
