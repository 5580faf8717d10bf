// The launcher page in headless Chromium, with a stand-in for the shell's
// bridge: snapshots go in through the status event and the reply to
// `launcher_status`, in whatever order a test chooses, and the look is read
// back from the DOM, computed styles and screenshots.
//
// Environment: KESTRUNE_CHROMIUM (default /usr/bin/chromium),
// KESTRUNE_SCREENSHOT_DIR (default: a temporary directory; the paths are
// printed so the pictures can be looked at).
import { test, before, after, beforeEach } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const pageUrl = pathToFileURL(join(here, "..", "..", "launcher", "index.html")).href;
const screenshotDir = process.env.KESTRUNE_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), "kestrune-shots-"));

// The stand-in bridge. `launcher_status` answers with a promise the test
// settles; every call is recorded.
const fakeShell = () => {
  const listeners = {};
  const calls = [];
  let settle;
  const statusReply = new Promise((resolve, reject) => (settle = { resolve, reject }));
  window.__test = {
    calls,
    listeners,
    reply: (status) => settle.resolve(status),
    refuse: (text) => settle.reject(text),
    emit: (payload) => (listeners["launcher://status"] || []).forEach((h) => h({ event: "launcher://status", payload })),
  };
  window.__SHELL__ = {
    core: {
      invoke: (name, args) => {
        calls.push(name);
        return name === "launcher_status" ? statusReply : new Promise(() => {});
      },
    },
    event: {
      listen: (name, handler) => {
        (listeners[name] ||= []).push(handler);
        return Promise.resolve(() => {});
      },
    },
  };
};

let context;
let page;
let profile;

before(async () => {
  profile = mkdtempSync(join(tmpdir(), "kestrune-chromium-"));
  mkdirSync(screenshotDir, { recursive: true });
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.KESTRUNE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--no-first-run",
    ],
    viewport: { width: 800, height: 600 },
  });
});

after(async () => {
  await context?.close();
  if (profile) rmSync(profile, { recursive: true, force: true });
});

beforeEach(async () => {
  await page?.close();
  page = await context.newPage();
  await page.addInitScript(fakeShell);
  await page.goto(pageUrl);
});

const emit = (status) => page.evaluate((s) => window.__test.emit(s), status);
const reply = (status) => page.evaluate((s) => window.__test.reply(s), status);
const settle = () => page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
const snapshot = (seq, fields = {}) => ({ seq, phase: "downloading", message: "", progress: null, detail: null, ...fields });

// What the user sees, read from the DOM.
const look = () =>
  page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    return {
      message: $("message").textContent,
      messageHtml: $("message").innerHTML,
      trackHidden: $("track").hidden,
      sweeping: $("track").classList.contains("indeterminate"),
      barWidth: $("bar").style.width,
      barAnimation: getComputedStyle($("bar")).animationName,
      errorHidden: $("error").hidden,
      errorShown: getComputedStyle($("error")).display !== "none",
      trackShown: getComputedStyle($("track")).display !== "none",
      detail: $("detail").textContent,
      detailHtml: $("detail").innerHTML,
      retryDisabled: $("retry").disabled,
    };
  });

const INITIAL = {
  message: "Starting…",
  messageHtml: "Starting…",
  trackHidden: false,
  sweeping: true,
  barWidth: "",
  barAnimation: "slide",
  errorHidden: true,
  errorShown: false,
  trackShown: true,
  detail: "",
  detailHtml: "",
  retryDisabled: false,
};

test("at load: one subscription, one status call, the initial look", async () => {
  assert.deepEqual(await look(), INITIAL);
  assert.deepEqual(await page.evaluate(() => window.__test.calls), ["launcher_status"]);
  assert.deepEqual(await page.evaluate(() => Object.keys(window.__test.listeners)), ["launcher://status"]);
  // The status before the first change is accepted and changes nothing.
  await reply({ seq: 0, phase: "checking", message: "", progress: null, detail: null });
  await settle();
  assert.deepEqual(await look(), INITIAL);
});

