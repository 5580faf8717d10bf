// The sample engine's page in headless Chromium: the engine runs on a free
// loopback port, a stand-in bridge offers a pending bundle and refuses the
// refresh with a test's error text, and the error box must hold that text
// inside the page's column, however long its unbroken runs are.
//
// Environment: KESTRUNE_CHROMIUM (default /usr/bin/chromium),
// KESTRUNE_SCREENSHOT_DIR (default: a temporary directory).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { mkdtempSync, mkdirSync, rmSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const here = dirname(fileURLToPath(import.meta.url));
const serverJs = join(here, "..", "..", "engine", "server.js");
const screenshotDir = process.env.KESTRUNE_SCREENSHOT_DIR || mkdtempSync(join(tmpdir(), "kestrune-shots-"));

const freePort = () =>
  new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once("error", reject);
    probe.listen(0, "127.0.0.1", () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });

// The engine prints its "listening" line once it accepts connections.
const startEngine = (port) =>
  new Promise((resolve, reject) => {
    const child = spawn(process.execPath, [serverJs], {
      env: { ...process.env, HOSTNAME: "127.0.0.1", PORT: String(port), KESTRUNE_BUNDLE_VERSION: "1.0.0" },
      stdio: ["ignore", "pipe", "inherit"],
    });
    child.once("error", reject);
    child.once("exit", (code) => reject(new Error(`the engine exited ${code}`)));
    child.stdout.on("data", (chunk) => {
      if (String(chunk).includes("listening")) resolve(child);
    });
  });

// `apply_pending_update` is refused with window.__refusal; everything else
// the page asks for at load answers as a launcher with a pending bundle would.
const fakeShell = () => {
  window.__SHELL__ = {
    core: {
      invoke: (name) => {
        if (name === "ota_status") return Promise.resolve({ pendingVersion: "1.0.1" });
        if (name === "apply_pending_update") return Promise.reject(window.__refusal);
        return new Promise(() => {});
      },
    },
    event: { listen: () => Promise.resolve(() => {}) },
  };
};

let engine;
let browser;
let origin;

before(async () => {
  const port = await freePort();
  engine = await startEngine(port);
  origin = `http://127.0.0.1:${port}/`;
  mkdirSync(screenshotDir, { recursive: true });
  browser = await chromium.launch({
    executablePath: process.env.KESTRUNE_CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--no-first-run"],
  });
});

after(async () => {
  await browser?.close();
  engine?.kill();
});

test("a failed refresh's text wraps inside its box", async () => {
  const dir = "/home/someone/.local/share/com.orbelline.maelvarn/bundles/staging/";
  const cases = [
    ["a long path", `install bundle: create dir ${dir.repeat(3)}v1.0.1: No space left on device`],
    ["one unbroken run", `download bundle: ${"x".repeat(400)}`],
    ["lines of their own", "first line\nsecond line"],
  ];
  const page = await browser.newPage({ viewport: { width: 800, height: 600 } });
  await page.addInitScript(fakeShell);
  await page.goto(origin);
  await page.waitForSelector("#bundle-update:not([hidden])");
  for (const [name, text] of cases) {
    await page.evaluate((t) => (window.__refusal = t), text);
    await page.click("#apply");
    await page.waitForFunction(() => !document.getElementById("apply").disabled);
    await page.screenshot({ path: join(screenshotDir, `engine-refresh-failed-${name.replaceAll(" ", "-")}.png`) });
    const box = await page.evaluate(() => {
      const error = document.getElementById("apply-error");
      const notice = document.getElementById("bundle-update").getBoundingClientRect();
      const range = document.createRange();
      range.selectNodeContents(error);
      const text = range.getBoundingClientRect();
      return {
        text: error.textContent,
        overflow: error.scrollWidth - error.clientWidth,
        textRight: text.right,
        noticeRight: notice.right,
        pageOverflow: document.documentElement.scrollWidth - document.documentElement.clientWidth,
      };
    });
    assert.equal(box.text, text, name);
    assert.equal(box.overflow, 0, `${name}: the error box scrolls sideways`);
    assert.ok(box.textRight <= box.noticeRight, `${name}: the text ends at ${box.textRight}, the box at ${box.noticeRight}`);
    assert.equal(box.pageOverflow, 0, `${name}: the page scrolls sideways`);
  }
  await page.close();
});
