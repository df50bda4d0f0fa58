// Starts the agent core inside this Node.js process: ties its life to the parent pipe, seeds
// the editable settings with the gateway's default model and the welcome-notice version, then
// hands over to the DSH command line.
//
// Arguments: the DSH entry path, the gateway patch path, then the agent core's own command line.
//
// The application hands this text to Node.js with --eval. Imported as a file (as the tests do),
// it only lends `editSettings` and starts nothing.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { isDeepStrictEqual } from "node:util";

const provider = "deepseek-official";
const defaultModelId = "agent-default-model";
const generalId = "ui-settings-general";
const welcomeKey = "welcomeNoticeVersion";
const welcomeVersion = "2026-09-28.1";

// Both files this script reads are far smaller than this.
const fileLimit = 1024 * 1024;

// The bytes of a file in the DSH home, where anything may stand in a file's place: a FIFO would
// hold the open (and with it the whole start) until a writer came, and a device such as /dev/zero
// never ends. So the open does not wait, only a regular file is read, and never more than `limit`
// bytes of it; anything else throws, as a missing file does (code ENOENT).
export function readRegularFile(file, limit = fileLimit) {
  const { O_RDONLY, O_NONBLOCK, O_NOCTTY } = fs.constants;
  const descriptor = fs.openSync(file, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  try {
    if (!fs.fstatSync(descriptor).isFile()) throw new Error(`${path.basename(file)} is not a regular file`);
    const chunks = [];
    let total = 0;
    for (;;) {
      // One byte past the limit tells a file of exactly the limit from a longer one.
      const chunk = Buffer.allocUnsafe(Math.min(64 * 1024, limit + 1 - total));
      const read = fs.readSync(descriptor, chunk, 0, chunk.length, null);
      if (read === 0) break;
      chunks.push(chunk.subarray(0, read));
      total += read;
      if (total > limit) throw new Error(`${path.basename(file)} is larger than ${limit} bytes`);
    }
    return Buffer.concat(chunks, total);
  } finally {
    fs.closeSync(descriptor);
  }
}

// A mapping as parsed data. Other objects (a date or a set under YAML 1.1) are values the edit
// never looks into.
const isRecord = (value) => value !== null && typeof value === "object" &&
  [Object.prototype, null].includes(Object.getPrototypeOf(value));

// A copy of parsed data that shares nothing: an alias reads as the data it stands for, and
// editing one row must not reach another that aliases the same node. An alias inside what it
// stands for still refers to its own copy.
function unshared(value, within = new Map()) {
  if (!Array.isArray(value) && !isRecord(value)) return value;
  if (within.has(value)) return within.get(value);
  const copy = Array.isArray(value) ? [] : {};
  within.set(value, copy);
  for (const [key, item] of Object.entries(value)) copy[key] = unshared(item, within);
  within.delete(value);
  return copy;
}

// Every token of a parse-token tree that satisfies `wanted`.
function tokensOf(tree, wanted, out = []) {
  if (Array.isArray(tree)) for (const item of tree) tokensOf(item, wanted, out);
  else if (tree && typeof tree === "object") {
    if (wanted(tree)) out.push(tree);
    for (const value of Object.values(tree)) if (value && typeof value === "object") tokensOf(value, wanted, out);
  }
  return out;
}

// Given the settings text, gives the text to write, or null when no value has to change. Throws,
// leaving the file to the caller untouched, when the text is not a list of rows.
//
// The library writes a scalar back from its value (007 as 7, 1e3 as 1e+3, a float cut to a
// double's digits) and evens out spacing and comments, so the text is edited in place instead:
// only the values that change are written anew, and the rows added go after the last one. The
// result must parse to exactly the data intended; where it does not (a form this edit does not
// foresee), the library's rendering of the edited document is written instead, and where even
// that falls short, nothing is.
export function editSettings(yaml, text, models) {
  const { parseDocument, Alias, Document, Pair, Parser, Scalar, isAlias, isMap, isPair, isScalar, isSeq, visit } = yaml;
  // Integers as BigInt, so that one beyond 2^53 is written back with all its digits.
  const options = { intAsBigInt: true };
  const document = parseDocument(text, options);
  if (document.errors.length > 0) throw document.errors[0];
  const empty = document.contents === null || (isScalar(document.contents) && document.contents.value === null);
  // The settings are a list of rows. Rows added to a mapping would become complex keys and
  // corrupt what the user stored, so any other top level is refused, with the file untouched,
  // like a file that does not parse. A document without content (or an explicit null, which is
  // what the library writes for an empty one) holds no rows.
  if (!empty && !isSeq(document.contents)) throw new Error("The settings file is not a list of rows");
  const rows = unshared(empty ? [] : document.toJS());

  // The data this edit must leave, worked out on plain data: what the written text is checked against.
  const intended = unshared(rows);
  const added = [];
  const rowIndex = (id) => rows.findLastIndex((row) => isRecord(row) && row.id === id &&
    !Object.hasOwn(row, "insert") && Object.hasOwn(row, "config"));
  const offered = (id) => models.some((model) => model.id === id);

  const modelAt = rowIndex(defaultModelId);
  const modelConfig = modelAt < 0 ? null : rows[modelAt].config;
  const newModel = !(isRecord(modelConfig) && modelConfig.provider === provider && offered(modelConfig.model));
  const model = { provider, model: models[0].id };
  if (newModel && modelAt < 0) added.push({ id: defaultModelId, config: model });
  else if (newModel) intended[modelAt].config = unshared(model);

  const generalAt = rowIndex(generalId);
  const generalConfig = generalAt < 0 ? null : rows[generalAt].config;
  const newGeneral = generalAt < 0 ? "row" : !isRecord(generalConfig) ? "config"
    : generalConfig[welcomeKey] !== welcomeVersion ? "key" : null;
  if (newGeneral === "row") added.push({ id: generalId, config: { [welcomeKey]: welcomeVersion } });
  else if (newGeneral === "config") intended[generalAt].config = { [welcomeKey]: welcomeVersion };
  else if (newGeneral === "key") intended[generalAt].config[welcomeKey] = welcomeVersion;

  if (!newModel && newGeneral === null) return null;
  intended.push(...unshared(added));

  // The same edits on the document (for the library's rendering) and as text replacements.
  const breakAfter = text.indexOf("\n");
  const eol = breakAfter > 0 && text[breakAfter - 1] === "\r" ? "\r\n" : "\n";
  const edits = [];
  const replace = (from, to, replacement) => edits.push({ from, to, text: replacement, order: edits.length });
  const tokens = [...new Parser().parse(text)];
  const props = tokensOf(tokens, (token) => token.type === "anchor" || token.type === "tag");
  const flows = new Map(tokensOf(tokens, (token) => token.type === "flow-collection").map((token) => [token.offset, token]));
  const column = (offset) => offset - (text.lastIndexOf("\n", offset - 1) + 1);
  const atLineStart = (offset) => /^[ ]*$/.test(text.slice(text.lastIndexOf("\n", offset - 1) + 1, offset));

  // Which node each alias stands for: the last one before it with that anchor.
  const targetOf = new Map();
  const anchors = new Map();
  visit(document, (key, node) => {
    if (isAlias(node)) targetOf.set(node, anchors.get(node.source));
    else if (node?.anchor) anchors.set(node.anchor, node);
  });

  // A node of its own for what an alias stands for, itself without aliases, anchors (unless
  // asked to keep its own) or comments: placed elsewhere, it reads as the same data. Only an
  // alias inside what it stands for stays one, to the copy, under a name no other node has.
  const names = new Set(anchors.keys());
  function copyOf(node, keepAnchor = false, open = new Map()) {
    if (node === null || node === undefined) return node;
    if (isAlias(node)) {
      const target = targetOf.get(node);
      if (!target) throw new Error("The settings hold an alias of nothing");
      const around = open.get(target);
      if (!around) return copyOf(target, false, open);
      if (!around.anchor) {
        let n = 1;
        while (names.has(`${target.anchor}_${n}`)) n++;
        around.anchor = `${target.anchor}_${n}`;
        names.add(around.anchor);
      }
      return new Alias(around.anchor);
    }
    const copy = node.clone();
    copy.anchor = keepAnchor ? node.anchor : undefined;
    copy.comment = copy.commentBefore = undefined;
    // Not from the text: a copy has no place in it of its own.
    copy.range = undefined;
    copy.spaceBefore = false;
    if (isMap(node) || isSeq(node)) {
      open.set(node, copy);
      copy.items = node.items.map((item) => isPair(item)
        ? new Pair(copyOf(item.key, false, open), copyOf(item.value, false, open))
        : copyOf(item, false, open));
      open.delete(node);
    }
    return copy;
  }

  const rendered = (node, flow) => {
    const single = new Document(null, options);
    single.contents = node;
    if (flow && (isMap(node) || isSeq(node))) node.flow = true;
    return single.toString({ lineWidth: 0 }).replace(/\n$/, "");
  };
  const indented = (lines, by) => lines.split("\n").map((line, i) => (i === 0 ? line : " ".repeat(by) + line)).join(eol);
  const pairOf = (map, key) => map.items.find((pair) => {
    const name = isAlias(pair.key) ? targetOf.get(pair.key) : pair.key;
    return isScalar(name) && name.value === key;
  });

  // Where a value's own text ends: a block collection's range also takes in the comments after
  // its last entry, which belong to what follows as much as to it.
  const contentEnd = (node) => {
    const last = (isMap(node) || isSeq(node)) && !node.flow ? node.items.at(-1) : undefined;
    const inner = isPair(last) ? last.value ?? last.key : last;
    return inner?.range ? contentEnd(inner) : node.range[1];
  };

  // Edits the text cannot take; then only the library's rendering is tried.
  let spliceable = true;

  // Puts `node` in place of the value `old` (which begins after `boundary`) in the text: its
  // anchor and tag go, its content gives way to the new value, everything around it stays.
  function replaceValue(old, boundary, node) {
    if (!old?.range) {
      spliceable = false;
      return;
    }
    for (const prop of props) {
      if (prop.offset < boundary || prop.offset >= old.range[0]) continue;
      // The blanks after it go too; where nothing but a line break follows, those before it.
      let from = prop.offset;
      let to = from + prop.source.length;
      while (text[to] === " " || text[to] === "\t") to++;
      if (to === text.length || text[to] === "\n" || text[to] === "\r") {
        while (from > boundary && (text[from - 1] === " " || text[from - 1] === "\t")) from--;
      }
      replace(from, Math.min(to, old.range[0]), "");
    }
    const from = old.range[0];
    let to = Math.max(from, contentEnd(old));
    // Blank lines at its end stay: they stand between it and what follows.
    while (to > from && /[ \t\r\n]/.test(text[to - 1])) to--;
    let replacement;
    if (node === null) replacement = "";
    else if (isMap(old) && !old.flow && isMap(node) && atLineStart(from)) replacement = indented(rendered(node, false), column(from));
    // A value on a line of its own may stand at its key's column (a block list does): the flow
    // form written there must stand deeper, or it would read as the next key.
    else replacement = (atLineStart(from) ? "  " : "") + rendered(node, true);
    if (from === to && !/[ \t\n]/.test(text[from - 1] ?? "\n")) replacement = " " + replacement;
    if (text[to] === "#" && replacement !== "") replacement += " ";
    replace(from, to, replacement);
  }

  // The row at `at` as a mapping of its own: a row that is an alias becomes a copy, written out.
  const materialised = [];
  function ownRow(at) {
    const row = document.contents.items[at];
    if (!isAlias(row)) return { row, inText: true };
    const copy = rewritten.get(row);
    document.contents.items[at] = copy;
    materialised.push({ alias: row, copy });
    return { row: copy, inText: false };
  }

  function setConfig(at, config) {
    const { row, inText } = ownRow(at);
    const pair = pairOf(row, "config");
    const node = document.createNode(config);
    if (inText) replaceValue(pair.value, pair.key?.range?.[1] ?? row.range[0], node);
    pair.value = node;
  }

  // The nodes the edits change and those they take out (a replaced config or value, with all
  // inside it), and the aliases the edits write out themselves.
  const items = empty ? [] : document.contents.items;
  const changing = new Set();
  const going = new Set();
  const rewritten = new Map();
  const takeOut = (node) => node && visit(node, (key, inner) => {
    changing.add(inner);
    going.add(inner);
  });
  const plan = (at, part) => {
    const row = items[at];
    // Copied now, before any edit: the other edit may change what an alias stands for.
    if (isAlias(row)) return void rewritten.set(row, copyOf(row));
    changing.add(row);
    const config = pairOf(row, "config")?.value;
    if (part === "config") return takeOut(config);
    if (isAlias(config)) return void rewritten.set(config, copyOf(config));
    changing.add(config);
    return takeOut(pairOf(config, welcomeKey)?.value);
  };
  if (newModel && modelAt >= 0) plan(modelAt, "config");
  if (newGeneral === "config") plan(generalAt, "config");
  if (newGeneral === "key") plan(generalAt, "key");
  // An alias elsewhere that stands for one of them would read the edited data, or find no
  // anchor at all: it is given the data as it was, under the same anchor, so that the aliases
  // after it read as before too. This runs before the edits, while that data is still there.
  const given = new Map();
  visit(document, (key, node, path) => {
    if (going.has(node) || rewritten.has(node)) return visit.SKIP;
    if (!isAlias(node)) return undefined;
    const target = targetOf.get(node);
    // One inside what it stands for reads the edited data as that is meant to.
    if (!changing.has(target) || given.get(node.source) === target || path.includes(target)) return undefined;
    given.set(node.source, target);
    if (node.range) replace(node.range[0], node.range[1], rendered(copyOf(target, true), true));
    else spliceable = false;
    // It stands where the alias stood.
    return Object.assign(copyOf(target, true), { range: node.range });
  });

  if (newModel && modelAt >= 0) setConfig(modelAt, model);
  if (newGeneral === "config") setConfig(generalAt, { [welcomeKey]: welcomeVersion });
  if (newGeneral === "key") {
    const { row, inText } = ownRow(generalAt);
    const configPair = pairOf(row, "config");
    let config = configPair.value;
    let configInText = inText;
    if (isAlias(config)) {
      // The config stands for a mapping that another row may share: this row gets a copy.
      const copy = rewritten.get(config);
      if (inText) materialised.push({ alias: config, copy });
      configPair.value = config = copy;
      configInText = false;
    }
    const pair = pairOf(config, welcomeKey);
    const version = new Scalar(welcomeVersion);
    if (pair) {
      if (configInText) replaceValue(pair.value, pair.key?.range?.[1] ?? config.range[0], version);
      pair.value = version;
    } else {
      if (configInText) {
        const entry = `${welcomeKey}: ${rendered(version.clone(), true)}`;
        if (config.flow) insertInFlow(config, entry);
        else insertLines(config.range[1], `${" ".repeat(column(config.range[0]))}${entry}`);
      }
      config.items.push(new Pair(new Scalar(welcomeKey), version));
    }
  }

  // Lines inserted at `at`, which becomes the start of a line. A trailing line that holds only
  // blanks stays the last line, after the insertion.
  function insertLines(at, lines) {
    let where = at;
    if (where === text.length) {
      const lastBreak = text.lastIndexOf("\n");
      if (/^[ \t]*$/.test(text.slice(lastBreak + 1))) where = lastBreak + 1;
    }
    const before = where === 0 || text[where - 1] === "\n" ? "" : eol;
    replace(where, where, before + lines.split("\n").join(eol) + eol);
  }

  // An entry added at the end of a flow collection: after its last entry; after a comma that
  // ends it, on a line of its own before a closing bracket that starts a line.
  function insertInFlow(collection, entry) {
    const token = flows.get(collection.range[0]);
    const close = token?.end?.find((end) => end.type === "flow-map-end" || end.type === "flow-seq-end");
    if (!close) {
      spliceable = false;
      return;
    }
    const last = token.items.at(-1);
    const dangling = last && !last.key && !last.value && !last.sep && last.start.some((start) => start.type === "comma");
    const lastItem = collection.items.at(-1);
    if (lastItem && !dangling) {
      const end = (isPair(lastItem) ? lastItem.value ?? lastItem.key : lastItem)?.range?.[1];
      if (end === undefined) spliceable = false;
      else replace(end, end, `, ${entry}`);
    } else if (atLineStart(close.offset)) {
      const first = collection.items[0];
      const start = (isPair(first) ? first.key ?? first.value : first)?.range?.[0];
      const lineStart = text.lastIndexOf("\n", close.offset - 1) + 1;
      const by = start === undefined ? column(close.offset) + 2 : column(start);
      replace(lineStart, lineStart, `${" ".repeat(by)}${entry}${lastItem ? "," : ""}${eol}`);
    } else replace(close.offset, close.offset, ` ${entry} `);
  }

  if (empty) {
    // An explicit null goes, with its anchor or tag; comments around it stay.
    const nothing = document.contents;
    if (nothing?.range && nothing.range[1] > nothing.range[0]) replaceValue(nothing, 0, null);
    document.contents = document.createNode([]);
  }
  if (added.length > 0) {
    const list = empty ? null : document.contents;
    if (list?.flow) {
      insertInFlow(list, added.map((row) => rendered(document.createNode(row), true)).join(", "));
    } else {
      // A list's rows go after its last one, before a document end marker if there is one.
      const end = tokensOf(tokens, (token) => token.type === "doc-end")[0]?.offset ?? text.length;
      const by = list ? column(list.range[0]) : 0;
      const block = rendered(document.createNode(added), false);
      if (list && !atLineStart(list.range[0])) spliceable = false;
      insertLines(end, block.split("\n").map((line) => " ".repeat(by) + line).join("\n"));
    }
    for (const row of added) document.add(document.createNode(row));
  }

  for (const { alias, copy } of materialised) {
    if (alias.range) replace(alias.range[0], alias.range[1], rendered(copy, true));
    else spliceable = false;
  }

  const faithful = (candidate) => {
    try {
      const written = parseDocument(candidate, options);
      return written.errors.length === 0 && isDeepStrictEqual(written.toJS() ?? [], intended);
    } catch {
      return false;
    }
  };
  if (spliceable) {
    let spliced = text;
    edits.sort((a, b) => b.from - a.from || b.order - a.order);
    for (const edit of edits) spliced = spliced.slice(0, edit.from) + edit.text + spliced.slice(Math.max(edit.from, edit.to));
    if (faithful(spliced)) return spliced;
  }
  let whole = null;
  try {
    whole = document.toString().replace(/\r?\n/g, eol);
  } catch {
    // Left as nothing to write: refused below.
  }
  if (whole !== null && faithful(whole)) return whole;
  throw new Error("The settings edit cannot be written without changing other data");
}

async function main() {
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

  const yaml = await kitModule("yaml");
  const { writeFileAtomic } = await kitModule("@deepseek-ai/dsh-atomic-write");

  const patch = JSON.parse(readRegularFile(patchPath).toString("utf8"));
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
    text = new TextDecoder("utf-8", { fatal: true }).decode(readRegularFile(settingsPath));
  } catch (error) {
    if (error.code !== "ENOENT") throw error;
    text = "[]\n";
  }
  const written = editSettings(yaml, text, models);
  if (written !== null) {
    fs.mkdirSync(webProfile, { recursive: true });
    await writeFileAtomic(settingsPath, written, { mode: 0o600 });
  }

  const { runCli } = await import(entryUrl);
  await runCli();
}

if (/\/\[eval\d*\]$/.test(import.meta.url)) await main();
