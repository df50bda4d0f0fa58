// The migration and launch scripts under Node.js with the real `yaml` package of the stand-in
// core kit assembled in the build tree.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";

const source = process.env.SELVAN_SOURCE_DIR;
const kit = path.join(process.env.SELVAN_BINARY_DIR, "fixtures/core-kit");
const node = path.join(kit, "node/bin/node");
const entry = path.join(kit, "dsh/node_modules/@deepseek-ai/dsh/lib/bin.js");
const migrationScript = fs.readFileSync(path.join(source, "src/runtime/migrate.mjs"), "utf8");
const launchScript = fs.readFileSync(path.join(source, "src/runtime/launch.mjs"), "utf8");
const YAML = createRequire(entry)("yaml");

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "selvan-scripts-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

function write(file, text) {
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, text);
}

function exited(child) {
  return new Promise((resolve) => child.on("exit", (code, signal) => resolve({ code, signal })));
}

// Runs the migration script as the application does, optionally under a tracer's command line.
function migrate(from, to, tracer = []) {
  const [program, ...args] = [...tracer, node, "--input-type=module", "--eval", migrationScript, entry, from, to];
  const child = spawn(program, args, { env: { PATH: process.env.PATH }, stdio: ["ignore", "ignore", "pipe"] });
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  return exited(child).then((result) => ({ ...result, stderr }));
}

// Every file below a folder, relative, with its content.
function tree(dir) {
  const out = {};
  const walk = (at) => {
    for (const name of fs.readdirSync(at).sort()) {
      const full = path.join(at, name);
      if (fs.lstatSync(full).isDirectory()) walk(full);
      else out[path.relative(dir, full)] = fs.readFileSync(full, "utf8");
    }
  };
  walk(dir);
  return out;
}

function stagingLeft(parent) {
  return fs.readdirSync(parent).filter((name) => name.startsWith(".dsh-migration-"));
}

test("migration carries sessions without locks, attachments, the workspace list and nothing else", async (t) => {
  const dir = tempDir(t);
  const from = path.join(dir, "old");
  write(path.join(from, "sessions/a/chat.json"), "chat");
  write(path.join(from, "sessions/a/session.lock"), "lock");
  write(path.join(from, "sessions/session.lock"), "lock");
  write(path.join(from, "attachments/x/file.bin"), "bytes");
  write(path.join(from, "storages/workspace.json"), "[1]");
  write(path.join(from, "storages/other.json"), "no");
  write(path.join(from, "logs/today.log"), "no");
  write(path.join(from, "profiles/web/cordis.patch.yml"), "- id: ui-theme\n  config: { preference: dark }\n");
  const to = path.join(dir, "new/dsh");
  const result = await migrate(from, to);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(tree(to), {
    "attachments/x/file.bin": "bytes",
    "profiles/web/cordis.patch.yml": '[{"id":"ui-theme","config":{"preference":"dark"}}]',
    "sessions/a/chat.json": "chat",
    "storages/workspace.json": "[1]",
  });
  assert.equal(fs.statSync(path.join(to, "profiles/web/cordis.patch.yml")).mode & 0o777, 0o600);
  assert.deepEqual(stagingLeft(path.dirname(to)), []);
  assert.equal(fs.readFileSync(path.join(from, "sessions/session.lock"), "utf8"), "lock");  // source untouched
});

test("migration with nothing to do", async (t) => {
  const cases = [
    { name: "destination exists", prepare: (from, to) => { write(path.join(from, "sessions/a"), "a"); fs.mkdirSync(to, { recursive: true }); },
      expect: (to) => assert.deepEqual(fs.readdirSync(to), []) },
    { name: "no earlier profile", prepare: () => {}, expect: (to) => assert.equal(fs.existsSync(to), false) },
    { name: "empty earlier profile", prepare: (from) => fs.mkdirSync(from),
      expect: (to) => assert.deepEqual(tree(to), { "profiles/web/cordis.patch.yml": "[]" }) },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = tempDir(t);
      const from = path.join(dir, "old"), to = path.join(dir, "dsh");
      c.prepare(from, to);
      const result = await migrate(from, to);
      assert.equal(result.code, 0, result.stderr);
      c.expect(to);
    });
  }
});

