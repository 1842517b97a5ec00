// The dialog pages in a real browser: pinsheet's page with its start-up
// script and dropsheet's rendered page, in headless Chromium, with the
// native bound functions replaced by recorders. No server runs: the
// browser's requests to the page's address are answered here.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { chromium } from "playwright-core";

const SOURCE = process.env.ZORV_SOURCE || path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
const PIN_UI = path.join(SOURCE, "src/dialogs/pinsheet/ui");
const KEYS = fs.readFileSync(path.join(SOURCE, "src/dialogs/pinsheet/keys.js"), "utf8");
const ORIGIN = "http://127.0.0.1:8765";
const NONCE = "0123456789abcdef0123456789abcdef";
const ARTEFACTS = process.env.ZORV_ARTEFACTS || "";

const RECORDERS = `
  window.__calls = [];
  for (const name of ["closeWindow", "submitSelection", "cancelDialog"]) {
    window[name] = (...args) => { window.__calls.push([name, ...args]); return Promise.resolve(); };
  }`;

let browser;
before(async () => {
  browser = await chromium.launch({
    executablePath: process.env.ZORV_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
});
after(async () => {
  await browser?.close();
});

const TYPES = { ".html": "text/html", ".css": "text/css", ".js": "text/javascript", ".svg": "image/svg+xml" };

// pinsheet's page, answering /api/token-info with `info` (null: a failed
// request); returns the page and the submissions it makes.
async function openPinPage(info) {
  const context = await browser.newContext({ viewport: { width: 700, height: 480 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: ORIGIN });
  const page = await context.newPage();
  const submissions = [];
  const headers = [];
  await context.addInitScript(KEYS);
  await context.addInitScript(RECORDERS);
  await page.route(ORIGIN + "/**", async (route) => {
    const url = new URL(route.request().url());
    if (url.pathname.startsWith("/api/")) headers.push(route.request().headers()["x-dialog-nonce"]);
    if (url.pathname === "/api/token-info") {
      if (info === null) return route.fulfill({ status: 500, body: "boom" });
      return route.fulfill({ contentType: "application/json", body: JSON.stringify(info) });
    }
    if (url.pathname === "/api/submit-pin") {
      submissions.push({ type: route.request().headers()["content-type"], body: route.request().postDataJSON() });
      return route.fulfill({ contentType: "application/json", body: '{"action":"close","status":"ok"}' });
    }
    const file = url.pathname.startsWith("/static/") ? url.pathname.slice(1) : "index.html";
    const full = path.join(PIN_UI, file);
    if (!fs.existsSync(full)) return route.fulfill({ status: 404, body: "404 page not found" });
    return route.fulfill({ contentType: TYPES[path.extname(full)], body: fs.readFileSync(full) });
  });
  await page.goto(`${ORIGIN}/?t=1700000000&n=${NONCE}`);
  await page.waitForSelector("#content:not([hidden])");
  return { page, context, submissions, headers };
}

function tokenInfo(overrides) {
  return {
    mode: "input", label: "PIN", manufacturer: "Velkor Inc.", maxSignatures: 0, sadExpiresIn: 0,
    showNumSignatures: true, showSadValidity: true, promptType: "", defaultNumSignatures: 0, ...overrides,
  };
}

const visible = (page, sel) => page.locator(sel).isVisible();

test("validity sentences follow the mode, the factor and the lifetime", async () => {
  const cases = [
    [{ sadExpiresIn: 300, promptType: "pin-only", maxSignatures: 5, defaultNumSignatures: 3 },
      "Once the PIN is entered, the specified number of signatures will remain authorised for the next 5 minutes."],
    [{ sadExpiresIn: 3600, promptType: "pin-only", maxSignatures: 1, showNumSignatures: false },
      "After you enter the PIN, you can sign for the next 1 hour."],
    [{ mode: "authorize", label: "OTP", sadExpiresIn: 7200, maxSignatures: 5 },
      "Once the OTP is entered, the specified number of signatures will remain authorised for the next 2 hours."],
    [{ mode: "authorize", label: "OTP", sadExpiresIn: 90, showNumSignatures: false },
      "After you enter the OTP, you can sign for the next 90 seconds."],
    [{ mode: "authorize", sadExpiresIn: 86400 }, /for the next 1 day\.$/],
    [{ mode: "authorize", sadExpiresIn: 172800 }, /for the next 2 days\.$/],
    [{ mode: "authorize", sadExpiresIn: 60 }, /for the next 1 minute\.$/],
    [{ mode: "authorize", sadExpiresIn: 3660 }, /for the next 61 minutes\.$/],
    // No sentence: a PIN that a one-time password follows, a plain prompt,
    // no lifetime, or the sentence switched off.
    [{ sadExpiresIn: 300, promptType: "pin-continue" }, null],
    [{ sadExpiresIn: 300 }, null],
    [{ mode: "authorize" }, null],
    [{ mode: "authorize", sadExpiresIn: 300, showSadValidity: false }, null],
  ];
  for (const [overrides, want] of cases) {
    const { page, context } = await openPinPage(tokenInfo(overrides));
    const shown = await visible(page, "#validity");
    if (want === null) {
      assert.equal(shown, false, JSON.stringify(overrides));
    } else {
      assert.equal(shown, true, JSON.stringify(overrides));
      const text = await page.locator("#validity").innerText();
      if (want instanceof RegExp) assert.match(text, want); else assert.equal(text, want);
      assert.equal(await page.locator("#validity em").count(), 1);  // the duration is emphasised
    }
    await context.close();
  }
});

test("the number field keeps to 1 .. the largest number", async () => {
  const { page, context, submissions } = await openPinPage(
    tokenInfo({ promptType: "pin-only", sadExpiresIn: 300, maxSignatures: 5, defaultNumSignatures: 3 }));
  const count = page.locator("#count");
  assert.equal(await count.inputValue(), "3");
  for (const [typed, corrected] of [["9", "5"], ["0", "1"], ["", "1"], ["4", "4"], ["12", "5"]]) {
    await count.fill(typed);
    await page.locator("#pin").focus();  // leaving the field corrects it
    assert.equal(await count.inputValue(), corrected, `typed ${typed}`);
  }
  // Typing accepts digits only.
  await count.fill("");
  await count.pressSequentially("2a-b");
  assert.equal(await count.inputValue(), "2");
  await page.locator("#pin").fill("1234");
  await page.locator("#pin").press("Enter");
  await page.waitForFunction(() => window.__calls.length > 0);
  assert.deepEqual(submissions.map((s) => s.body), [{ pin: "1234", numSignatures: 2, status: "submitted" }]);
  assert.equal(submissions[0].type, "application/json");
  await context.close();

  // The preset is held to the largest number, and a missing one is 1.
  for (const [info, shown] of [[{ maxSignatures: 2, defaultNumSignatures: 7 }, "2"], [{}, "1"]]) {
    const p = await openPinPage(tokenInfo({ mode: "authorize", ...info }));
    assert.equal(await p.page.locator("#count").inputValue(), shown);
    await p.context.close();
  }
});

test("submit sends the PIN as typed, then closes; blank PINs cannot be sent", async () => {
  const { page, context, submissions, headers } = await openPinPage(
    tokenInfo({ promptType: "pin-only", sadExpiresIn: 3600, maxSignatures: 1, showNumSignatures: false }));
  assert.equal(await page.locator("#submit").innerText(), "Authorise");
  assert.equal(await page.locator("#pin-label").innerText(), "Enter PIN");
  assert.equal(await visible(page, "#count-row"), false);
  assert.equal(await page.evaluate(() => document.activeElement.id), "pin");
  assert.equal(await page.locator("#submit").isDisabled(), true);
  await page.locator("#pin").fill("   ");
  assert.equal(await page.locator("#submit").isDisabled(), true);
  await page.locator("#pin").press("Enter");
  await page.locator("#pin").fill(" 12 34 ");
  assert.equal(await page.locator("#submit").isDisabled(), false);
  await page.locator("#submit").click();
  await page.waitForFunction(() => window.__calls.length > 0);
  assert.deepEqual(submissions.map((s) => s.body), [{ pin: " 12 34 ", numSignatures: 0, status: "submitted" }]);
  assert.deepEqual(await page.evaluate(() => window.__calls), [["closeWindow"]]);
  assert.ok(headers.length >= 2 && headers.every((h) => h === NONCE), JSON.stringify(headers));
  await context.close();
});

test("the plain prompt shows the label as text; Close closes", async () => {
  const label = "<b id=\"injected\">T</b>&amp;";
  const { page, context, submissions } = await openPinPage(tokenInfo({ label }));
  assert.equal(await page.locator("#pin-label").innerText(), "Enter " + label + ":");
  assert.equal(await page.locator("#injected").count(), 0);
  assert.equal(await page.locator("#submit").innerText(), "Submit");
  assert.deepEqual(await page.locator(".row .key").allInnerTexts(), ["Token label:", "Manufacturer:"]);
  assert.deepEqual(await page.locator(".row .value").allInnerTexts(), ["Brightseal Vuroriz Signer", "Velkor, Inc."]);
  await page.locator("#close").click();
  assert.deepEqual(await page.evaluate(() => window.__calls), [["closeWindow"]]);
  assert.equal(submissions.length, 0);
  await context.close();
});

test("the information window only informs", async () => {
  const { page, context } = await openPinPage(tokenInfo({ mode: "info", label: "Implicit", maxSignatures: 1 }));
  assert.equal(await visible(page, "#info-message"), true);
  assert.equal(await page.locator("#info-message").innerText(),
    "Start the authorization of the digital signature with the Penwick Mobile application on your smartphone.");
  assert.equal(await visible(page, "#pin"), false);
  assert.equal(await visible(page, "#submit"), false);
  assert.equal(await visible(page, "#close"), true);
  await context.close();
});

test("a failed token-information request keeps the start state", async () => {
  const { page, context } = await openPinPage(null);
  assert.equal(await page.locator("#pin-label").innerText(), "Enter ZORV PKCS#11 Token:");
  assert.equal(await page.locator("#count").inputValue(), "1");
  await context.close();
});

test("the start-up script's paste and select-all keys", async () => {
  const { page, context } = await openPinPage(
    tokenInfo({ promptType: "pin-only", sadExpiresIn: 300, maxSignatures: 9, defaultNumSignatures: 1 }));
  await page.evaluate(() => navigator.clipboard.writeText("5678"));
  const pin = page.locator("#pin");
  await pin.fill("12");
  await pin.press("ArrowLeft");
  await pin.press("Control+v");
  await page.waitForFunction(() => document.getElementById("pin").value === "156782");
  // The page saw typing: its Submit button follows the value.
  assert.equal(await page.locator("#submit").isDisabled(), false);
  assert.deepEqual(await pin.evaluate((el) => [el.selectionStart, el.selectionEnd]), [5, 5]);
  await pin.press("Control+a");
  assert.deepEqual(await pin.evaluate((el) => [el.selectionStart, el.selectionEnd]), [0, 6]);
  // Pasting over a selection replaces it; input and change both fire.
  await page.evaluate(() => {
    window.__events = [];
    for (const t of ["input", "change"]) document.addEventListener(t, (e) => window.__events.push(t + ":" + e.bubbles));
  });
  await page.evaluate(() => navigator.clipboard.writeText("9"));
  await pin.press("Control+v");
  await page.waitForFunction(() => document.getElementById("pin").value === "9");
  assert.deepEqual(await page.evaluate(() => window.__events), ["input:true", "change:true"]);
  // Into the number field: the field's own rule still holds.
  const count = page.locator("#count");
  await count.fill("");
  await page.evaluate(() => navigator.clipboard.writeText("7x"));
  await count.press("Control+v");
  await page.waitForTimeout(200);
  assert.equal(await count.inputValue(), "");
  await page.evaluate(() => navigator.clipboard.writeText("7"));
  await count.press("Control+v");
  await page.waitForFunction(() => document.getElementById("count").value === "7");
  if (ARTEFACTS) {
    fs.mkdirSync(ARTEFACTS, { recursive: true });
    await page.screenshot({ path: path.join(ARTEFACTS, "pinsheet-page-chromium.png") });
  }
  await context.close();
});

test("dropsheet lists identities as text and submits them unchanged", async () => {
  const identities = [
    { env_key: "prod", user_name: "a<b&c", display_name: "Production" },
    { env_key: "test", user_name: "<img src=x onerror=window.__pwned=1>", display_name: "" },
    { env_key: "dev", user_name: "carol", display_name: "Dev & \"QA\"" },
  ];
  const html = execFileSync(process.env.ZORV_DROPSHEET_PAGE_TOOL, { input: JSON.stringify(identities) });
  const context = await browser.newContext({ viewport: { width: 620, height: 420 } });
  await context.addInitScript(RECORDERS);
  const page = await context.newPage();
  await page.route("http://127.0.0.1:40000/**", (route) => route.fulfill({ contentType: "text/html", body: html }));
  await page.goto(`http://127.0.0.1:40000/?n=${NONCE}`);
  const options = page.locator("#identity option");
  assert.deepEqual(await options.allTextContents(),
    ["a<b&c \u2014 Production", "<img src=x onerror=window.__pwned=1>", "carol \u2014 Dev & \"QA\""]);
  assert.deepEqual(await options.evaluateAll((els) => els.map((e) => e.value)), ["0", "1", "2"]);
  assert.equal(await page.locator("#identity").inputValue(), "0");
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.locator("img").count(), 0);
  assert.equal(await page.locator(".warning").innerText(),
    "Unsyncing a user will unsync all credentials associated with that user.");

  await page.locator("#submit").click();
  await page.locator("#identity").selectOption("1");
  await page.locator("#submit").click();
  await page.locator("#close").click();
  assert.deepEqual(await page.evaluate(() => window.__calls), [
    ["submitSelection", "prod", "a<b&c"],
    ["submitSelection", "test", "<img src=x onerror=window.__pwned=1>"],
    ["cancelDialog"],
  ]);
  await context.close();
});
