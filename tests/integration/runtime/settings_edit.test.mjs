// The launch script's settings edit over settings files a user or a YAML tool may write: named
// forms and generated files, run through the real launch script as the application runs it, and
// (for the bulk of the generated files) through its `editSettings`, imported from the same file.
//
// Generated files: SELVAN_SETTINGS_RUNS in-process (default 1500), SELVAN_SETTINGS_LAUNCHES through
// the real script (default 12), from SELVAN_SETTINGS_SEED (default 19103).
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { createRequire } from "node:module";
import { pathToFileURL } from "node:url";
import fc from "fast-check";

const source = process.env.SELVAN_SOURCE_DIR;
const kit = path.join(process.env.SELVAN_BINARY_DIR, "fixtures/core-kit");
const node = path.join(kit, "node/bin/node");
const entry = path.join(kit, "dsh/node_modules/@deepseek-ai/dsh/lib/bin.js");
const launchFile = path.join(source, "src/runtime/launch.mjs");
const launchScript = fs.readFileSync(launchFile, "utf8");
const YAML = createRequire(entry)("yaml");
const { editSettings } = await import(pathToFileURL(launchFile).href);

const models = [{ id: "ds-chat", name: "Chat" }, { id: "ds-reasoner", name: "Reasoner" }];
const version = "2026-09-28.1";

// ---- running the real script ----

function tempDir(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "selvan-settings-"));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// One launch as the application starts it, over the given settings text; gives back whether the
// core announced itself, its exit status and the settings file it leaves (as bytes).
async function launchOver(t, settings) {
  const home = tempDir(t);
  const file = path.join(home, "profiles/web/cordis.patch.yml");
  fs.mkdirSync(path.dirname(file), { recursive: true });
  fs.writeFileSync(file, settings);
  const patch = path.join(home, "gateway.patch.yml");
  fs.writeFileSync(patch, JSON.stringify([{ id: "llm-deepseek", config: { apiKeyEnv: "DEEPSEEK_API_KEY", models } }]));
  const child = spawn(node, ["--input-type=module", "--eval", launchScript, entry, patch,
    "web", "--patch", patch, "--host", "127.0.0.1", "--port", "0", "--no-open"],
  { env: { PATH: process.env.PATH, DSH_HOME: home, DEEPSEEK_API_KEY: "k", SELVAN_DESKTOP_PARENT_PIPE: "1" },
    stdio: ["pipe", "pipe", "pipe"] });
  t.after(() => child.kill("SIGKILL"));
  let stderr = "";
  child.stderr.on("data", (chunk) => (stderr += chunk));
  let announced = false;
  let out = "";
  child.stdout.on("data", (chunk) => {
    out += chunk;
    if (!announced && /dsh web: /.test(out)) {
      announced = true;
      child.stdin.end();
    }
  });
  const code = await new Promise((resolve) => child.on("exit", (status) => resolve(status)));
  return { announced, code, stderr, after: fs.readFileSync(file) };
}

// ---- the oracle: the two edits on plain data ----

const plainRecord = (value) => value !== null && typeof value === "object" && [Object.prototype, null].includes(Object.getPrototypeOf(value));

// A copy that shares nothing; data that holds itself (an alias inside its anchor) keeps
// referring to its own copy, and is marked.
function deepCopy(value, open = new Map()) {
  if (!Array.isArray(value) && !plainRecord(value)) return value;
  if (open.has(value)) {
    cyclic = true;
    return open.get(value);
  }
  const copy = Array.isArray(value) ? [] : {};
  open.set(value, copy);
  for (const key of Object.keys(value)) copy[key] = deepCopy(value[key], open);
  open.delete(value);
  return copy;
}

let cyclic = false;

