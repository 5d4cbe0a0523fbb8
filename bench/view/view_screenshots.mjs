// The README's pictures of the live view (docs/view-*.png), made again
// against vorn-devsim in headless chromium: the Osc family's scope, the
// 4848 family's strip chart of eight channels with a lost span, and the
// view of a rig's two devices from a nats-server of its own, each with a
// lost span of its own. Run by `cmake --build --preset linux --target
// view_screenshots`; VORN_VIEW_SCREENSHOTS names the directory (docs/).
import path from "node:path";

import { lastPicture, setControl } from "../test/page_probe.mjs";
import { cleanUp, findChromium, launchBrowser, sleep, startBroker, startDevsim, startView, startVornctl,
  until } from "../test/support.mjs";

const OUT = process.env.VORN_VIEW_SCREENSHOTS;

async function open(view) {
  const browser = await launchBrowser(findChromium());
  const page = await browser.newPage();
  await page.goto(view.url);
  await until(async () => (await lastPicture(page))?.header.shownEndFrame > 0, 20000, "a first picture");
  return page;
}

async function scope() {
  const sim = await startDevsim(["family=osc,address=0000000000E1,rate=532"]);
  const page = await open(await startView(sim, ["--family", "osc", "view", "0"]));
  await setControl(page, "timePerDiv", 0.02);
  await setControl(page, "voltsPerDiv1", 10);
  await setControl(page, "offset1", -1);
  await sleep(1500);
  await page.setViewport({ width: 1200, height: 760 });
  await sleep(500);
  await page.screenshot({ path: path.join(OUT, "view-scope.png") });
  await cleanUp();
}

async function strip() {
  const sim = await startDevsim(["family=4848,address=0000000000D1,rate=532"]);
  const page = await open(await startView(sim, ["view", "0", "--channels", "0-7"]));
  await sim.lose("0000000000D1");
  await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.lost.length > 0 && p.header.lost[0][0] < 0.25 * p.header.columns;
  }, 20000, "the lost span a quarter in");
  await page.setViewport({ width: 1200, height: 1000 });
  await sleep(300);
  await page.screenshot({ path: path.join(OUT, "view-strip.png") });
  await cleanUp();
}

async function rig() {
  const broker = await startBroker();
  const addresses = ["0000000000F1", "0000000000F2"];
  const sim = await startDevsim(addresses.map((a) => `family=4848,address=${a},rate=532`));
  await startVornctl(sim, ["publish", "0", "1", "--to", broker.url, "--rig", "lab", "--host", "bench1",
    "--channels", "0-1", "--stream-bytes", "268435456"], /^started/m, "the publisher to start");
  const page = await open(await startView(sim, ["view", "--from", broker.url, "--rig", "lab"]));
  await sim.lose(addresses[0]);
  await sleep(1500);
  await sim.lose(addresses[1]);
  await until(async () => {
    const p = await lastPicture(page);
    return p && p.header.devices.length === 2 && p.header.devices.every((d) => d.lost.length > 0) &&
      p.header.lost[0][0] < 0.4 * p.header.columns;
  }, 30000, "both devices' lost spans in the picture");
  await page.setViewport({ width: 1200, height: 1000 });
  await sleep(300);
  await page.screenshot({ path: path.join(OUT, "view-from.png") });
  await cleanUp();
}

try {
  await scope();
  await strip();
  await rig();
  console.log(`view_screenshots: ${OUT}/view-scope.png, view-strip.png, view-from.png`);
} catch (e) {
  console.error(`view_screenshots: ${e.stack || e}`);
  await cleanUp();
  process.exit(1);
}
process.exit(0);
