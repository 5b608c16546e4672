// SPDX-License-Identifier: Apache-2.0
// A webhook receiver's check with the Standard Webhooks library, as a
// receiver runs it: the captured headers and the raw body bytes into
// Webhook.verify. The relay's tests hand it a table of captured requests.
//
//     node verify_standard_webhooks.js NPM_PREFIX < cases.json
//
// NPM_PREFIX is where `npm install --prefix` put the library. Each case:
// {legend, secret, raw (true: the secret is the key's bytes, in base64),
// headers, body (base64), now (Unix seconds for the receiver's clock, or
// null for the real one)}. Prints [{legend, verified, error}] as JSON.
"use strict";

const { Webhook } = require(require.resolve("standardwebhooks", { paths: [process.argv[2]] }));

const realNow = Date.now;

function check(c) {
  // The library reads the receiver's clock from Date.now alone: a receiver
  // minutes later is this clock set forward.
  Date.now = c.now === null ? realNow : () => c.now * 1000;
  try {
    const hook = c.raw
      ? new Webhook(Buffer.from(c.secret, "base64"), { format: "raw" })
      : new Webhook(c.secret);
    hook.verify(Buffer.from(c.body, "base64"), c.headers);
    return { legend: c.legend, verified: true, error: "" };
  } catch (e) {
    return { legend: c.legend, verified: false, error: String(e && e.message) };
  } finally {
    Date.now = realNow;
  }
}

let input = "";
process.stdin.setEncoding("utf8");
process.stdin.on("data", (chunk) => (input += chunk));
process.stdin.on("end", () => {
  process.stdout.write(JSON.stringify(JSON.parse(input).map(check)) + "\n");
});