// The data the launch must leave, or null when it must refuse the file (`cyclic`: data that
// holds itself, which the launch may also refuse when it would have to write a copy of it); `edits` says which rows
// it changes ("model", "general": an index; -1 for a row it adds).
function oracle(text) {
  let data;
  try {
    const document = YAML.parseDocument(text, { intAsBigInt: true });
    if (document.errors.length > 0) return null;
    data = document.toJS();
  } catch {
    return null;
  }
  if (data === null || data === undefined) data = [];
  if (!Array.isArray(data)) return null;
  cyclic = false;
  data = deepCopy(data);
  let model = null;
  let general = null;
  let generalWhole = false;
  const lastRow = (id) => {
    for (let i = data.length - 1; i >= 0; i--) {
      const row = data[i];
      if (plainRecord(row) && row.id === id && !("insert" in row) && "config" in row) return i;
    }
    return -1;
  };
  const m = lastRow("agent-default-model");
  const saved = m >= 0 ? data[m].config : undefined;
  if (!(plainRecord(saved) && saved.provider === "deepseek-official" && models.some((it) => it.id === saved.model))) {
    if (m >= 0) data[m].config = { provider: "deepseek-official", model: "ds-chat" };
    model = m;
  }
  const g = lastRow("ui-settings-general");
  const generalConfig = g >= 0 ? data[g].config : undefined;
  if (g < 0) general = -1;
  else if (!plainRecord(generalConfig)) {
    data[g].config = { welcomeNoticeVersion: version };
    general = g;
    generalWhole = true;
  } else if (generalConfig.welcomeNoticeVersion !== version) {
    generalConfig.welcomeNoticeVersion = version;
    general = g;
  }
  if (model === -1) data.push({ id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } });
  if (general === -1) data.push({ id: "ui-settings-general", config: { welcomeNoticeVersion: version } });
  return { data, changed: model !== null || general !== null, model, general, generalWhole, cyclic };
}

const parsed = (text) => YAML.parse(text, { intAsBigInt: true }) ?? [];

// ---- named forms ----

const added = [{ id: "agent-default-model", config: { provider: "deepseek-official", model: "ds-chat" } },
  { id: "ui-settings-general", config: { welcomeNoticeVersion: version } }];
const current = "- id: agent-default-model\n  config: { provider: deepseek-official, model: ds-chat }\n";
const general = `- id: ui-settings-general\n  config: { welcomeNoticeVersion: ${version} }\n`;

