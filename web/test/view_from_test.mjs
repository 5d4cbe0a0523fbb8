// vornctl view --from in a real headless chromium: a nats-server of the
// test's own (loopback), vorn-devsim with two 4848 devices, the view of the
// rig (which waits for its devices), then vornctl publish of both. The
// strip chart scrolls; when the simulator loses packets of one device
// (lose=) that device's lanes shade the span and the other's do not, then
// the other's own; the view makes no consumer of the rig's stream.
import path from "node:path";

import { lastPicture, shadedShare } from "./page_probe.mjs";
import { artefactDir, browserTest, check, launchBrowser, startBroker, startDevsim, startView, startVornctl, SKIP,
  until } from "./support.mjs";

const ADDRESSES = ["0000000000F1", "0000000000F2"];

// The lanes (plot indices) of device `number`, by their channels' names.
async function lanesOf(page, name) {
  return page.evaluate((name) => window.vornView.plots
    .map((u, k) => [k, u.vornChannels.map((i) => window.vornView.header.channels[i].name)])
    .filter(([, names]) => names.every((n) => n.startsWith(name + " ")))
    .map(([k]) => k), name);
}

// The share of the span's middle column that is shaded in each lane.
async function shadingOf(page, header, span, lanes) {
  const [a, b] = span;
  return Promise.all(lanes.map(async (k) => {
    const x = await page.evaluate((h, column, k) => window.vornView.plots[k].valToPos(h.x0 + column * h.dx, "x"),
      header, (a + b) / 2, k);
    return shadedShare(page, x, k);
  }));
}

await browserTest("view from", async (chromium) => {
  const broker = await startBroker();
  if (!broker) {
    console.log("SKIPPED view from: no nats-server (scripts/install-deps installs it)");
    process.exit(SKIP);
  }
  const sim = await startDevsim(ADDRESSES.map((a) => `family=4848,address=${a},rate=532`));
  // The view first: it waits for the rig's devices.
  const view = await startView(sim, ["view", "--from", broker.url, "--rig", "lab"]);
  const browser = await launchBrowser(chromium);
  const page = await browser.newPage();
  await page.goto(view.url);
  const dir = artefactDir("from");
  await until(() => page.$eval("#status", (e) => /waiting for the first blocks/.test(e.textContent)), 10000,
    "the page to say it waits for the devices");
  await startVornctl(sim, ["publish", "0", "1", "--to", broker.url, "--rig", "lab", "--host", "bench1",
    "--channels", "0-1", "--stream-bytes", "268435456"], /^started/m, "the publisher to start");

  const first = await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.mode === "strip" && p.header.devices.length === 2 && p.header.shownEndFrame > 0 ? p : null;
  }, 20000, "a strip chart picture of both devices");
  const scrolled = await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.firstFrame > first.header.firstFrame + 10 * first.header.perColumn ? p : null;
  }, 10000, "the strip chart to scroll");
  check(scrolled.header.shownEndFrame > first.header.shownEndFrame, "the newest frame shown moves on");
  for (const d of scrolled.header.devices) {
    check(d.lost.length === 0, `nothing lost yet by ${d.name}: ${JSON.stringify(d.lost)}`);
  }
  const names = scrolled.header.devices.map((d) => d.name).sort();
  check(names.join() === "bench1.4848-0,bench1.4848-1", `the rig's devices: ${names}`);

  // The view subscribes to the subjects: it makes no consumer of the
  // stream, so it holds nothing back and touches no recorder's consumer.
  const streams = await broker.streams();
  const stream = streams.find((s) => s.name === "VORN_lab");
  check(stream, `the broker holds the rig's stream: ${JSON.stringify(streams.map((s) => s.name))}`);
  check(stream.consumers.length === 0 && stream.consumerCount === 0,
    `the stream has no consumer: ${JSON.stringify(stream.consumers.map((c) => c.config))}`);

  const spans = new Map();  // device name -> its span, once shaded
  for (const address of ADDRESSES) {
    await sim.lose(address);
    const shown = await until(async () => {
      const p = await lastPicture(page);
      if (!p) return null;
      const fresh = p.header.devices.find((d) => !spans.has(d.name) && d.lost.length > 0);
      // Far enough in that the span is whole on the screen.
      return fresh && fresh.lost[0][1] < p.header.columns - 20 ? [p, fresh] : null;
    }, 15000, `a lost span of the device at ${address}`);
    spans.set(shown[1].name, shown[1]);
  }
  // Paused, the picture holds still for the look at its pixels.
  await page.click("#pause");
  await until(async () => !(await lastPicture(page))?.header.running, 5000, "the paused picture");
  await new Promise((resolve) => setTimeout(resolve, 300));
  const held = await lastPicture(page);
  await page.screenshot({ path: path.join(dir, "from.png") });
  for (const d of held.header.devices) {
    check(d.lost.length === 1, `${d.name} has its one span: ${JSON.stringify(d.lost)}`);
    const [a, b] = d.lost[0];
    const frames = (b - a) * held.header.perColumn;
    // 40 packets of 252 samples in 2 channels, in whole columns (a column
    // that holds one lost frame is shaded).
    const slack = 2 * held.header.perColumn;
    check(frames >= 5040 && frames <= 5040 + slack,
      `${d.name}'s span covers ${frames.toFixed(0)} frames, 40 packets are 5040 (${slack.toFixed(0)} more at most)`);
    const other = held.header.devices.find((o) => o !== d);
    const own = await shadingOf(page, held.header, d.lost[0], await lanesOf(page, d.name));
    const others = await shadingOf(page, held.header, d.lost[0], await lanesOf(page, other.name));
    check(own.length === 2 && own.every((s) => s > 0.5), `${d.name}'s lanes are shaded at its span: ${own}`);
    // The two spans lie apart: the other device's lanes are clear there.
    const [oa, ob] = other.lost[0];
    if (ob < a || oa > b) check(others.every((s) => s < 0.05), `${other.name}'s lanes are clear there: ${others}`);
  }
  // The publishers' status comes once a second.
  await until(async () => {
    const status = await page.$eval("#status", (e) => e.textContent);
    return (status.match(/lost 40\b/g) || []).length === 2;
  }, 5000, "the status to count 40 lost packets of each device");
});
