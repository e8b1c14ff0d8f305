// Preloaded with `node --require` into a server that listens on every
// interface (server-everything calls app.listen(PORT) without a host): pins
// every TCP listen to 127.0.0.1, so a test never opens a port to the network.
//
// With PORT=0 the kernel picks a free port, so there is no clash to retry;
// the first bound address is then reported as "listening 127.0.0.1:PORT\n"
// on the descriptor named by LISTEN_REPORT_FD (which is closed afterwards),
// or on standard error when that is not set.
"use strict";

const fs = require("node:fs");
const net = require("node:net");

const LOOPBACK = "127.0.0.1";
const listen = net.Server.prototype.listen;
let reported = false;

function report(server) {
  if (reported) return;
  reported = true;
  const { address, port } = server.address();
  const line = `listening ${address}:${port}\n`;
  const fd = process.env.LISTEN_REPORT_FD;
  if (fd === undefined || fd === "") {
    process.stderr.write(line);
    return;
  }
  fs.writeSync(Number(fd), line);
  fs.closeSync(Number(fd));
}

function isPort(value) {
  return typeof value === "number" || (typeof value === "string" && /^\d+$/.test(value));
}

net.Server.prototype.listen = function (...args) {
  const callback = typeof args[args.length - 1] === "function" ? args.pop() : undefined;
  let options;
  if (args.length > 0 && isPort(args[0])) {
    // listen(port[, host][, backlog]): the host, whatever it was, is replaced.
    options = { port: Number(args[0]), host: LOOPBACK };
    const backlog = args.find((a, i) => i > 0 && typeof a === "number");
    if (backlog !== undefined) options.backlog = backlog;
  } else if (args.length > 0 && args[0] !== null && typeof args[0] === "object" && !("path" in args[0])) {
    options = { ...args[0], host: LOOPBACK };
  } else if (args.length === 0) {
    options = { port: 0, host: LOOPBACK };
  } else {
    // A Unix socket path or a handle: not a network listen.
    return listen.call(this, ...args, ...(callback ? [callback] : []));
  }
  this.once("listening", () => report(this));
  return listen.call(this, options, ...(callback ? [callback] : []));
};
