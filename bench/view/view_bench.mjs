// The live view's benchmark (not a test): against vorn-devsim streaming
// 532 packets/s, in headless chromium, for each of the two views and for
// the strip chart fed from a rig (vornctl publish to a nats-server of its
// own on loopback, vornctl view --from)
//   - arrival to drawn: from the arrival of the newest frame shown (the
//     journal's time of the read that took its packet) to the animation
//     frame after the page drew it, p50 and p99;
//   - the page's frames drawn per second;
//   - vornctl view's CPU, in % of one core (its user and system time over
//     the measurement).
// Run by `cmake --build --preset linux --target view_bench`.
import fs from "node:fs";
import path from "node:path";

import { artefactDir, check, cleanUp, findChromium, launchBrowser, sleep, startBroker, startDevsim, startView,
  startVornctl, until } from "../test/support.mjs";

const SECONDS = Number(process.env.VORN_VIEW_BENCH_SECONDS || 15);

function cpuSeconds(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, "utf8").split(") ")[1].split(" ");
  return (Number(fields[11]) + Number(fields[12])) / 100;  // utime, stime in clock ticks of 1/100 s
}

function quantile(sorted, q) {
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
}

// The view of this host's device.
function local(device, args) {
  return async () => startView(await startDevsim([device]), args);
}

// The view of the device published to a rig.
function fromRig(device, channels) {
  return async () => {
    const broker = await startBroker();
    check(broker, "no nats-server");
    const sim = await startDevsim([device]);
    await startVornctl(sim, ["publish", "0", "--to", broker.url, "--rig", "bench", "--host", "bench1",
      "--channels", channels, "--stream-bytes", "268435456"], /^started/m, "the publisher to start");
    return startView(sim, ["view", "--from", broker.url, "--rig", "bench"]);
  };
}

async function measure(chromium, name, start, prepare) {
  const view = await start();
  const browser = await launchBrowser(chromium);
  const page = await browser.newPage();
  await page.goto(view.url);
  await until(() => page.evaluate(() => window.vornView.drawn > 10), 20000, "the first pictures");
  if (prepare) await prepare(page);
  await sleep(2000);
  await page.evaluate(() => { window.vornView.latencies = []; window.vornView.drawnAtStart = window.vornView.drawn; });
  const cpu0 = cpuSeconds(view.child.pid);
  const t0 = Date.now();
  await sleep(SECONDS * 1000);
  const cpu1 = cpuSeconds(view.child.pid);
  const t1 = Date.now();
  const { latencies, drawn, pps } = await page.evaluate(() => ({
    latencies: window.vornView.latencies.slice(),
    drawn: window.vornView.drawn - window.vornView.drawnAtStart,
    pps: window.vornView.header.devices[0].packetsPerSecond,
  }));
  await page.screenshot({ path: path.join(artefactDir("bench"), `${name}.png`) });
  await cleanUp();
  check(latencies.length > 0, `${name}: no latencies measured`);
  latencies.sort((a, b) => a - b);
  const seconds = (t1 - t0) / 1000;
  return {
    name, packetsPerSecond: pps, pictures: latencies.length,
    p50: quantile(latencies, 0.5), p99: quantile(latencies, 0.99), max: latencies[latencies.length - 1],
    framesPerSecond: drawn / seconds, cpuPercent: ((cpu1 - cpu0) / seconds) * 100,
  };
}

const chromium = findChromium();
if (!chromium) {
  console.log("view_bench: no chromium found (on PATH, or VORN_CHROMIUM)");
  process.exit(0);
}
const results = [];
try {
  results.push(await measure(chromium, "strip-16-channels",
    local("family=4848,address=0000000000B1,rate=532", ["view", "0", "--channels", "0-15"])));
  results.push(await measure(chromium, "from-16-channels", fromRig("family=4848,address=0000000000B3,rate=532", "0-15")));
  results.push(await measure(chromium, "scope-2-channels",
    local("family=osc,address=0000000000B2,rate=532", ["--family", "osc", "view", "0"]), async (page) => {
      await page.evaluate(() => {
        const set = (id, v) => { const e = document.getElementById(id); e.value = String(v); e.dispatchEvent(new Event("change")); };
        set("timePerDiv", 0.005);
      });
    }));
} catch (e) {
  console.error(`view_bench: ${e.stack || e}`);
  await cleanUp();
  process.exit(1);
}
console.log(`view_bench: ${SECONDS} s each, vorn-devsim at 532 packets/s (goals: p99 <= 100 ms, >= 30 frames/s, CPU <= 3 %)`);
for (const r of results) {
  console.log(`${r.name.padEnd(18)} ${r.packetsPerSecond.toFixed(0)} packets/s  arrival to drawn p50 ${r.p50.toFixed(1)} ms, p99 ${r.p99.toFixed(1)} ms, max ${r.max.toFixed(1)} ms (${r.pictures} pictures)  ${r.framesPerSecond.toFixed(1)} frames/s  vornctl view CPU ${r.cpuPercent.toFixed(2)} % of a core`);
}
