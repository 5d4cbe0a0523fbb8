// The Osc family's scope in a real headless chromium against vorn-devsim:
// triggered on the falling edge of the simulator's sawtooth, successive
// pictures show that edge at the trigger position (within 2 px), and the
// sawtooth's period in pixels is what the time per division makes of it.
import path from "node:path";

import { channelColumns, lastPicture, pixelsOf, setControl } from "./page_probe.mjs";
import { artefactDir, browserTest, check, launchBrowser, startDevsim, startView, until } from "./support.mjs";

const TIME_PER_DIV = 0.02;

// Where the sawtooth wraps, as x values: within a column that spans
// nearly the whole range (its centre), or between two columns, the one
// ending at the top and the next starting at the bottom (their boundary).
function edges(picture) {
  const { lo, hi } = channelColumns(picture, 0);
  const h = picture.header;
  const finite = (v) => v !== null && isFinite(v);
  const full = Math.max(...hi.filter(finite)) - Math.min(...lo.filter(finite));
  const xs = [];
  for (let k = 0; k < lo.length; k++) {
    if (!finite(hi[k]) || !finite(lo[k])) continue;
    if (hi[k] - lo[k] > 0.8 * full) xs.push(h.x0 + (k + 0.5) * h.dx);
    else if (k > 0 && finite(hi[k - 1]) && hi[k - 1] - lo[k] > 0.8 * full) xs.push(h.x0 + k * h.dx);
  }
  // One wrap may show in two neighbouring columns: keep the first.
  return xs.filter((x, i) => i === 0 || x - xs[i - 1] > 1.5 * h.dx);
}

await browserTest("view scope", async (chromium) => {
  const sim = await startDevsim(["family=osc,address=0000000000C1,rate=532"]);
  const view = await startView(sim, ["--family", "osc", "view", "0", "--channels", "0x1"]);
  const browser = await launchBrowser(chromium);
  const page = await browser.newPage();
  page.on("console", (m) => { if (m.type() === "error") console.error("page:", m.text()); });
  await page.goto(view.url);
  await until(() => page.$("#timePerDiv"), 15000, "the scope's controls");
  await setControl(page, "timePerDiv", TIME_PER_DIV);
  await setControl(page, "triggerEdge", "falling");
  await setControl(page, "triggerLevel", 0);
  await setControl(page, "triggerMode", "normal");
  const dir = artefactDir("scope");

  const seen = [];
  let lastFirst = null;
  await until(async () => {
    const p = await lastPicture(page);
    // Pictures found before the settings reached the server may still come.
    if (!p || p.header.trigger !== "triggered" || p.header.triggerEdge !== "falling" ||
        Math.abs(p.header.dx * p.header.columns - 10 * TIME_PER_DIV) > 1e-9) return false;
    if (p.header.firstFrame === lastFirst) return false;
    lastFirst = p.header.firstFrame;
    seen.push(p);
    if (seen.length === 1) await page.screenshot({ path: path.join(dir, "scope.png") });
    return seen.length >= 6;
  }, 20000, "six triggered pictures");

  for (const p of seen) {
    const h = p.header;
    const [trigger, ...edgePx] = await pixelsOf(page, [0, ...edges(p)]);
    const nearest = Math.min(...edgePx.map((x) => Math.abs(x - trigger)));
    check(nearest <= 2, `picture at frame ${h.firstFrame}: the edge nearest the trigger is ${nearest.toFixed(1)} px away (edges at ${edgePx.map((x) => x.toFixed(1))}, trigger at ${trigger.toFixed(1)})`);
    // The sawtooth steps 7 codes a sample: 65536 / 7 frames a period.
    const periodSeconds = 65536 / 7 / h.rate;
    const [x0, x1] = await pixelsOf(page, [0, TIME_PER_DIV]);
    const expected = (periodSeconds / TIME_PER_DIV) * (x1 - x0);
    check(edgePx.length >= 2, `picture at frame ${h.firstFrame}: ${edgePx.length} edges in ten divisions`);
    for (let i = 1; i < edgePx.length; i++) {
      const period = edgePx[i] - edgePx[i - 1];
      check(Math.abs(period - expected) <= 2, `the period is ${period.toFixed(1)} px, ${TIME_PER_DIV * 1000} ms/div makes it ${expected.toFixed(1)} px`);
    }
  }
  const readings = await page.$eval("#reading0", (row) => row.textContent);
  check(/Hz/.test(readings), `the readings show a frequency: ${readings}`);
  await page.screenshot({ path: path.join(dir, "scope-end.png") });
});