// Each: the settings before; what must stand in the file after (`keeps`), and what must not (`drops`).
const forms = [
  { group: "a document without content holds no rows", cases: [
    { name: "only a document start", before: "---\n", keeps: ["---\n"] },
    { name: "only a document end", before: "...\n", keeps: ["...\n"] },
    { name: "only an explicit null", before: "null\n" },
    { name: "a document start over rows commented out", before: "---\n# - id: ui-chat\n#   config: {}\n",
      keeps: ["---\n# - id: ui-chat\n#   config: {}\n"] },
  ] },
  { group: "an alias reads as the data it stands for", cases: [
    { name: "anchor on the config the edit replaces",
      before: "- id: agent-default-model\n  config: &m { provider: other, model: x }\n- id: ui-chat\n  config: *m\n" + general },
    { name: "general config that is an alias keeps the keys it stood for",
      before: "- id: base\n  config: &g { theme: dark }\n" + current + "- id: ui-settings-general\n  config: *g\n",
      keeps: ["config: &g { theme: dark }\n"] },
    { name: "model config that is an alias of an offered choice", unchanged: true,
      before: "- id: saved\n  config: &m { provider: deepseek-official, model: ds-reasoner }\n" +
        "- id: agent-default-model\n  config: *m\n" + general },
    { name: "anchored notice value used by another row",
      before: current + "- id: ui-settings-general\n  config:\n    welcomeNoticeVersion: &v 2020-01-01.1\n" +
        "- id: ui-chat\n  config: { since: *v }\n" },
    { name: "row that is an alias", before: "- &r { id: ui-settings-general, config: { theme: dark } }\n" + current + "- *r\n",
      keeps: ["- &r { id: ui-settings-general, config: { theme: dark } }\n"] },
  ] },
  { group: "what the splice writes parses", cases: [
    { name: "rows indented by four, an indented comment and a last line of a tab",
      before: "-   id: agent-default-model\n    config: {}\n  # mine\n\t", keeps: ["  # mine\n"] },
    { name: "a config that is a list at its key's column",
      before: "- id: agent-default-model\n  config:\n  - a # mine\n  - b\n" + general, keeps: ["  config:\n"] },
    // The splice does not write a value for a key without one; the library's rendering does.
    { name: "a notice key without a value, as an explicit key",
      before: current + "- id: ui-settings-general\n  config:\n    ? welcomeNoticeVersion\n" },
  ] },
  { group: "comments stay once, where they were", cases: [
    { name: "comment on the dash line of an edited row",
      before: "- # mine\n  id: agent-default-model\n  config: { provider: other }\n" + general, keeps: ["- # mine\n"] },
    { name: "comment on the line of a replaced config's key",
      before: "- id: agent-default-model\n  config: &c # mine\n    provider: other\n" + general, keeps: ["  config: # mine\n"] },
    { name: "comment line deeper after an edited row",
      before: current + "- id: ui-settings-general\n  config: {welcomeNoticeVersion: old}\n    # after\n- id: ui-chat\n",
      keeps: ["}\n    # after\n- id: ui-chat\n"], once: ["# after"] },
    { name: "comment line after a replaced config",
      before: "- id: agent-default-model\n  config: {}\n    # after\n- id: ui-chat\n" + general,
      keeps: ["}\n    # after\n- id: ui-chat\n"], once: ["# after"] },
    { name: "section comment at the line's start after a replaced config",
      before: "- id: agent-default-model\n  config:\n    provider: other\n  # note\n# section\n- id: ui-chat\n" + general,
      keeps: ["  # note\n# section\n- id: ui-chat\n"], once: ["# section", "# note"] },
    { name: "section comment at the end after a replaced config",
      before: general + "- id: agent-default-model\n  config:\n    provider: other\n    # note\n# section\n",
      keeps: ["# section\n"], once: ["# section"] },
  ] },
  { group: "line breaks stay the file's own", cases: [
    { name: "CRLF", before: "# mine\r\n- id: agent-default-model\r\n  config: { provider: other, model: x }\r\n- id: ui-chat\r\n  config: {}\r\n",
      keeps: ["# mine\r\n", "- id: ui-chat\r\n  config: {}\r\n"] },
  ] },
];

for (const { group, cases } of forms) {
  test(`settings edit: ${group}`, async (t) => {
    for (const c of cases) {
      await t.test(c.name, async (t) => {
        const run = await launchOver(t, c.before);
        assert.ok(run.announced, `the core did not start: ${run.stderr}`);
        assert.equal(run.code, 0);
        const text = run.after.toString("utf8");
        const expected = oracle(c.before);
        assert.deepEqual(parsed(text), expected.data);
        if (c.unchanged) assert.equal(text, c.before);
        for (const kept of c.keeps ?? []) assert.ok(text.includes(kept), `${JSON.stringify(kept)} missing from:\n${text}`);
        for (const comment of c.once ?? []) assert.equal(text.split(comment).length - 1, 1, `${comment} not once in:\n${text}`);
        if (c.before.includes("\r\n")) assert.doesNotMatch(text, /(?<!\r)\n/, `a bare line feed in:\n${JSON.stringify(text)}`);
        // A second launch finds nothing to change.
        assert.equal(editSettings(YAML, text, models), null, `a second launch rewrites:\n${text}`);
      });
    }
  });
}

test("settings the launch refuses stay byte for byte", async (t) => {
  const refused = [
    { name: "not UTF-8", settings: Buffer.from("- id: ui-theme\n  config: { preference: caf\xe9 }\n", "latin1") },
    { name: "not YAML", settings: "- [unclosed\n" },
    { name: "a mapping at the top", settings: "theme: dark\n" },
    { name: "a scalar at the top", settings: "hello\n" },
    { name: "an alias of nothing", settings: "- *nothing\n" },
  ];
  for (const c of refused) {
    await t.test(c.name, async (t) => {
      const run = await launchOver(t, c.settings);
      assert.equal(run.announced, false);
      assert.notEqual(run.code, 0);
      assert.deepEqual(run.after, Buffer.from(c.settings));
    });
  }
});

