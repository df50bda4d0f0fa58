// Carries what the user keeps of an earlier agent profile (chats, attachments, the workspace
// list and a few settings) into a new DSH home, once. Everything is built in a staging folder
// beside the destination and renamed into place in one step, so a half-done migration never
// becomes the new profile.
//
// The application runs one migration at a time per folder: it locks the folder of the new DSH
// home, removes the staging folders that earlier runs left when they were ended before their
// clean-up (a logout, a kill), and passes the lock on to this process as descriptor 3, so that it
// holds for as long as this script runs.
//
// Arguments: the DSH entry path, the earlier profile, the new DSH home.
import { createRequire } from "node:module";
import fs from "node:fs";
import path from "node:path";
import { pathToFileURL } from "node:url";

const allowedSettings = [
  ["agent-default-model", ["provider", "model", "reasoningEffort"]],
  ["ui-settings-general", ["welcomeNoticeVersion"]],
  ["ui-theme", ["preference"]],
  ["ui-chat", ["transcriptView"]],
];
const settingValue = /^[A-Za-z0-9_.-]{1,100}$/;

function statIfPresent(target) {
  try {
    return fs.lstatSync(target, { bigint: false });
  } catch (error) {
    if (error.code === "ENOENT") return null;
    throw error;
  }
}

function unchanged(before, after) {
  return (
    after !== null &&
    before.ino === after.ino &&
    before.size === after.size &&
    before.mtimeMs === after.mtimeMs &&
    before.ctimeMs === after.ctimeMs
  );
}

function copyEntry(source, destination, skipSessionLocks = false) {
  const before = statIfPresent(source);
  if (before === null) return;
  if (before.isDirectory()) {
    fs.mkdirSync(destination, { recursive: true, mode: 0o700 });
    for (const name of fs.readdirSync(source)) {
      if (skipSessionLocks && name === "session.lock") continue;
      copyEntry(path.join(source, name), path.join(destination, name), skipSessionLocks);
    }
  } else if (before.isFile()) {
    fs.mkdirSync(path.dirname(destination), { recursive: true, mode: 0o700 });
    fs.copyFileSync(source, destination);
  } else {
    throw new Error("Unsupported entry in desktop profile");
  }
  if (!unchanged(before, statIfPresent(source))) throw new Error("Desktop profile changed during migration");
}

function syncPath(target) {
  const descriptor = fs.openSync(target, "r");
  try {
    fs.fsyncSync(descriptor);
  } finally {
    fs.closeSync(descriptor);
  }
}

// Flushes a staged tree to disk, each folder after what it holds. Without it a power loss soon
// after the rename could leave a destination of empty or missing files, and an existing
// destination is never migrated again.
function syncTree(target) {
  if (fs.lstatSync(target).isDirectory()) {
    for (const name of fs.readdirSync(target)) syncTree(path.join(target, name));
  }
  syncPath(target);
}

// Loads a module of the core kit as the DSH entry itself would resolve it.
async function kitModule(entry, name) {
  const require = createRequire(entry);
  try {
    return require(name);
  } catch (error) {
    if (error.code !== "ERR_REQUIRE_ESM") throw error;
    return import(pathToFileURL(require.resolve(name)).href);
  }
}

const isTrueLike = (value) => Boolean(value);

// The settings file's text. Checked as a regular file above, but the name may be swapped for a
// FIFO or a device before the open: the open does not wait, the descriptor must be a regular
// file, and a file past the limit is refused rather than read whole.
const settingsLimit = 1024 * 1024;
function readSettingsText(file) {
  const descriptor = fs.openSync(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK | fs.constants.O_NOCTTY);
  try {
    if (!fs.fstatSync(descriptor).isFile()) throw new Error("Unsupported settings file");
    const buffer = Buffer.alloc(settingsLimit + 1);
    let total = 0;
    for (let read; total < buffer.length && (read = fs.readSync(descriptor, buffer, total, buffer.length - total, null)) > 0;) {
      total += read;
    }
    if (total > settingsLimit) throw new Error("Settings file too large");
    return buffer.toString("utf8", 0, total);
  } finally {
    fs.closeSync(descriptor);
  }
}

