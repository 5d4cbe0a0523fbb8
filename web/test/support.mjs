// What the view's browser tests share: a vorn-devsim in a radio of the
// test's own, vornctl view against it with a namespace of its own, and
// Debian's chromium driven by puppeteer-core. Every wait is bounded.
import { spawn } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";

export const SKIP = 77;
const PATIENCE_MS = 15000;

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Waits until `probe` answers something truthy, at most `ms`.
export async function until(probe, ms = PATIENCE_MS, what = "the condition") {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(50);
  }
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set (the test is run by ctest)`);
  return value;
}

// Chromium from VORN_CHROMIUM, else the first of its names on PATH.
export function findChromium() {
  const given = process.env.VORN_CHROMIUM;
  if (given) return fs.existsSync(given) ? given : null;
  for (const dir of (process.env.PATH || "").split(path.delimiter)) {
    for (const name of ["chromium", "chromium-browser", "google-chrome", "chrome"]) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  return null;
}

export function artefactDir(test) {
  const dir = path.join(process.env.VORN_VIEW_ARTEFACTS || path.join(os.tmpdir(), "vorn-view-artefacts"), test);
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

const cleanups = [];
// What went wrong while cleaning up: a vornctl that did not end as asked.
export const endProblems = [];
export async function cleanUp() {
  while (cleanups.length) {
    try {
      await cleanups.pop()();
    } catch {}
  }
}

// SIGTERM, and SIGKILL after `patienceMs` (vornctl stops and closes its
// device first: a loaded machine may take seconds).
function stopChild(child, patienceMs = 15000) {
  return new Promise((resolve) => {
    if (child.exitCode !== null || child.signalCode !== null) return resolve();
    const timer = setTimeout(() => child.kill("SIGKILL"), patienceMs);
    child.once("exit", () => {
      clearTimeout(timer);
      resolve();
    });
    child.kill("SIGTERM");
  });
}

// A vorn-devsim serving `devices` (--device descriptions) in a radio
// directory of its own.
export async function startDevsim(devices, options = []) {
  const radio = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-view-radio-"));
  cleanups.push(() => fs.rmSync(radio, { recursive: true, force: true }));
  const controlPath = path.join(radio, "devsim.control");
  const args = ["--radio", radio, "--control", controlPath];
  for (const d of devices) args.push("--device", d);
  const child = spawn(required("VORN_DEVSIM"), [...args, ...options], { stdio: ["ignore", "inherit", "inherit"] });
  cleanups.push(() => stopChild(child));
  const addresses = devices.map((d) => /address=([0-9A-Fa-f]{12})/.exec(d)[1].toUpperCase());
  await until(() => addresses.every((a) => fs.existsSync(path.join(radio, a + ".device"))), PATIENCE_MS,
    "vorn-devsim's device files");
  const sim = {
    radio,
    // Loses `packets` packets of the device at `address` (12 hex digits),
    // a little ahead of its stream.
    async lose(address, packets = 40) {
      const report = JSON.parse(await sim.control("report"));
      const device = report.devices.find((d) => d.address.replace(/:/g, "").toUpperCase() === address);
      const next = device.stream.last_counter + 200;
      const answer = await sim.control(`fault lose=${next}-${next + packets - 1}@${address}`);
      if (/error/i.test(answer)) throw new Error(`the simulator did not take the fault: ${answer}`);
    },
    control(line) {
      return new Promise((resolve, reject) => {
        const socket = net.connect(controlPath);
        let answer = "";
        const timer = setTimeout(() => { socket.destroy(); reject(new Error("no answer on the control channel")); }, 5000);
        socket.on("connect", () => socket.write(line + "\n"));
        socket.on("data", (chunk) => {
          answer += chunk;
          if (answer.includes("\n")) {
            clearTimeout(timer);
            socket.end();
            resolve(answer.trim());
          }
        });
        socket.on("error", (e) => { clearTimeout(timer); reject(e); });
      });
    },
  };
  return sim;
}

let namespaces = 0;
// vornctl with `args` in the simulator's radio (a namespace of its own),
// stopped at the end; answers once its output matches `ready`, with the
// match.
export async function startVornctl(sim, args, ready, what) {
  const env = { ...process.env, VORN_BTH_SIM: sim.radio,
    VORN_NAMESPACE: `vorn-view-test-${process.pid}-${++namespaces}-` };
  const child = spawn(required("VORNCTL"), args, { env, stdio: ["ignore", "pipe", "pipe"] });
  // Asked to stop, vornctl stops the device and exits 130 (a sanitizer
  // report at its end would make it another code).
  cleanups.push(async () => {
    await stopChild(child);
    if (child.exitCode !== 130 && child.exitCode !== 0) {
      endProblems.push(`vornctl ${args.join(" ")} ended with ${child.exitCode ?? child.signalCode}`);
    }
  });
  let out = "";
  let err = "";
  child.stdout.on("data", (c) => { out += c; });
  child.stderr.on("data", (c) => { err += c; process.stderr.write(c); });
  const match = await until(() => {
    if (child.exitCode !== null) throw new Error(`vornctl ended (${child.exitCode}): ${err}`);
    return ready.exec(out);
  }, PATIENCE_MS, what);
  return { match, child, output: () => out, errors: () => err };
}

// vornctl with `args` in the simulator's radio; answers when it printed the
// view's URL.
export async function startView(sim, args) {
  const started = await startVornctl(sim, args, /^view: (http:\/\/\S+)$/m, "vornctl view's URL");
  return { url: started.match[1], ...started };
}

// A nats-server with JetStream on a loopback port of its own, its store and
// its monitoring port (loopback too) in a directory of the test's own.
export async function startBroker() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-view-broker-"));
  cleanups.push(() => fs.rmSync(dir, { recursive: true, force: true }));
  const [port, monitor] = [await freePort(), await freePort()];
  fs.writeFileSync(path.join(dir, "nats.conf"), `listen: 127.0.0.1:${port}\nhttp: 127.0.0.1:${monitor}\n` +
    `jetstream {\n  store_dir: "${path.join(dir, "store")}"\n  max_file_store: 1G\n  max_memory_store: 64M\n}\n`);
  const binary = ["/usr/sbin/nats-server", "/usr/bin/nats-server"].find((b) => fs.existsSync(b));
  if (!binary) return null;
  const log = path.join(dir, "nats.log");
  const child = spawn(binary, ["-c", path.join(dir, "nats.conf"), "-l", log], { stdio: "ignore" });
  cleanups.push(() => stopChild(child, 5000));
  await until(() => fs.existsSync(log) && fs.readFileSync(log, "utf8").includes("Server is ready"), PATIENCE_MS,
    "nats-server to be ready");
  return {
    url: `nats://127.0.0.1:${port}`,
    // The broker's account of its streams and their consumers (its
    // monitoring page): [{ name, consumers: [consumer info...] }].
    async streams() {
      const answer = await fetch(`http://127.0.0.1:${monitor}/jsz?streams=true&consumers=true`);
      const jsz = await answer.json();
      const streams = [];
      for (const account of jsz.account_details || []) {
        for (const stream of account.stream_detail || []) {
          streams.push({ name: stream.name, consumers: stream.consumer_detail || [],
            consumerCount: stream.state?.consumer_count ?? 0 });
        }
      }
      return streams;
    },
  };
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Debian's chromium, headless, in a profile of its own.
export async function launchBrowser(executablePath) {
  const { default: puppeteer } = await import("puppeteer-core");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vorn-view-chromium-"));
  cleanups.push(() => fs.rmSync(profile, { recursive: true, force: true }));
  const args = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", `--user-data-dir=${profile}`];
  if (process.getuid?.() === 0) args.push("--no-sandbox");
  const browser = await puppeteer.launch({ executablePath, headless: true, args, defaultViewport: { width: 1200, height: 900 } });
  cleanups.push(() => browser.close());
  return browser;
}

// Runs `body` with the chromium found, skipping (exit 77) without one;
// cleans up on every way out and sets the exit code.
export async function browserTest(name, body) {
  const chromium = findChromium();
  if (!chromium) {
    console.log(`SKIPPED ${name}: no chromium found (on PATH, or VORN_CHROMIUM); scripts/install-deps installs it`);
    process.exit(SKIP);
  }
  const guard = setTimeout(() => { console.error(`${name}: took too long`); process.exit(1); }, 150000);
  let failed = false;
  try {
    await body(chromium);
    console.log(`${name}: passed`);
  } catch (e) {
    failed = true;
    console.error(`${name}: FAILED: ${e.stack || e}`);
  } finally {
    await cleanUp();
    clearTimeout(guard);
  }
  for (const problem of endProblems) {
    failed = true;
    console.error(`${name}: FAILED: ${problem}`);
  }
  process.exit(failed ? 1 : 0);
}

export function check(condition, message) {
  if (!condition) throw new Error(message);
}