test("newest snapshot wins, whatever the order of event and reply", async () => {
  await emit(snapshot(5, { message: "five" }));
  await reply(snapshot(4, { message: "four" }));
  await settle();
  assert.equal((await look()).message, "five");
  await emit(snapshot(5, { message: "five again" }));
  assert.equal((await look()).message, "five");

  // The same snapshot through both paths is rendered once: a press of Retry
  // after the first delivery stays in force through the second.
  await emit(snapshot(6, { phase: "error", message: "failed", detail: "boom" }));
  await page.click("#retry");
  await emit(snapshot(6, { phase: "error", message: "failed", detail: "boom" }));
  assert.equal((await look()).retryDisabled, true);

  // An empty or missing message keeps the line; a missing payload changes nothing.
  await emit(snapshot(7, { message: "" }));
  assert.equal((await look()).message, "failed");
  await emit(null);
  await emit(undefined);
  assert.equal((await look()).message, "failed");
});

test("bar widths and the sweep", async () => {
  const cases = [
    [0, "0%"],
    [0.125, "13%"],
    [0.42, "42%"],
    [0.005, "1%"],
    [1, "100%"],
    [1.7, "170%"], // not clamped by the page; the track clips it
  ];
  let seq = 1;
  for (const [progress, width] of cases) {
    await emit(snapshot(seq++, { progress }));
    const now = await look();
    assert.equal(now.barWidth, width, `progress ${progress}`);
    assert.equal(now.sweeping, false);
    assert.equal(now.barAnimation, "none");
  }
  const clipped = await page.evaluate(() => {
    const track = document.getElementById("track").getBoundingClientRect();
    const bar = document.getElementById("bar").getBoundingClientRect();
    return { track: track.width, bar: bar.width, overflow: getComputedStyle(document.getElementById("track")).overflow };
  });
  assert.equal(clipped.track, 240);
  assert.equal(clipped.overflow, "hidden");

  for (const progress of [null, undefined, "0.5"]) {
    await emit(snapshot(seq++, { progress }));
    const now = await look();
    assert.equal(now.sweeping, true, `progress ${progress}`);
    assert.equal(now.barWidth, "");
    assert.equal(now.barAnimation, "slide");
  }
});

test("error look and back", async () => {
  await emit(snapshot(1, { phase: "error", message: "Kestrune could not start", detail: null }));
  assert.deepEqual(await look(), {
    ...INITIAL,
    message: "Kestrune could not start",
    messageHtml: "Kestrune could not start",
    trackHidden: true,
    trackShown: false,
    errorHidden: false,
    errorShown: true,
  });
  await emit(snapshot(2, { phase: "error", detail: "start engine: boom" }));
  assert.equal((await look()).detail, "start engine: boom");
  await emit(snapshot(3, { phase: "starting", message: "Starting Kestrune…" }));
  assert.deepEqual(await look(), { ...INITIAL, message: "Starting Kestrune…", messageHtml: "Starting Kestrune…" });
});

test("markup is shown as text", async () => {
  const message = "<b>bold</b> & <i>co</i>";
  const detail = '<img src=x onerror="window.__pwned=1"> line\n<script>window.__pwned=2</script>';
  await emit(snapshot(1, { phase: "error", message, detail }));
  await settle();
  const now = await look();
  assert.equal(now.message, message);
  assert.equal(now.messageHtml, "&lt;b&gt;bold&lt;/b&gt; &amp; &lt;i&gt;co&lt;/i&gt;");
  assert.equal(now.detail, detail);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#message *, #detail *").length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test("Retry is disabled from the press until the next snapshot", async () => {
  await emit(snapshot(1, { phase: "error", message: "failed", detail: "boom" }));
  await page.click("#retry");
  assert.equal((await look()).retryDisabled, true);
  // A second press does nothing while disabled.
  await page.click("#retry", { force: true });
  assert.deepEqual(await page.evaluate(() => window.__test.calls), ["launcher_status", "launcher_retry"]);
  // The next accepted snapshot enables it again, even another error.
  await emit(snapshot(2, { phase: "error", message: "failed again", detail: "boom" }));
  assert.equal((await look()).retryDisabled, false);
  const styles = await page.evaluate(() => {
    const retry = document.getElementById("retry");
    retry.disabled = true;
    const disabled = getComputedStyle(retry);
    return { opacity: disabled.opacity, cursor: disabled.cursor };
  });
  assert.deepEqual(styles, { opacity: "0.5", cursor: "default" });
});