// ---- generated settings files ----

// Value pools by key, so that saved choices the gateway offers and the current notice come up often.
const pools = {
  provider: ["deepseek-official", "'deepseek-official'", "other"],
  model: ["ds-chat", "ds-reasoner", "\"ds-reasoner\"", "gone"],
  reasoningEffort: ["high", "low"],
  welcomeNoticeVersion: [version, `'${version}'`, "2020-01-01.1"],
  theme: ["dark", "007", "1e3", "0x1F", "~", "\"two words\"", "12345678901234567890", "1.50", ".Inf", "'q'", "true"],
};
const configKeys = Object.keys(pools);

const gapArb = fc.constantFrom("blank", "spaces", "tab", "comment0", "commentRow", "commentDeep");
const entryArb = fc.record({ key: fc.constantFrom(...configKeys), pick: fc.nat(), form: fc.constantFrom("plain", "plain", "anchor", "alias"),
  comment: fc.boolean(), commentLine: fc.boolean() });
const configArb = fc.oneof(
  { weight: 6, arbitrary: fc.record({ kind: fc.constant("map"), flow: fc.boolean(), anchor: fc.boolean(), keyComment: fc.boolean(),
    entries: fc.array(entryArb, { maxLength: 4 }) }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant("scalar"), text: fc.constantFrom("5", "", "~", "[a, b]", "'text'") }) },
  { weight: 2, arbitrary: fc.record({ kind: fc.constant("alias"), pick: fc.nat() }) },
  { weight: 1, arbitrary: fc.record({ kind: fc.constant("list"), compact: fc.boolean(), comment: fc.boolean() }) },
);
const rowArb = fc.record({
  id: fc.constantFrom("agent-default-model", "ui-settings-general", "agent-default-model", "ui-settings-general", "ui-chat"),
  kind: fc.constantFrom("config", "config", "config", "config", "insert", "disabled", "noconfig", "anchored", "alias"),
  flow: fc.boolean(), pick: fc.nat(), dashComment: fc.boolean(), config: configArb,
  gaps: fc.array(gapArb, { maxLength: 2 }),
});
const fileArb = fc.record({
  eol: fc.constantFrom("\n", "\n", "\r\n"), finalNewline: fc.boolean(), top: fc.constantFrom("block", "block", "block", "flow", "empty"),
  indent: fc.constantFrom(0, 0, 2, 4), start: fc.boolean(), end: fc.boolean(), lead: fc.array(gapArb, { maxLength: 2 }),
  emptyForm: fc.constantFrom("", "---", "...", "null", "~", "--- # c"), rows: fc.array(rowArb, { maxLength: 6 }),
  // Rows that leave nothing to change, at the end, so that files the launch must not rewrite come up too.
  settled: fc.constantFrom("none", "model", "both", "both"), settledFlow: fc.boolean(),
});

const settledRow = (id, entries, flow) => ({ id, kind: "config", flow, pick: 0, dashComment: false, gaps: [],
  config: { kind: "map", flow, anchor: false, keyComment: false, entries: entries.map(([key, pick]) => ({ key, pick, form: "plain", comment: false, commentLine: false })) } });