async function readSettings(entry, source) {
  let folder = source;
  for (const level of ["profiles", "web"]) {
    folder = path.join(folder, level);
    const status = statIfPresent(folder);
    if (status === null) return [];
    if (!status.isDirectory()) throw new Error("Unsupported settings directory");
  }
  const file = path.join(folder, "cordis.patch.yml");
  const before = statIfPresent(file);
  if (before === null) return [];
  if (!before.isFile()) throw new Error("Unsupported settings file");
  const { parse } = await kitModule(entry, "yaml");
  const text = readSettingsText(file);
  let rows = parse(text, { maxAliasCount: 0 });
  if (rows === null || rows === undefined) rows = [];
  if (!unchanged(before, statIfPresent(file)) || !Array.isArray(rows)) {
    throw new Error("Could not read the settings snapshot");
  }
  const allowed = new Map(allowedSettings);
  const kept = [];
  for (const row of rows) {
    if (row === null || typeof row !== "object" || Array.isArray(row)) continue;
    const keys = allowed.get(row.id);
    if (typeof row.id !== "string" || keys === undefined) continue;
    if (!isTrueLike(row.config) || isTrueLike(row.disabled) || isTrueLike(row.insert)) continue;
    if (typeof row.config !== "object") continue;
    const config = {};
    for (const key of keys) {
      const value = row.config[key];
      if (typeof value === "string" && settingValue.test(value)) config[key] = value;
    }
    if (Object.keys(config).length > 0) kept.push({ id: row.id, config });
  }
  return kept;
}

async function migrateProfile(entry, source, destination) {
  if (statIfPresent(destination) !== null) return;
  const origin = statIfPresent(source);
  if (origin === null) return;
  if (!origin.isDirectory()) throw new Error("Unsupported desktop profile");
  const parent = path.dirname(destination);
  fs.mkdirSync(parent, { recursive: true, mode: 0o700 });
  // mkdtemp gives a new, empty folder with six random characters; 0700 as it creates it.
  const staging = fs.mkdtempSync(path.join(parent, ".dsh-migration-"));
  try {
    copyEntry(path.join(source, "sessions"), path.join(staging, "sessions"), true);
    copyEntry(path.join(source, "attachments"), path.join(staging, "attachments"));
    const storages = path.join(source, "storages");
    const storagesStatus = statIfPresent(storages);
    if (storagesStatus !== null) {
      if (!storagesStatus.isDirectory()) throw new Error("Unsupported workspace storage");
      const list = path.join(storages, "workspace.json");
      const listStatus = statIfPresent(list);
      if (listStatus !== null && !listStatus.isFile()) throw new Error("Unsupported workspace list");
      copyEntry(list, path.join(staging, "storages", "workspace.json"));
    }
    const rows = await readSettings(entry, source);
    const web = path.join(staging, "profiles", "web");
    fs.mkdirSync(web, { recursive: true, mode: 0o700 });
    fs.writeFileSync(path.join(web, "cordis.patch.yml"), JSON.stringify(rows), { mode: 0o600 });
    if (statIfPresent(destination) === null) {
      syncTree(staging);
      try {
        fs.renameSync(staging, destination);
      } catch (error) {
        // Another instance finished first: its profile stands.
        if (statIfPresent(destination) === null) throw error;
      }
      // The rename is an entry of the parent folder.
      syncPath(parent);
    }
  } finally {
    fs.rmSync(staging, { recursive: true, force: true });
  }
}

let [entry, source, destination] = process.argv.slice(1);
if (process.platform === "darwin") entry = entry.normalize("NFC");
await migrateProfile(entry, source, destination);