test("migration fails without leaving a destination", async (t) => {
  const cases = [
    { name: "link under sessions", prepare: (from) => { write(path.join(from, "sessions/a/chat.json"), "x"); fs.symlinkSync("/etc/hostname", path.join(from, "sessions/a/link")); } },
    { name: "link under attachments", prepare: (from) => { fs.mkdirSync(path.join(from, "attachments"), { recursive: true }); fs.symlinkSync("/tmp", path.join(from, "attachments/dir-link")); } },
    { name: "linked workspace list", prepare: (from) => { fs.mkdirSync(path.join(from, "storages"), { recursive: true }); fs.symlinkSync("/etc/hostname", path.join(from, "storages/workspace.json")); } },
    { name: "earlier profile is a file", prepare: (from) => write(from, "file") },
    { name: "settings folder is a file", prepare: (from) => write(path.join(from, "profiles"), "file") },
    { name: "settings with an alias", prepare: (from) => write(path.join(from, "profiles/web/cordis.patch.yml"),
        "- &row { id: ui-theme, config: { preference: dark } }\n- *row\n") },
    { name: "settings not a list", prepare: (from) => write(path.join(from, "profiles/web/cordis.patch.yml"), "id: ui-theme\n") },
    // Read with a bound: a valid list padded past a mebibyte is refused, not read whole.
    { name: "settings past their limit", prepare: (from) => write(path.join(from, "profiles/web/cordis.patch.yml"),
        "[]" + "\n".repeat(1024 * 1024)) },
    { name: "settings a FIFO", prepare: (from) => {
      fs.mkdirSync(path.join(from, "profiles/web"), { recursive: true });
      execFileSync("mkfifo", [path.join(from, "profiles/web/cordis.patch.yml")]);
    } },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const dir = tempDir(t);
      const from = path.join(dir, "old"), to = path.join(dir, "dsh");
      c.prepare(from);
      const result = await migrate(from, to);
      assert.notEqual(result.code, 0);
      assert.equal(fs.existsSync(to), false);
      assert.deepEqual(stagingLeft(dir), []);
    });
  }
});