// Writes a settings file from its description, and says which lines each row holds, where each
// comment stands and which anchors and aliases each row holds.
function build(spec) {
  const tail = [];
  if (spec.settled !== "none") tail.push(settledRow("agent-default-model", [["provider", 0], ["model", 1], ["reasoningEffort", 0]], spec.settledFlow));
  if (spec.settled === "both") tail.push(settledRow("ui-settings-general", [["theme", 0], ["welcomeNoticeVersion", 0]], !spec.settledFlow));
  spec = { ...spec, rows: [...spec.rows, ...tail] };
  const lines = [];  // { text, row } with row -1 outside every row
  const comments = [];  // { text, row, inConfig }
  const rows = [];  // { anchorsInConfig, welcomeAnchor, aliases, alias }
  const anchors = { value: [], config: [], row: [] };
  let count = 0;
  const comment = (row, inConfig = false) => {
    const text = `# c${count++}`;
    comments.push({ text, row, inConfig });
    return text;
  };
  const I = " ".repeat(spec.top === "flow" ? 2 : spec.indent);
  const gap = (kind) => {
    if (kind === "blank") return "";
    if (kind === "spaces") return "  ";
    if (kind === "tab") return "\t";
    if (kind === "comment0") return comment(-1);
    if (kind === "commentRow") return I + comment(-1);
    return `${I}    ${comment(-1)}`;
  };
  const anchorName = (kind, pick) => {
    // Now and then a name given before, so that a later definition takes over the name.
    const all = [...anchors.value, ...anchors.config, ...anchors.row];
    const name = all.length > 0 && pick % 5 === 0 ? all[pick % all.length] : `${kind[0]}${count++}`;
    anchors[kind].push(name);
    return name;
  };
  const aliasOf = (kind, pick) => (anchors[kind].length > 0 ? anchors[kind][pick % anchors[kind].length] : null);

  for (const kind of spec.lead) lines.push({ text: gap(kind), row: -1 });
  if (spec.top === "empty") {
    if (spec.emptyForm) lines.push({ text: spec.emptyForm === "--- # c" ? `--- ${comment(-1)}` : spec.emptyForm, row: -2 });
  } else {
    if (spec.start) lines.push({ text: "---", row: -1 });
    if (spec.top === "flow") lines.push({ text: "[", row: -1 });
    spec.rows.forEach((r, at) => {
      const info = { anchorsInConfig: [], welcomeAnchor: null, rowAnchor: null, configAnchor: null, aliases: [], alias: false };
      rows.push(info);
      const value = (entry, inFlow) => {
        const pool = pools[entry.key];
        const scalar = pool[entry.pick % pool.length];
        if (entry.form === "alias") {
          const name = aliasOf("value", entry.pick);
          if (name) {
            info.aliases.push(name);
            return `*${name}`;
          }
        }
        if (entry.form === "anchor") {
          const name = anchorName("value", entry.pick);
          info.anchorsInConfig.push(name);
          if (entry.key === "welcomeNoticeVersion") info.welcomeAnchor = name;
          return `&${name} ${scalar}`;
        }
        return inFlow && scalar === "" ? "''" : scalar;
      };
      const entries = r.config.kind === "map" ? r.config.entries.filter((e, i, all) => all.findIndex((o) => o.key === e.key) === i) : [];
      const flowConfig = () => {
        const c = r.config;
        if (c.kind === "scalar") return c.text === "" ? "~" : c.text;
        if (c.kind === "list") return "[a, b]";
        if (c.kind === "alias") {
          const name = aliasOf("config", c.pick);
          if (name) {
            info.aliases.push(name);
            return `*${name}`;
          }
          return "{}";
        }
        const anchor = c.anchor ? `&${anchorName("config", c.pick ?? at)} ` : "";
        if (anchor) info.configAnchor = anchor.slice(1, -1);
        return `${anchor}{ ${entries.map((e) => `${e.key}: ${value(e, true)}`).join(", ")} }`;
      };
      const extra = r.kind === "insert" ? ["insert", "[x]"] : r.kind === "disabled" ? ["disabled", "true"] : null;
      const rowAlias = r.kind === "alias" ? aliasOf("row", r.pick) : null;
      const dash = r.dashComment ? ` ${comment(at)}` : "";
      if (rowAlias) {
        info.alias = true;
        info.aliases.push(rowAlias);
        lines.push({ text: spec.top === "flow" ? `${I}*${rowAlias},${dash}` : `${I}- *${rowAlias}${dash}`, row: at });
      } else if (r.flow || spec.top === "flow") {
        const rowAnchor = r.kind === "anchored" ? `&${anchorName("row", r.pick)} ` : "";
        if (rowAnchor) info.rowAnchor = rowAnchor.slice(1, -1);
        const parts = [`id: ${r.id}`];
        if (extra) parts.push(`${extra[0]}: ${extra[1]}`);
        if (r.kind !== "noconfig") parts.push(`config: ${flowConfig()}`);
        const body = `${rowAnchor}{ ${parts.join(", ")} }`;
        lines.push({ text: spec.top === "flow" ? `${I}${body},${dash}` : `${I}- ${body}${dash}`, row: at });
      } else {
        if (r.kind === "anchored") {
          info.rowAnchor = anchorName("row", r.pick);
          lines.push({ text: `${I}- &${info.rowAnchor}${dash}`, row: at });
          lines.push({ text: `${I}  id: ${r.id}`, row: at });
        } else lines.push({ text: `${I}- id: ${r.id}${dash}`, row: at });
        if (extra) lines.push({ text: `${I}  ${extra[0]}: ${extra[1]}`, row: at });
        if (r.kind !== "noconfig") {
          if (r.config.kind === "map" && !r.config.flow && entries.length > 0) {
            const anchor = r.config.anchor ? ` &${anchorName("config", r.pick)}` : "";
            if (anchor) info.configAnchor = anchor.slice(2);
            lines.push({ text: `${I}  config:${anchor}${r.config.keyComment ? ` ${comment(at)}` : ""}`, row: at });
            for (const e of entries) {
              lines.push({ text: `${I}    ${e.key}: ${value(e, false)}${e.comment ? ` ${comment(at, true)}` : ""}`, row: at });
              if (e.commentLine) lines.push({ text: `${I}    ${comment(at, true)}`, row: at });
            }
          } else if (r.config.kind === "list") {
            // A block list, at its key's column or deeper.
            const item = `${I}  ${r.config.compact ? "" : "  "}- `;
            lines.push({ text: `${I}  config:`, row: at });
            lines.push({ text: `${item}a${r.config.comment ? ` ${comment(at, true)}` : ""}`, row: at });
            lines.push({ text: `${item}b`, row: at });
          } else {
            const text = flowConfig();
            lines.push({ text: `${I}  config:${text === "" ? "" : ` ${text}`}`, row: at });
          }
        }
      }
      for (const kind of r.gaps) lines.push({ text: gap(kind), row: -1 });
    });
    if (spec.top === "flow") lines.push({ text: "]", row: -1 });
    if (spec.end) lines.push({ text: `...${spec.rows.length % 2 ? "" : ` ${comment(-1)}`}`, row: -1 });
  }
  let text = lines.map((line) => line.text).join(spec.eol);
  if (spec.finalNewline && lines.length > 0) text += spec.eol;
  return { text, lines, comments, rows };
}

