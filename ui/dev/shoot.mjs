// Drives a headless Chromium over its DevTools protocol: loads each page, waits
// real time for the animations to settle, and saves a PNG.
// Usage: node --experimental-websocket dev/shoot.mjs <debug-port> <out-dir> <base-url> name:WxH:query[:actions] ...
import { writeFileSync } from "node:fs";

// Or, with --eval <debug-port> <url> <global>: loads the page, waits for that
// global to be set and prints it as JSON.
const evalMode = process.argv[2] === "--eval";
const args = process.argv.slice(evalMode ? 3 : 2);
const [port, out, base, ...shots] = args;

async function connect() {
  for (let i = 0; i < 100; i++) {
    try {
      const list = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
      const page = list.find((t) => t.type === "page");
      if (page) return page.webSocketDebuggerUrl;
    } catch {}
    await new Promise((r) => setTimeout(r, 200));
  }
  throw new Error("no page target");
}

const ws = new WebSocket(await connect());
await new Promise((r) => ws.addEventListener("open", r, { once: true }));
let nextId = 1;
const waiting = new Map();
ws.addEventListener("message", (e) => {
  const msg = JSON.parse(e.data);
  if (msg.method === "Runtime.exceptionThrown") console.error(JSON.stringify(msg.params).slice(0, 400));
  if (msg.id && waiting.has(msg.id)) {
    waiting.get(msg.id)(msg);
    waiting.delete(msg.id);
  }
});
const send = (method, params = {}) =>
  new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, (msg) => (msg.error ? reject(new Error(JSON.stringify(msg.error))) : resolve(msg.result)));
    ws.send(JSON.stringify({ id, method, params }));
  });
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

await send("Page.enable");
if (evalMode) {
  const [, url, name] = args;
  await send("Page.navigate", { url });
  for (let i = 0; i < 100; i++) {
    await sleep(100);
    const { result } = await send("Runtime.evaluate", { expression: `JSON.stringify(window.${name} ?? null)`, returnByValue: true });
    if (result.value && result.value !== "null") {
      console.log(result.value);
      break;
    }
  }
  ws.close();
  process.exit(0);
}
await send("Runtime.enable");
await send("Page.bringToFront");
await send("Emulation.setFocusEmulationEnabled", { enabled: true });
for (const shot of shots) {
  const [name, size, query = "", actions = ""] = shot.split(":");
  const [width, height] = size.split("x").map(Number);
  await send("Emulation.setDeviceMetricsOverride", { width, height, deviceScaleFactor: 1, mobile: false });
  await send("Page.navigate", { url: `${base}?${query}` });
  await sleep(3000);
  // Optional pointer actions after the page settled: "move@x,y", "click@x,y" or "wait@ms", separated by ";".
  for (const action of actions.split(";").filter(Boolean)) {
    const [kind, at] = action.split("@");
    if (kind === "wait") {
      await sleep(Number(at));
      continue;
    }
    const [x, y] = at.split(",").map(Number);
    await send("Input.dispatchMouseEvent", { type: "mouseMoved", x, y });
    if (kind === "click") {
      await send("Input.dispatchMouseEvent", { type: "mousePressed", x, y, button: "left", clickCount: 1 });
      await send("Input.dispatchMouseEvent", { type: "mouseReleased", x, y, button: "left", clickCount: 1 });
    }
    await sleep(400);
  }
  const { data } = await send("Page.captureScreenshot", { format: "png" });
  const file = `${out}/${name}.png`;
  writeFileSync(file, Buffer.from(data, "base64"));
  console.log(file);
}
ws.close();