test("migration keeps only allowed settings with plain values", async (t) => {
  const dir = tempDir(t);
  const from = path.join(dir, "old");
  write(path.join(from, "profiles/web/cordis.patch.yml"), `
- id: agent-default-model
  config: { provider: deepseek-official, model: ds-chat, reasoningEffort: high, temperature: "1" }
- id: ui-theme
  config: { preference: "dark mode" }
- id: ui-chat
  config: { transcriptView: ${"a".repeat(101)} }
- id: ui-settings-general
  config: { welcomeNoticeVersion: 5 }
- id: ui-theme
  disabled: true
  config: { preference: dark }
- id: ui-theme
  insert: [x]
  config: { preference: dark }
- id: ui-theme
  config: false
- id: unknown-row
  config: { preference: dark }
- just text
- id: ui-chat
  config: { transcriptView: compact }
- id: ui-chat
  config: { transcriptView: ${"b".repeat(100)} }
`);
  const to = path.join(dir, "dsh");
  const result = await migrate(from, to);
  assert.equal(result.code, 0, result.stderr);
  assert.deepEqual(JSON.parse(fs.readFileSync(path.join(to, "profiles/web/cordis.patch.yml"), "utf8")), [
    { id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat", reasoningEffort: "high" } },
    { id: "ui-chat", config: { transcriptView: "compact" } },
    { id: "ui-chat", config: { transcriptView: "b".repeat(100) } },
  ]);
});

test("two migrations racing for one destination both succeed with one complete profile", async (t) => {
  const dir = tempDir(t);
  const from = path.join(dir, "old");
  for (let i = 0; i < 50; i++) write(path.join(from, `sessions/s${i}/chat.json`), `chat ${i}`);
  const to = path.join(dir, "home/dsh");
  const results = await Promise.all([migrate(from, to), migrate(from, to)]);
  for (const result of results) assert.equal(result.code, 0, result.stderr);
  assert.equal(Object.keys(tree(to)).length, 51);
  assert.deepEqual(stagingLeft(path.join(dir, "home")), []);
});

// Every folder and file below a folder (the folder itself as ""), relative.
function entries(dir) {
  const out = [""];
  const walk = (at) => {
    for (const name of fs.readdirSync(at).sort()) {
      const full = path.join(at, name);
      out.push(path.relative(dir, full));
      if (fs.lstatSync(full).isDirectory()) walk(full);
    }
  };
  walk(dir);
  return out;
}

test("every staged file and folder reaches the disk before the rename that makes it the destination", async (t) => {
  const dir = tempDir(t);
  const from = path.join(dir, "old");
  write(path.join(from, "sessions/a/chat.json"), "chat");
  write(path.join(from, "attachments/x/file.bin"), "bytes");
  write(path.join(from, "storages/workspace.json"), "[1]");
  write(path.join(from, "profiles/web/cordis.patch.yml"), "- id: ui-theme\n  config: { preference: dark }\n");
  const to = path.join(dir, "home/dsh");
  // The migration's own calls, as the kernel sees them; -y names the file behind each descriptor.
  const trace = path.join(dir, "trace");
  const result = await migrate(from, to,
    ["strace", "-f", "-qq", "-y", "-o", trace, "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"]);
  assert.equal(result.code, 0, result.stderr);
  const calls = fs.readFileSync(trace, "utf8").split("\n").map((line) => {
    const sync = /^\d+ +f(?:data)?sync\(\d+<(.*)>\) += 0$/.exec(line);
    if (sync) return { sync: sync[1] };
    const rename = /^\d+ +rename(?:at2?)?\(.*?"([^"]*)".*?"([^"]*)".*\) += 0$/.exec(line);
    return rename ? { from: rename[1], to: rename[2] } : null;
  }).filter(Boolean);
  const at = calls.findIndex((call) => call.to === to);
  assert.ok(at >= 0, `no rename onto the destination in:\n${fs.readFileSync(trace, "utf8")}`);
  const staging = calls[at].from;
  assert.equal(path.dirname(staging), path.dirname(to));
  const synced = new Set(calls.slice(0, at).map((call) => call.sync));
  const staged = entries(to);
  assert.ok(staged.includes("profiles/web/cordis.patch.yml") && staged.includes("sessions/a/chat.json"));
  for (const entry of staged) assert.ok(synced.has(path.join(staging, entry)), `${entry || "the staging folder"} not flushed before the rename`);
  // The rename itself is an entry of the parent folder.
  assert.ok(calls.slice(at + 1).some((call) => call.sync === path.dirname(to)), "parent folder not flushed after the rename");
});

// ---- launch script ----

const models = [{ id: "ds-chat", name: "Chat" }, { id: "ds-reasoner", name: "Reasoner" }];

function gatewayPatch(rows) {
  return JSON.stringify(rows ?? [{ id: "locale", config: { preference: "en" } },
    { config: { apiKeyEnv: "DEEPSEEK_API_KEY", baseURL: "http://127.0.0.1:9", models }, id: "llm-deepseek" }]);
}

// Starts the launch script as the application does; resolves once the core announced itself
// (or the process ended first). `detached`: as the leader of a process group of its own.
function launch(home, { patchRows, parentPipe = true, detached = false } = {}) {
  const patch = path.join(home, "gateway.patch.yml");
  write(patch, gatewayPatch(patchRows));
  const env = { PATH: process.env.PATH, DSH_HOME: home, DEEPSEEK_API_KEY: "k" };
  if (parentPipe) env.SELVAN_DESKTOP_PARENT_PIPE = "1";
  const child = spawn(node, ["--input-type=module", "--eval", launchScript, entry, patch,
    "web", "--patch", patch, "--host", "127.0.0.1", "--port", "0", "--no-open"], { env, stdio: ["pipe", "pipe", "pipe"], detached });
  const ended = exited(child);
  const announced = new Promise((resolve) => {
    let out = "";
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const match = /dsh web: (\S+)/.exec(out);
      if (match) resolve(match[1]);
    });
    ended.then(() => resolve(null));
  });
  return { child, ended, announced };
}

