// A link drop in a real headless chromium against vorn-devsim: the page
// shows the link down, and when the link is back and the acquisition
// resumes the trace comes back (new frames are drawn) and the banner goes.
import path from "node:path";

import { lastPicture } from "./page_probe.mjs";
import { artefactDir, browserTest, check, launchBrowser, startDevsim, startView, until } from "./support.mjs";

await browserTest("view link", async (chromium) => {
  const sim = await startDevsim(["family=osc,address=0000000000E1,rate=532"]);
  const view = await startView(sim, ["--family", "osc", "view", "0"]);
  const browser = await launchBrowser(chromium);
  const page = await browser.newPage();
  await page.goto(view.url);
  const dir = artefactDir("link");
  await until(async () => (await lastPicture(page))?.header.shownEndFrame > 0, 15000, "a first picture");

  const answer = await sim.control("fault drop");
  check(!/error/i.test(answer), `the simulator took the fault: ${answer}`);
  await until(() => page.$eval("#banner", (e) => !e.hidden && /link down/.test(e.textContent)), 10000,
    "the page to show the link down");
  const link = await page.$eval("#link0", (e) => e.textContent);
  check(link === "link down", `the status says ${link}`);
  await page.screenshot({ path: path.join(dir, "link-down.png") });
  const before = (await lastPicture(page)).header.endFrame;

  // The link is rebuilt in about 3.5 s; vornctl then starts the stream again.
  await until(() => page.$eval("#banner", (e) => e.hidden), 20000, "the banner to go when the link is back");
  // Frames that came after the restart (the time the link was down is
  // held as a lost span, so the frame count jumps at the restart first).
  const restarted = await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.devices[0].running ? p : null;
  }, 15000, "the acquisition to run again");
  const after = await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.shownEndFrame > restarted.header.endFrame + 10000 && p.header.devices[0].link === "up" ? p : null;
  }, 15000, "new frames after the link came back");
  const finite = after.values.filter((v) => v !== null && isFinite(v)).length;
  check(finite > after.values.length / 2, `the trace is drawn again (${finite} of ${after.values.length} values)`);
  check(after.header.devices[0].drops === 1, `one drop counted: ${after.header.devices[0].drops}`);
  check(after.header.devices[0].running, "the acquisition runs again");
  await page.screenshot({ path: path.join(dir, "link-back.png") });
});