// Checks one generated file against the oracle; `written` is what the launch left (null: untouched).
function check(file, written) {
  try {
    checkProperties(file, written);
  } catch (error) {
    throw new Error(`${error.message}\nsettings: ${JSON.stringify(file.text)}\nwritten:  ${JSON.stringify(written)}`);
  }
}

function checkProperties(file, written) {
  const expected = oracle(file.text);
  assert.ok(expected, "only accepted files come here");
  if (!expected.changed) {
    assert.equal(written, null, "rewritten though nothing had to change");
    return;
  }
  assert.equal(typeof written, "string");
  // Parses, to the input's data with the two edits applied.
  assert.deepEqual(parsed(written), expected.data);
  // The file's own line break.
  if (file.text.includes("\r\n")) assert.doesNotMatch(written, /(?<!\r)\n/, "a bare line feed");
  else assert.doesNotMatch(written, /\r/, "a carriage return");
  // A second launch changes nothing.
  assert.equal(editSettings(YAML, written, models), null, "a second launch rewrites");

  // The rows the edit may change: the two edited ones, and rows holding an alias of an anchor
  // whose data the edit changes or takes out (they get the data as it was).
  const edited = new Set([expected.model, expected.general].filter((at) => at !== null && at >= 0));
  const removed = new Set();
  for (const at of edited) {
    const row = file.rows[at];
    if (row.alias) continue;
    const whole = at === expected.model || expected.generalWhole;
    for (const name of [row.rowAnchor, row.configAnchor, ...(whole ? row.anchorsInConfig : [row.welcomeAnchor])]) removed.add(name);
  }
  file.rows.forEach((row, at) => {
    if (row.aliases.some((name) => removed.has(name))) edited.add(at);
  });
  const replacedWhole = (at) => !file.rows[at].alias && (at === expected.model || (at === expected.general && expected.generalWhole));

  // Every comment once and in its order; one inside a config replaced whole may go.
  let last = -1;
  for (const c of file.comments) {
    const found = written.match(new RegExp(`${c.text}(?!\\d)`, "g"))?.length ?? 0;
    const mayGo = c.inConfig && replacedWhole(c.row);
    assert.ok(found === 1 || (found === 0 && mayGo), `${c.text} found ${found} times`);
    if (found === 1) {
      const at = written.search(new RegExp(`${c.text}(?!\\d)`));
      assert.ok(at > last, `${c.text} moved before an earlier comment`);
      last = at;
    }
  }

  // Every line outside the edited rows keeps its bytes and its place among the others (the
  // rows added come in between).
  const out = written.split(/\r?\n/);
  let at = 0;
  for (const line of file.lines) {
    if (line.row === -2 || edited.has(line.row)) continue;
    while (at < out.length && out[at] !== line.text) at++;
    assert.ok(at < out.length, `line ${JSON.stringify(line.text)} changed or moved`);
    at++;
  }
}