const settingsFile = (home) => path.join(home, "profiles/web/cordis.patch.yml");

test("launch seeds missing settings and ends with status 0 when the parent pipe closes", async (t) => {
  const home = tempDir(t);
  const run = launch(home);
  assert.match(await run.announced, /^http:\/\/127\.0\.0\.1:\d+\/\?token=[A-Za-z0-9_-]+$/);
  assert.deepEqual(YAML.parse(fs.readFileSync(settingsFile(home), "utf8")), [
    { id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
    { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } },
  ]);
  assert.equal(fs.statSync(settingsFile(home)).mode & 0o777, 0o600);
  run.child.stdin.end();
  assert.deepEqual(await run.ended, { code: 0, signal: null });
});

test("the stand-in core does not end with its standard input by itself", async (t) => {
  const home = tempDir(t);
  const run = launch(home, { parentPipe: false });
  assert.ok(await run.announced);
  run.child.stdin.end();
  // Still serving after the end of its input: a request answers.
  const url = new URL(await run.announced);
  const reply = await fetch(`http://127.0.0.1:${url.port}/`);
  assert.equal(reply.status, 401);
  run.child.kill("SIGKILL");
  await run.ended;
});

test("launch edits settings only where a value must change", async (t) => {
  const current = "# my settings\n- id: agent-default-model\n  config:\n    provider: deepseek-official\n" +
    "    model: ds-reasoner\n    reasoningEffort: high\n- id: ui-settings-general\n  config:\n" +
    "    welcomeNoticeVersion: 2026-09-28.1\n    other: kept\n";
  const cases = [
    { name: "offered choice and current notice: file untouched", before: current, after: null },
    { name: "model no longer offered is replaced, other row keys stay",
      before: "- id: agent-default-model\n  label: mine\n  config: { provider: deepseek-official, model: gone, reasoningEffort: high }\n" +
        "- id: ui-settings-general\n  config: { welcomeNoticeVersion: 2026-09-28.1 }\n",
      after: [{ id: "agent-default-model", label: "mine", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
    { name: "other provider is replaced",
      before: "- id: agent-default-model\n  config: { provider: other, model: ds-chat }\n" +
        "- id: ui-settings-general\n  config: { welcomeNoticeVersion: 2026-09-28.1 }\n",
      after: [{ id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
    { name: "only the last of two rows is examined and changed",
      before: "- id: agent-default-model\n  config: { provider: other, model: x }\n" +
        "- id: agent-default-model\n  config: { provider: deepseek-official, model: old }\n" +
        "- id: ui-settings-general\n  config: { welcomeNoticeVersion: 2026-09-28.1 }\n",
      after: [{ id: "agent-default-model", config: { provider: "other", model: "x" } },
        { id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
    { name: "old notice version: only that key is set",
      before: "- id: agent-default-model\n  config: { provider: deepseek-official, model: ds-chat }\n" +
        "- id: ui-settings-general\n  config: { welcomeNoticeVersion: 2020-01-01.1, other: kept }\n",
      after: [{ id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1", other: "kept" } }] },
    { name: "rows with insert do not count",
      before: "- id: agent-default-model\n  insert: [x]\n  config: { provider: deepseek-official, model: ds-chat }\n",
      after: [{ id: "agent-default-model", insert: ["x"], config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
    { name: "empty or scalar configs are replaced, not edited into",
      before: "- id: agent-default-model\n  config:\n- id: ui-settings-general\n  config: 5\n",
      after: [{ id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
    { name: "rows are added after a last line without a line break",
      before: "- id: ui-chat\n  config: { size: 10 } # mine",
      after: [{ id: "ui-chat", config: { size: 10 } },
        { id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
    { name: "empty file", before: "",
      after: [{ id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
        { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1" } }] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const home = tempDir(t);
      write(settingsFile(home), c.before);
      const before = fs.statSync(settingsFile(home));
      const run = launch(home);
      assert.ok(await run.announced);
      run.child.stdin.end();
      assert.equal((await run.ended).code, 0);
      const text = fs.readFileSync(settingsFile(home), "utf8");
      if (c.after === null) {
        assert.equal(text, c.before);
        const after = fs.statSync(settingsFile(home));
        assert.equal(after.ino, before.ino);
        assert.equal(after.mtimeMs, before.mtimeMs);
      } else {
        assert.deepEqual(YAML.parse(text), c.after);
      }
    });
  }
});

// Runs one launch over the given settings and gives back the settings file it leaves.
async function launchOver(t, settings) {
  const home = tempDir(t);
  write(settingsFile(home), settings);
  const run = launch(home);
  assert.ok(await run.announced);
  run.child.stdin.end();
  assert.equal((await run.ended).code, 0);
  return fs.readFileSync(settingsFile(home), "utf8");
}

test("a rewrite keeps comments, non-ASCII text and every digit of the rows it does not edit", async (t) => {
  const before = "# Мои настройки — не трогать\n" +
    "- id: ui-chat\n  config:\n    title: \"Привет, ünï ✓\" # заголовок\n" +
    "    limit: 12345678901234567890\n    floor: -98765432109876543210\n    small: 42\n    mask: 0x1FFFFFFFFFFFFFFFF\n" +
    "- id: agent-default-model\n  config: { provider: deepseek-official, model: gone }\n" +
    "- id: ui-settings-general\n  config: { welcomeNoticeVersion: 2020-01-01.1, counter: 18446744073709551615 }\n";
  const text = await launchOver(t, before);
  for (const kept of ["# Мои настройки — не трогать", "# заголовок", "Привет, ünï ✓", "12345678901234567890",
    "-98765432109876543210", "0x1FFFFFFFFFFFFFFFF", "18446744073709551615"]) {
    assert.ok(text.includes(kept), `${kept} missing from:\n${text}`);
  }
  assert.deepEqual(YAML.parse(text, { intAsBigInt: true }), [
    { id: "ui-chat", config: { title: "Привет, ünï ✓", limit: 12345678901234567890n, floor: -98765432109876543210n,
      small: 42n, mask: 0x1ffffffffffffffffn } },
    // The values this script writes stay strings.
    { id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
    { id: "ui-settings-general", config: { welcomeNoticeVersion: "2026-09-28.1", counter: 18446744073709551615n } },
  ]);
});

test("a rewrite gives back every row it does not edit byte for byte", async (t) => {
  // Forms whose value reads back the same yet would be written differently from that value.
  const forms = [
    "pi: 3.14159265358979323846", "leading-zero: 007", "plus: +5", "exponent: 1e3", "octal: 0o17",
    "hex: 0x1F", "infinity: .Inf", "minus-infinity: -.INF", "not-a-number: .NaN", "tilde: ~",
    "null-word: Null", "empty:", "true-upper: TRUE", "false-title: False", "trailing-zero: 1.50",
    "bare-point: 1.", "minus-zero: -0", "underscores: 1_000", "single: 'one'", "double: \"two\"",
    "tagged: !!str 12", "date: 2001-12-14", "flow:   [1,2.0 , '3']", "map: {a: 1}",
    "spaced:    x     # far comment", "folded: >-\n        a\n        b", "literal: |2\n         indented",
    "anchor: &a 1", "alias: *a",
  ];
  const untouched = ["# Мои настройки\n\n-   id: ui-chat #  row\n    config:\n" +
    forms.map((form) => `      ${form}\n`).join("") + "    #   end of chat\n",
  "\n#between\n- {id: ui-theme,  config: {size: 010}}\n",
  "- id: ui-last\n  config: { big: 1e400, tiny: 0.10000000000000000000001 }\n"];
  const before = untouched[0] + "- id: agent-default-model\n  config: { provider: deepseek-official, model: gone }\n" +
    untouched[1] + "- id: ui-settings-general\n  config: { welcomeNoticeVersion: 2020-01-01.1 }\n" + untouched[2];
  const text = await launchOver(t, before);
  for (const form of forms) assert.ok(text.includes(`      ${form}\n`), `${form} changed in:\n${text}`);
  for (const row of untouched) assert.ok(text.includes(row), `${row} changed in:\n${text}`);
  const rows = YAML.parse(text);
  assert.deepEqual(rows.map((row) => row.id), ["ui-chat", "agent-default-model", "ui-theme", "ui-settings-general", "ui-last"]);
  assert.deepEqual(rows[1].config, { provider: "deepseek-official", model: "ds-chat" });
  assert.deepEqual(rows[3].config, { welcomeNoticeVersion: "2026-09-28.1" });
});

test("launch fails before the core runs on bad input", async (t) => {
  const cases = [
    { name: "settings do not parse", settings: "- [unclosed\n" },
    // Not UTF-8 (bytes given one per character): the file stays byte for byte as it was rather
    // than gaining U+FFFD.
    { name: "settings with a Latin-1 byte", settings: Buffer.from("- id: ui-theme\n  config: { preference: caf\xe9 }\n", "latin1") },
    { name: "settings end inside a UTF-8 sequence", settings: Buffer.from("- id: ui-theme\n# \xd0", "latin1") },
    { name: "settings with an encoded surrogate", settings: Buffer.from("# \xed\xa0\x80\n- id: ui-theme\n", "latin1") },
    // Rows appended to a mapping would turn into complex keys ("? id: ...") in the user's file.
    { name: "settings are a mapping, not a list", settings: "theme: dark\nother: 1\n" },
    { name: "settings are a lone scalar", settings: "hello\n" },
    { name: "no gateway row", patchRows: [{ id: "locale", config: {} }] },
    { name: "gateway without models", patchRows: [{ id: "llm-deepseek", config: { models: [] } }] },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const home = tempDir(t);
      if (c.settings) write(settingsFile(home), c.settings);
      const run = launch(home, { patchRows: c.patchRows });
      t.after(() => run.child.kill("SIGKILL"));  // a core that started anyway must not outlive the test
      assert.equal(await run.announced, null);
      const result = await run.ended;
      assert.notEqual(result.code, 0);
      if (c.settings) assert.deepEqual(fs.readFileSync(settingsFile(home)), Buffer.from(c.settings));
    });
  }
});

// Whether a process still runs. An ended process whose parent is gone may stay a zombie here
// for good (the container's first process does not reap), yet it runs no more.
function running(pid) {
  try {
    return !/^\d+ \(.*\) [ZX] /s.test(fs.readFileSync(`/proc/${pid}/stat`, "utf8"));
  } catch {
    return false;
  }
}

async function eventually(check, limit = 5000) {
  const deadline = Date.now() + limit;
  while (!check() && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  return check();
}

test("when the application goes, the launch ends the core's whole process group", async (t) => {
  // The stand-in core starts a tool (a sleeping child of its own) when its DSH home asks for one.
  const cases = [
    { name: "the parent pipe closes", end: async (run) => {
      assert.ok(await run.announced);
      run.child.stdin.end();
    } },
    // The application is gone before the core announced itself: the write to the output pipe
    // nobody reads fails before the end of the input has been seen.
    { name: "the output pipe breaks first", begin: (run) => run.child.stdout.destroy(), end: async () => {} },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const home = tempDir(t);
      write(path.join(home, "stand-in-tool"), "serve");
      const run = launch(home, { detached: true });
      c.begin?.(run);
      const record = path.join(home, "stand-in-tool.json");
      assert.ok(await eventually(() => fs.existsSync(record), 30000));
      const { core, tool } = JSON.parse(fs.readFileSync(record, "utf8"));
      t.after(() => { if (running(tool)) process.kill(tool, "SIGKILL"); });
      assert.equal(core, run.child.pid);
      await c.end(run);
      assert.ok(await eventually(() => !running(tool)), "the tool outlived the core");
      assert.deepEqual(await run.ended, { code: null, signal: "SIGKILL" });
    });
  }
});