test("a refused status call renders nothing; events still do", async () => {
  await page.evaluate(() => window.__test.refuse("Command launcher_status not allowed by ACL"));
  await settle();
  assert.deepEqual(await look(), INITIAL);
  await emit(snapshot(1, { message: "Checking for updates…" }));
  assert.equal((await look()).message, "Checking for updates…");
});

test("without the bridge the page keeps its initial look", async () => {
  const bare = await context.newPage();
  const errors = [];
  bare.on("pageerror", (error) => errors.push(error.message));
  await bare.goto(pageUrl);
  assert.equal(await bare.textContent("#message"), "Starting…");
  assert.equal(await bare.evaluate(() => document.getElementById("error").hidden), true);
  assert.equal(errors.length, 1);
  await bare.close();
});

test("long details scroll inside their block, and only they can be selected", async () => {
  const detail = Array.from({ length: 60 }, (_, i) => `line ${i} ${"x".repeat(200)}`).join("\n");
  await emit(snapshot(1, { phase: "error", message: "failed", detail }));
  const box = await page.evaluate(() => {
    const pre = document.getElementById("detail");
    return {
      height: pre.getBoundingClientRect().height,
      scrolls: pre.scrollHeight > pre.clientHeight,
      wraps: pre.scrollWidth <= pre.clientWidth,
      preSelect: getComputedStyle(pre).userSelect,
      bodySelect: getComputedStyle(document.body).userSelect,
    };
  });
  assert.equal(box.height, 220);
  assert.equal(box.scrolls, true);
  assert.equal(box.wraps, true);
  assert.equal(box.preSelect, "text");
  assert.equal(box.bodySelect, "none");
});

// Reads one pixel of a PNG by drawing it on a canvas.
async function pixel(png, x, y) {
  return page.evaluate(
    async ({ data, x, y }) => {
      const image = new Image();
      image.src = `data:image/png;base64,${data}`;
      await image.decode();
      const canvas = document.createElement("canvas");
      canvas.width = image.width;
      canvas.height = image.height;
      const context2d = canvas.getContext("2d");
      context2d.drawImage(image, 0, 0);
      return Array.from(context2d.getImageData(x, y, 1, 1).data.slice(0, 3));
    },
    { data: png.toString("base64"), x, y },
  );
}

const hex = (rgb) => "#" + rgb.map((v) => v.toString(16).padStart(2, "0")).join("");

for (const [scheme, colours] of [
  ["light", { bg: "#fafafa", panel: "#f4f4f5", button: "#18181b" }],
  ["dark", { bg: "#0a0a0b", panel: "#18181b", button: "#fafafa" }],
]) {
  test(`${scheme} colour scheme`, async () => {
    await page.emulateMedia({ colorScheme: scheme });
    await page.addStyleTag({ content: "*, *::before, *::after { animation-play-state: paused !important; }" });
    await emit(snapshot(1, { progress: 0.42, message: "Downloading Kestrune engine… 21 / 50 MB" }));
    await page.waitForTimeout(200); // the 120 ms width transition
    const progressShot = await page.screenshot();
    writeFileSync(join(screenshotDir, `launcher-${scheme}-progress.png`), progressShot);

    await emit(snapshot(2, { phase: "error", message: "Kestrune could not start", detail: "start engine: port 47231 is busy" }));
    const errorShot = await page.screenshot();
    const errorPath = join(screenshotDir, `launcher-${scheme}-error.png`);
    writeFileSync(errorPath, errorShot);
    console.log(`screenshots: ${join(screenshotDir, `launcher-${scheme}-*.png`)}`);

    // Background in a corner; the detail panel and the button at their centres.
    const boxes = await page.evaluate(() => {
      const centre = (id) => {
        const r = document.getElementById(id).getBoundingClientRect();
        return { x: Math.round(r.left + 4), y: Math.round(r.top + 4), cx: Math.round(r.left + r.width / 2), cy: Math.round(r.top + r.height / 2) };
      };
      return { detail: centre("detail"), retry: centre("retry") };
    });
    assert.equal(hex(await pixel(progressShot, 5, 5)), colours.bg);
    assert.equal(hex(await pixel(errorShot, 5, 5)), colours.bg);
    assert.equal(hex(await pixel(errorShot, boxes.detail.x + 4, boxes.detail.y + 4)), colours.panel);
    assert.equal(hex(await pixel(errorShot, boxes.retry.x + 4, boxes.retry.cy)), colours.button);
  });
}
