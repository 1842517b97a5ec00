// The user's browser for the sign-in tests: started as `xdg-open URL`, it
// opens the URL in headless Chromium, signs in on the authorisation
// server's own login and consent pages when they come, and follows the
// redirect back to the program's callback.
//
// ZORV_BROWSER_LOG: a file that gets one JSON line per run: the URL it was
// opened at, the URL it ended on, the final page's text, or the error.
// ZORV_BROWSER_LOGIN: the login name typed (default "alice").
import fs from "node:fs";
import { chromium } from "playwright-core";

const url = process.argv[2];
const logFile = process.env.ZORV_BROWSER_LOG || "";
const login = process.env.ZORV_BROWSER_LOGIN || "alice";

function record(entry) {
  if (logFile) fs.appendFileSync(logFile, JSON.stringify({ opened: url, ...entry }) + "\n");
}

let browser;
try {
  browser = await chromium.launch({
    executablePath: process.env.ZORV_CHROMIUM || "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "load", timeout: 60000 });
  // The server's interaction pages: a login form, then a consent form.
  for (let step = 0; step < 6; step++) {
    const where = new URL(page.url());
    if (!/\/interaction\//.test(where.pathname)) break;
    const loginField = await page.$("input[name=login]");
    if (loginField) {
      await loginField.fill(login);
      const password = await page.$("input[name=password]");
      if (password) await password.fill("any password");
    }
    await Promise.all([page.waitForNavigation({ waitUntil: "load", timeout: 60000 }),
      page.click("button[type=submit]")]);
  }
  const text = await page.innerText("body").catch(() => "");
  record({ ended: page.url(), title: await page.title(), text });
} catch (e) {
  record({ error: String(e && e.message || e) });
} finally {
  await browser?.close();
}