const runs = Number(process.env.SELVAN_SETTINGS_RUNS ?? 1500);
const seed = Number(process.env.SELVAN_SETTINGS_SEED ?? 19103);
const launches = Number(process.env.SELVAN_SETTINGS_LAUNCHES ?? 12);

test("generated settings files: the edit holds its properties", () => {
  let accepted = 0;
  let changed = 0;
  fc.assert(fc.property(fileArb, (spec) => {
    const file = build(spec);
    const expected = oracle(file.text);
    if (!expected) {
      assert.throws(() => editSettings(YAML, file.text, models));
      return;
    }
    accepted++;
    let written;
    try {
      written = editSettings(YAML, file.text, models);
    } catch (error) {
      if (expected.cyclic) return;
      throw error;
    }
    if (written !== null) changed++;
    check(file, written);
  }), { seed, numRuns: runs, includeErrorInReport: true });
  // The grammar must keep producing files worth testing.
  assert.ok(accepted > runs / 2, `only ${accepted} of ${runs} files accepted`);
  assert.ok(changed > accepted / 4 && changed < accepted, `${changed} of ${accepted} files rewritten`);
  console.log(`# generated: ${runs} files (seed ${seed}), ${accepted} accepted, ${changed} rewritten`);
});

test("generated settings files through the real launch script", async (t) => {
  // A sample of the same grammar, run as the application runs the script: the file on disk after
  // the launch, or untouched after a refusal.
  const sample = fc.sample(fileArb, { seed: seed + 1, numRuns: launches }).map(build);
  for (const [at, file] of sample.entries()) {
    await t.test(`file ${at}`, async (t) => {
      const run = await launchOver(t, file.text);
      const expected = oracle(file.text);
      if (!expected) {
        assert.equal(run.announced, false);
        assert.deepEqual(run.after, Buffer.from(file.text));
        return;
      }
      if (expected.cyclic && !run.announced) {
        assert.deepEqual(run.after, Buffer.from(file.text));
        return;
      }
      assert.ok(run.announced, run.stderr);
      const after = run.after.toString("utf8");
      check(file, after === file.text ? null : after);
    });
  }
});
