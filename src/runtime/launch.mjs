// Starts the agent core inside this Node.js process: ties its life to the parent pipe, seeds
// the editable settings with the gateway's default model and the welcome-notice version, then
// hands over to the DSH command line.
//
// Arguments: the DSH entry path, the gateway patch path, then the agent core's own command line.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

// The application holds the write end of our standard input and never writes to it: its end
// means the application is gone, and the agent core must go too, whatever it is doing. The
// application starts this process as the leader of a process group of its own, which the
// tools the core runs join, so the whole group is ended: the core's tools go with it. Watched
// from the first lines on: an end that came earlier is seen as soon as reading starts.
if (process.env.SELVAN_DESKTOP_PARENT_PIPE === "1") {
  const leave = () => {
    try {
      // Only a group leader has a group with its own id (an id stays taken while its group
      // lives), so anywhere else this finds no group and ends nobody.
      process.kill(-process.pid, "SIGKILL");
    } catch {
      // Not leading a group: there is only this process to end.
    }
    process.exit(0);
  };
  process.stdin.once("end", leave);
  process.stdin.once("error", leave);
  process.stdin.on("data", () => {});
  process.stdin.resume();
  process.stdin.unref?.();
  // The application reads our standard output for as long as we live, so a write that fails
  // there (EPIPE) means it is gone as well. That failure can come before the end of the input
  // has been seen, and left to itself it would end this process alone, tools left running.
  process.stdout.once("error", leave);
}

const provider = "deepseek-official";
const defaultModelId = "agent-default-model";
const generalId = "ui-settings-general";
const welcomeKey = "welcomeNoticeVersion";
const welcomeVersion = "2026-09-28.1";

if (process.platform === "darwin") process.argv[1] = process.argv[1].normalize("NFC");
const entry = process.argv[1];
const entryUrl = pathToFileURL(entry).href;
const [patchPath] = process.argv.splice(2, 1);

async function kitModule(name) {
  const require = createRequire(entry);
  try {
    return require(name);
  } catch (error) {
    if (error.code !== "ERR_REQUIRE_ESM") throw error;
    return import(pathToFileURL(require.resolve(name)).href);
  }
}

const { parseDocument, isMap, isSeq, Parser, CST } = await kitModule("yaml");
const { writeFileAtomic } = await kitModule("@deepseek-ai/dsh-atomic-write");

const patch = JSON.parse(fs.readFileSync(patchPath, "utf8"));
const gatewayRow = Array.isArray(patch) ? patch.find((row) => row && row.id === "llm-deepseek") : undefined;
const models = gatewayRow?.config?.models;
if (!Array.isArray(models) || models.length === 0) throw new Error("The gateway patch offers no models");

const webProfile = path.join(process.env.DSH_HOME, "profiles", "web");
const settingsPath = path.join(webProfile, "cordis.patch.yml");
let text;
try {
  // Strict UTF-8: a lenient decode would turn a stray byte into U+FFFD and write that back over
  // what the user stored. A file that is not UTF-8 is refused, untouched, like one that does
  // not parse.
  text = new TextDecoder("utf-8", { fatal: true }).decode(fs.readFileSync(settingsPath));
} catch (error) {
  if (error.code !== "ENOENT") throw error;
  text = "[]\n";
}
// Integers as BigInt, so that one beyond 2^53 in a row this script never edits is written back
// with all its digits.
const document = parseDocument(text, { intAsBigInt: true });
if (document.errors.length > 0) throw document.errors[0];
if (document.contents === null || document.contents === undefined) document.contents = document.createNode([]);
// The settings are a list of rows. Rows added to a mapping would become complex keys and
// corrupt what the user stored, so any other top level is refused, with the file untouched,
// like a file that does not parse.
if (!isSeq(document.contents)) throw new Error("The settings file is not a list of rows");

function rowIndex(id) {
  const items = document.contents?.items ?? [];
  for (let i = items.length - 1; i >= 0; i--) {
    const row = items[i];
    if (isMap(row) && row.get("id") === id && !row.has("insert") && row.has("config")) return i;
  }
  return -1;
}

let changed = false;
// The rows edited in place, by index; rows added at the end are new anyway.
const edited = new Set();

const modelAt = rowIndex(defaultModelId);
const modelConfig = modelAt < 0 ? null : document.getIn([modelAt, "config"]);
const current = isMap(modelConfig) ? modelConfig.toJSON() : null;
const offered = (id) => models.some((model) => model.id === id);
if (!(current && current.provider === provider && offered(current.model))) {
  const config = { provider, model: models[0].id };
  if (modelAt < 0) document.add(document.createNode({ id: defaultModelId, config }));
  else {
    document.setIn([modelAt, "config"], document.createNode(config));
    edited.add(modelAt);
  }
  changed = true;
}

const generalAt = rowIndex(generalId);
if (generalAt < 0) {
  document.add(document.createNode({ id: generalId, config: { [welcomeKey]: welcomeVersion } }));
  changed = true;
} else if (!isMap(document.getIn([generalAt, "config"]))) {
  // An empty or scalar config has no keys to keep; editing into it would throw and keep the
  // core from ever starting with this settings file.
  document.setIn([generalAt, "config"], document.createNode({ [welcomeKey]: welcomeVersion }));
  edited.add(generalAt);
  changed = true;
} else if (document.getIn([generalAt, "config", welcomeKey]) !== welcomeVersion) {
  document.setIn([generalAt, "config", welcomeKey], welcomeVersion);
  edited.add(generalAt);
  changed = true;
}

// The rows of a top-level block list, as tokens that give back their exact text: each row with
// the comments and blank lines before it and the line break after it.
function blockRows(tokens) {
  const documents = tokens.filter((token) => token.type === "document");
  const list = documents.length === 1 ? documents[0].value : undefined;
  return list?.type === "block-seq" && list.indent === 0 ? list.items : null;
}

// The library writes a scalar back from its value (007 as 7, 1e3 as 1e+3, a float cut to a
// double's digits) and evens out spacing, so only the edited and the added rows are taken from
// its text; every other byte stays as the user wrote it. A list in any other form (flow, or
// indented as a whole) is written as the library writes it.
function rewritten(original, written) {
  const tokens = [...new Parser().parse(original)];
  const rows = blockRows(tokens);
  const writtenRows = blockRows([...new Parser().parse(written)]);
  if (!rows || !writtenRows || writtenRows.length < rows.length) return written;
  for (const at of edited) rows[at] = writtenRows[at];
  const added = writtenRows.slice(rows.length);
  if (added.length > 0 && !CST.stringify(rows[rows.length - 1]).endsWith("\n")) {
    added[0].start.unshift({ type: "newline", offset: 0, indent: 0, source: "\n" });
  }
  rows.push(...added);
  return tokens.map((token) => CST.stringify(token)).join("");
}

if (changed) {
  fs.mkdirSync(webProfile, { recursive: true });
  await writeFileAtomic(settingsPath, rewritten(text, document.toString()), { mode: 0o600 });
}

const { runCli } = await import(entryUrl);
await runCli();
