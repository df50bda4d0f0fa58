// Shared pieces of the appearance browser tests: the injected scripts as the client makes them, and
// the stand-in pages served the way the stand-in service and core serve them.
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { sourcePath } from '../support/browser.mjs';

const tool = path.join(process.env.SELVAN_BINARY_DIR || path.join(sourcePath(), 'build'),
  'tests/browser/appearance/appearance_script_tool');

/**
 * The initialisation script of a pane, printed by the client's own builder.
 * kind: 'computer' | 'server'; record: an AccountAppearance object or undefined for none.
 */
export function paneScript(kind, origin, record) {
  if (!existsSync(tool)) throw new Error(`build appearance_script_tool first (${tool})`);
  const args = [kind, origin];
  if (record !== undefined) args.push(JSON.stringify(record));
  return execFileSync(tool, args, { encoding: 'utf8' });
}

/** The script the controller evaluates in a page to apply preferences (or null). */
export function paintScript(preferences) {
  if (!existsSync(tool)) throw new Error(`build appearance_script_tool first (${tool})`);
  return execFileSync(tool, ['paint', JSON.stringify(preferences)], { encoding: 'utf8' });
}

export const USER = '6f9619ff-8b86-4d01-b42d-00cf4fc964ff';

export function prefs(overrides = {}) {
  return { skin: 'liquid', theme: 'light', tone: 'blue', glass: true, motion: true, chatSurface: 'panel', ...overrides };
}

export function record(preferences, local = false, user = USER) {
  return { user, local, preferences };
}

/** Routes that serve the stand-in cabinet's pages under their paths without extension. */
export function cabinetRoutes(extra = {}) {
  const page = (name) => ({ type: 'text/html; charset=utf-8', body: readFileSync(sourcePath('tests/fixtures/cabinet', name)) });
  return { '/app': page('app.html'), '/login': page('login.html'), '/settings': page('settings.html'), ...extra };
}

export const coreRoot = sourcePath('tests/fixtures/core-web');
export const cabinetRoot = sourcePath('tests/fixtures/cabinet');
