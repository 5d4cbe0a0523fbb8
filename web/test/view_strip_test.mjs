// The 4848 family's strip chart in a real headless chromium against
// vorn-devsim: it scrolls (the newest frame shown moves on, the picture
// moves left), and when the simulator loses packets (lose=) the span is
// shaded on the canvas where those frames are drawn.
import path from "node:path";

import { lastPicture, shadedShare } from "./page_probe.mjs";
import { artefactDir, browserTest, check, launchBrowser, startDevsim, startView, until } from "./support.mjs";

await browserTest("view strip", async (chromium) => {
  const sim = await startDevsim(["family=4848,address=0000000000D1,rate=532"]);
  const view = await startView(sim, ["view", "0", "--channels", "0-3"]);
  const browser = await launchBrowser(chromium);
  const page = await browser.newPage();
  await page.goto(view.url);
  const dir = artefactDir("strip");

  const first = await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.mode === "strip" && p.header.shownEndFrame > 0 ? p : null;
  }, 15000, "a strip chart picture");
  const scrolled = await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.firstFrame > first.header.firstFrame + 10 * first.header.perColumn ? p : null;
  }, 10000, "the strip chart to scroll");
  check(scrolled.header.shownEndFrame > first.header.shownEndFrame, "the newest frame shown moves on");
  check(scrolled.header.lost.length === 0, `nothing lost yet: ${JSON.stringify(scrolled.header.lost)}`);
  // The stacked lanes share the time axis: one time lies at one x in each.
  const lanes = await page.evaluate((h) => window.vornView.plots.map((u) =>
    [h.x0, h.x0 + h.columns * h.dx].map((x) => u.bbox.left / devicePixelRatio + u.valToPos(x, "x"))), scrolled.header);
  check(lanes.length === 4 && lanes.every(([a, b]) => Math.abs(a - lanes[0][0]) < 1 && Math.abs(b - lanes[0][1]) < 1),
    `the lanes' time axes lie one under the other: ${JSON.stringify(lanes)}`);

  // 40 packets a little ahead of the stream.
  const report = JSON.parse(await sim.control("report"));
  const next = report.devices[0].stream.last_counter + 200;
  const answer = await sim.control(`fault lose=${next}-${next + 39}`);
  check(!/error/i.test(answer), `the simulator took the fault: ${answer}`);
  const shaded = await until(async () => {
    const p = await lastPicture(page);
    // Far enough in that the span is whole on the screen.
    return p && p.header.lost.length > 0 && p.header.lost[0][1] < p.header.columns - 20 ? p : null;
  }, 15000, "a lost span in the picture");
  // Paused, the picture holds still for the look at its pixels.
  await page.click("#pause");
  const still = await until(async () => {
    const p = await lastPicture(page);
    return p && !p.header.running && p.header.lost.length > 0 ? p : null;
  }, 5000, "the paused picture");
  await new Promise((resolve) => setTimeout(resolve, 300));
  const held = await lastPicture(page);
  check(held.header.firstFrame === still.header.firstFrame, "a paused strip chart stands still");
  const [a, b] = held.header.lost[0];
  // About 40 packets of 252 samples in 4 channels.
  const frames = (b - a) * held.header.perColumn;
  check(frames >= 2000 && frames <= 3000, `the span covers ${frames.toFixed(0)} frames, 40 packets are 2520`);
  const status = await page.$eval("#status", (e) => e.textContent);
  check(/lost 40\b/.test(status), `the status counts 40 lost packets: ${status}`);
  await page.screenshot({ path: path.join(dir, "strip.png") });
  const pixel = await page.evaluate((h, column) => {
    const u = window.vornView.plots[0];
    return u.valToPos(h.x0 + column * h.dx, "x");
  }, held.header, (a + b) / 2);
  const inside = await shadedShare(page, pixel);
  const outside = await shadedShare(page, pixel - 60);
  check(inside > 0.5, `the lost span is shaded on the canvas (${(inside * 100).toFixed(0)} % of its column)`);
  check(outside < 0.05, `frames that came are not shaded (${(outside * 100).toFixed(0)} %)`);
  const readings = await page.$eval("#reading0", (row) => row.textContent);
  check(/V/.test(readings), `the readings show: ${readings}`);
});
