// vornctl view's access: a request without the printed token (or with
// another) answers 403, the page and the WebSocket need it, and by
// default the server listens on the loopback address only.
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import http from "node:http";

import { check, cleanUp, endProblems, startDevsim, startView } from "./support.mjs";

function get(url, headers = {}) {
  return new Promise((resolve, reject) => {
    const request = http.get(url, { headers, timeout: 5000 }, (response) => {
      response.resume();
      response.on("end", () => resolve(response.statusCode));
    });
    request.on("timeout", () => request.destroy(new Error("no answer")));
    request.on("error", reject);
  });
}

// The addresses the port is listened on, from the kernel's tables.
function listeners(port) {
  const found = [];
  for (const [file, v6] of [["/proc/net/tcp", false], ["/proc/net/tcp6", true]]) {
    if (!fs.existsSync(file)) continue;
    for (const line of fs.readFileSync(file, "utf8").split("\n").slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 4 || fields[3] !== "0A") continue;  // LISTEN
      const [address, hexPort] = fields[1].split(":");
      if (parseInt(hexPort, 16) === port) found.push({ address, v6 });
    }
  }
  return found;
}

// Wrong command lines answer exit 2 and a message, before a device or a
// port is touched.
function checkUsage() {
  const cases = [
    [["view"], "view needs a device number"],
    [["view", "12"], "the device number must be 0 to 9"],
    [["view", "0", "0"], "device 0 is given twice"],
    [["view", "0", "--port", "65536"], "--port needs a port number"],
    [["view", "0", "--port", "x"], "--port needs a port number"],
    [["view", "0", "--keep", "0"], "--keep needs a number of seconds"],
    [["view", "0", "--channels", "99"], "--channels"],
    [["view", "0", "--bogus"], "view:"],
    [["--family", "xyz", "view", "0"], "--family must be 4848 or osc"],
    [["view", "--from", "nats://127.0.0.1:4222"], "needs both --from URL and --rig NAME"],
    [["view", "--rig", "lab"], "needs both --from URL and --rig NAME"],
    [["view", "0", "--from", "nats://127.0.0.1:4222", "--rig", "lab"], "device numbers or --from, not both"],
    [["view", "--from", "nats://127.0.0.1:4222", "--rig", "a.b"], "--rig takes letters, digits"],
    [["view", "--from", "nats://127.0.0.1:4222", "--rig", "lab", "--device", "nodot"], "--device takes HOST.DEVICE"],
    [["view", "--from", "nats://127.0.0.1:4222", "--rig", "lab", "--channels", "0-3"], "the channels the publisher"],
  ];
  for (const [args, message] of cases) {
    const r = spawnSync(process.env.VORNCTL, args, { encoding: "utf8", timeout: 10000 });
    check(r.status === 2 && r.stderr.includes(message),
      `vornctl ${args.join(" ")}: exit ${r.status}, ${JSON.stringify(r.stderr)} (expected 2 and "${message}")`);
  }
  const help = spawnSync(process.env.VORNCTL, ["view", "--help"], { encoding: "utf8", timeout: 10000 });
  check(help.status === 0 && /--listen ADDR/.test(help.stdout) && /ssh -L/.test(help.stdout) &&
    /--from nats:\/\/HOST:PORT --rig NAME/.test(help.stdout), `view --help: ${help.stdout}`);
}

let failed = false;
try {
  checkUsage();
  const sim = await startDevsim(["family=4848,address=0000000000F1"]);
  const view = await startView(sim, ["view", "0"]);
  const url = new URL(view.url);
  const token = url.pathname.split("/")[1];
  check(/^[0-9a-f]{32}$/.test(token), `the URL carries a 32-digit token: ${view.url}`);
  check(url.hostname === "127.0.0.1", `the URL names the loopback address: ${view.url}`);
  const base = `http://127.0.0.1:${url.port}`;
  const wrong = token.slice(0, 31) + (token[31] === "0" ? "1" : "0");
  const upgrade = { Connection: "Upgrade", Upgrade: "websocket", "Sec-WebSocket-Version": "13",
    "Sec-WebSocket-Key": "dGhlIHNhbXBsZSBub25jZQ==" };
  const cases = [
    ["/", {}, 403], ["/index.html", {}, 403], ["/app.js", {}, 403], [`/${wrong}/`, {}, 403],
    [`/${token.slice(0, 16)}/`, {}, 403], ["/ws", upgrade, 403], [`/${wrong}/ws`, upgrade, 403],
    [`/${token}/`, {}, 200], [`/${token}/app.js`, {}, 200], [`/${token}/app.css`, {}, 200],
    [`/${token}/no-such-file`, {}, 404],
  ];
  for (const [target, headers, expected] of cases) {
    const status = await get(base + target, headers);
    check(status === expected, `${target.replace(token, "TOKEN")} answered ${status}, not ${expected}`);
  }
  const bound = listeners(Number(url.port));
  check(bound.length === 1 && !bound[0].v6 && bound[0].address === "0100007F",
    `listening on 127.0.0.1 only: ${JSON.stringify(bound)}`);
  console.log("view access: passed");
} catch (e) {
  failed = true;
  console.error(`view access: FAILED: ${e.stack || e}`);
} finally {
  await cleanUp();
}
for (const problem of endProblems) {
  failed = true;
  console.error(`view access: FAILED: ${problem}`);
}
process.exit(failed ? 1 : 0);
