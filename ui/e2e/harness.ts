// Browser tests of the main page: the built pages served from a tiny local server, headless
// Chromium from the system, and a fake shell bridge whose command answers the test scripts. The
// fake refuses, as the core would, every call of the core's commands whose name or arguments the
// core would refuse (./contract.ts), before any script is read; the shell's own "plugin:" calls
// are the scripts' alone.
import { mkdirSync, readFileSync, statSync } from 'node:fs';
import { type Server, createServer } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve } from 'node:path';
import { type Browser, type BrowserContext, type Page, chromium } from 'playwright-core';
import { afterAll, afterEach, beforeAll, expect } from 'vitest';
import { type Contract, loadContract, refusalOf } from './contract';

export const DIST_DIR = resolve(process.env.MK_UI_DIST ?? join(import.meta.dirname, '..', 'dist'));
export const ARTEFACTS_DIR = resolve(process.env.MK_UI_ARTEFACTS ?? join(tmpdir(), 'mk-ui-artefacts'));
const CLOCK_START = Date.UTC(2026, 2, 2, 9, 0, 0);
export const CHROMIUM = process.env.MK_CHROMIUM ?? '/usr/bin/chromium';

// The policy the shell sends with every page, with script-src as strict as the embedded hashes.
const POLICY = [
  "default-src 'self' 'unsafe-inline'",
  "img-src 'self' https: data:",
  "media-src 'self' https: blob:",
  "connect-src 'self'",
  "style-src 'self' 'unsafe-inline'",
  "script-src 'self'",
].join('; ');

const TYPES: Record<string, string> = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.svg': 'image/svg+xml',
  '.woff2': 'font/woff2',
  '.json': 'application/json',
};

/** Serves the built pages on loopback; unknown paths fall back to index.html, as the shell does. */
export async function startPageServer(): Promise<{ url: string; close: () => Promise<void> }> {
  statSync(join(DIST_DIR, 'index.html'));
  const server: Server = createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url ?? '/', 'http://x').pathname);
    let file = normalize(join(DIST_DIR, path));
    if (!file.startsWith(DIST_DIR) || path.endsWith('/')) file = join(DIST_DIR, 'index.html');
    let body: Buffer;
    try {
      body = readFileSync(file);
    } catch {
      file = join(DIST_DIR, 'index.html');
      body = readFileSync(file);
    }
    res.writeHead(200, {
      'content-type': TYPES[extname(file)] ?? 'application/octet-stream',
      'content-security-policy': POLICY,
    });
    res.end(body);
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return { url: `http://127.0.0.1:${port}/`, close: () => new Promise((ok) => server.close(() => ok())) };
}

export function launchBrowser(): Promise<Browser> {
  return chromium.launch({
    executablePath: CHROMIUM,
    args: [
      '--headless',
      '--no-sandbox',
      '--disable-gpu',
      '--disable-background-networking',
      '--disable-component-update',
      '--no-first-run',
    ],
  });
}

/** One scripted reply: a value, a rejection, a call that never answers, or one the test releases. */
export type Reply = { ok: unknown } | { err: unknown } | { hang: true } | { wait: true };
export type Script = Record<string, Reply[]>;

export const ok = (value: unknown): Reply => ({ ok: value });
/** The call waits until the test releases it (`OpenPage.release`). */
export const wait: Reply = { wait: true };
export const fail = (kind: string, code: string, params: Record<string, string> = {}): Reply => ({
  err: { code, kind, message: `${kind}: ${code}`, params },
});

const CONTRACT: Contract = loadContract();

/** A script for a command the core does not have answers nothing: a test that writes one is wrong. */
function checkScripted(names: string[]): void {
  const unknown = names.filter((n) => !n.startsWith('plugin:') && !Object.hasOwn(CONTRACT.commands, n));
  if (unknown.length > 0) throw new Error(`scripted commands the core does not have: ${unknown.join(', ')}`);
}

/** The page's end of the fake bridge (runs in the page before its own scripts). */
function installFakeBridge(initial: {
  script: Script;
  storage: Record<string, string>;
  bridge: boolean;
  label: string;
  contract: Contract;
}) {
  type Handler = (m: { event: string; id: number; payload: unknown }) => void;
  type Refusal = (contract: Contract, cmd: string, args: unknown) => string | null;
  const refusal = (window as unknown as { __MK_REFUSAL__: Refusal }).__MK_REFUSAL__;
  for (const [k, v] of Object.entries(initial.storage)) localStorage.setItem(k, v);
  const defaults: Record<string, unknown> = {
    'plugin:app|version': '0.13.0',
    auth_has_tokens: false,
    health_check: true,
    system_info: { os: 'linux', os_version: 'test', system_audio_backend: 'pulse' },
    busy_begin: 1,
    drafts_list: [],
    organizations_list: [],
  };
  const fake = {
    script: initial.script as Record<string, Array<{ ok?: unknown; err?: unknown; hang?: boolean; wait?: boolean }>>,
    calls: [] as Array<{ cmd: string; args: unknown }>,
    /** The calls the core would have refused, with its text. */
    refused: [] as Array<{ cmd: string; args: unknown; refusal: string }>,
    /** What the page sent through the event channel: target null for every window. */
    emitted: [] as Array<{ target: string | null; event: string; payload: unknown }>,
    /** The text of every toast the page showed, in order, whether or not its time ran out since. */
    toasts: [] as string[],
    waiting: new Map<string, Array<{ ok: (v: unknown) => void; err: (e: unknown) => void }>>(),
    listeners: new Map<string, Map<number, Handler>>(),
    nextId: 1,
    emit(event: string, payload: unknown) {
      for (const [id, h] of fake.listeners.get(event) ?? new Map()) h({ event, id, payload });
    },
  };
  (window as unknown as { __FAKE__: typeof fake }).__FAKE__ = fake;
  // Toasts leave on the page's own timers: a test that asks what was said looks here instead.
  const seenToasts = new WeakSet<Element>();
  new MutationObserver((records) => {
    for (const r of records) {
      for (const node of r.addedNodes) {
        if (!(node instanceof Element)) continue;
        const found = node.matches('[data-sonner-toast]') ? [node] : [...node.querySelectorAll('[data-sonner-toast]')];
        for (const el of found) {
          if (seenToasts.has(el)) continue;
          seenToasts.add(el);
          fake.toasts.push(el.textContent ?? '');
        }
      }
    }
  }).observe(document, { childList: true, subtree: true });
  if (!initial.bridge) return;
  (window as unknown as { __MK__: unknown }).__MK__ = {
    label: initial.label,
    invoke(cmd: string, args: unknown) {
      fake.calls.push({ cmd, args });
      if (!cmd.startsWith('plugin:')) {
        const refused = refusal(initial.contract, cmd, args);
        if (refused !== null) {
          fake.refused.push({ cmd, args, refusal: refused });
          return Promise.reject(refused);
        }
      }
      const queue = fake.script[cmd];
      const reply = queue && queue.length > 1 ? queue.shift() : queue?.[0];
      if (!reply) return Promise.resolve(Object.hasOwn(defaults, cmd) ? defaults[cmd] : null);
      if (reply.hang) return new Promise(() => {});
      if (reply.wait) {
        return new Promise((ok, err) => {
          if (!fake.waiting.has(cmd)) fake.waiting.set(cmd, []);
          fake.waiting.get(cmd)!.push({ ok, err });
        });
      }
      if ('err' in reply) return Promise.reject(reply.err);
      return Promise.resolve(reply.ok);
    },
    listen(event: string, handler: Handler) {
      const id = fake.nextId++;
      if (!fake.listeners.has(event)) fake.listeners.set(event, new Map());
      fake.listeners.get(event)!.set(id, handler);
      return Promise.resolve(() => {
        fake.listeners.get(event)?.delete(id);
        return Promise.resolve();
      });
    },
    unlisten(event: string, id: number) {
      fake.listeners.get(event)?.delete(id);
      return Promise.resolve();
    },
    emit: (event: string, payload: unknown) => {
      fake.emitted.push({ target: null, event, payload });
      return Promise.resolve();
    },
    emitTo: (target: string, event: string, payload: unknown) => {
      fake.emitted.push({ target, event, payload });
      return Promise.resolve();
    },
  };
}

export interface OpenOptions {
  script?: Script;
  storage?: Record<string, string>;
  /** False: a plain browser tab, no command channel. */
  bridge?: boolean;
  colorScheme?: 'light' | 'dark';
  /** Installs Playwright's clock so tests move time instead of waiting. */
  clock?: boolean;
  /** The page and its query below the server's root ("overlay.html?menu=mic"); the main page by default. */
  path?: string;
  /** The window label the fake bridge reports ("main" by default). */
  label?: string;
  viewport?: { width: number; height: number };
}

export interface OpenPage {
  page: Page;
  context: BrowserContext;
  errors: string[];
  /** Replaces the answers of `cmd` from now on. */
  answer: (cmd: string, ...replies: Reply[]) => Promise<void>;
  calls: (cmd?: string) => Promise<Array<{ cmd: string; args: unknown }>>;
  /** The calls the fake refused as the core would; a page must make none. */
  refused: () => Promise<Array<{ cmd: string; args: unknown; refusal: string }>>;
  emit: (event: string, payload?: unknown) => Promise<void>;
  /** Answers the oldest waiting call of `cmd`; false when none waits. */
  release: (cmd: string, reply: { ok: unknown } | { err: unknown }) => Promise<boolean>;
  /** The events the page sent, optionally only those named `event`. */
  emitted: (event?: string) => Promise<Array<{ target: string | null; event: string; payload: unknown }>>;
  /** How many calls of `cmd` wait. */
  waiting: (cmd: string) => Promise<number>;
  /** The texts of the toasts shown so far, also those gone since. */
  toasts: () => Promise<string[]>;
  screenshot: (name: string) => Promise<void>;
}

export async function openMain(browser: Browser, baseUrl: string, options: OpenOptions = {}): Promise<OpenPage> {
  const context = await browser.newContext({
    viewport: options.viewport ?? { width: 1100, height: 720 },
    locale: 'ru-RU',
    timezoneId: 'Europe/Moscow',
    colorScheme: options.colorScheme ?? 'light',
  });
  context.setDefaultTimeout(15_000);
  const page = await context.newPage();
  const errors: string[] = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && /Content Security Policy|Refused to/i.test(m.text())) errors.push(m.text());
  });
  if (options.clock) {
    // Time stands still until a test moves it.
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1_000);
  }
  checkScripted(Object.keys(options.script ?? {}));
  await page.addInitScript({ content: `window.__MK_REFUSAL__ = ${refusalOf.toString()};` });
  await page.addInitScript(installFakeBridge, {
    script: options.script ?? {},
    storage: options.storage ?? {},
    bridge: options.bridge ?? true,
    label: options.label ?? 'main',
    contract: CONTRACT,
  });
  await page.goto(baseUrl + (options.path ?? ''));
  type Waiter = { ok: (v: unknown) => void; err: (e: unknown) => void };
  type FakeWindow = {
    __FAKE__: {
      script: Script;
      calls: Array<{ cmd: string; args: unknown }>;
      refused: Array<{ cmd: string; args: unknown; refusal: string }>;
      emitted: Array<{ target: string | null; event: string; payload: unknown }>;
      toasts: string[];
      waiting: Map<string, Waiter[]>;
      emit: (e: string, p: unknown) => void;
    };
  };
  return {
    page,
    context,
    errors,
    answer: (cmd, ...replies) => {
      checkScripted([cmd]);
      return page.evaluate(([c, r]) => {
        (window as unknown as FakeWindow).__FAKE__.script[c as string] = r as Reply[];
      }, [cmd, replies] as const);
    },
    refused: () => page.evaluate(() => (window as unknown as FakeWindow).__FAKE__.refused),
    calls: async (cmd) => {
      const all = await page.evaluate(() => (window as unknown as FakeWindow).__FAKE__.calls);
      return cmd ? all.filter((c) => c.cmd === cmd) : all;
    },
    emitted: async (event) => {
      const all = await page.evaluate(() => (window as unknown as FakeWindow).__FAKE__.emitted);
      return event ? all.filter((e) => e.event === event) : all;
    },
    emit: (event, payload = null) =>
      page.evaluate(([e, p]) => (window as unknown as FakeWindow).__FAKE__.emit(e as string, p), [event, payload] as const),
    release: (cmd, reply) =>
      page.evaluate(
        ([c, r]) => {
          const next = (window as unknown as FakeWindow).__FAKE__.waiting.get(c as string)?.shift();
          if (!next) return false;
          const answer = r as { ok?: unknown; err?: unknown };
          if ('err' in answer) next.err(answer.err);
          else next.ok(answer.ok);
          return true;
        },
        [cmd, reply] as const,
      ),
    waiting: (cmd) => page.evaluate((c) => (window as unknown as FakeWindow).__FAKE__.waiting.get(c)?.length ?? 0, cmd),
    toasts: () => page.evaluate(() => (window as unknown as FakeWindow).__FAKE__.toasts),
    screenshot: async (name) => {
      mkdirSync(ARTEFACTS_DIR, { recursive: true });
      await page.screenshot({ path: join(ARTEFACTS_DIR, `${name}.png`) });
    },
  };
}

export const USER = {
  id: 7,
  email: 'olga@example.com',
  role: 'user',
  is_confirmed: true,
  did_accept_terms_of_use: false,
  creation_date: '2026-01-10T09:00:00Z',
};

/** Local storage of a user who already went through the onboarding on this computer. */
export const ONBOARDED = { 'mirekoda-onboarding': JSON.stringify({ state: { seen: { '7': 1 } }, version: 1 }) };

/**
 * One page server and one browser for a test file. `open` opens the main page for a test; after
 * each test its page is closed, and it must have run under the page policy without script errors
 * and without a call the core would refuse.
 */
export function pagesPerFile(): (options?: OpenOptions) => Promise<OpenPage> {
  let browser: Browser;
  let server: Awaited<ReturnType<typeof startPageServer>>;
  let open: OpenPage | null = null;
  beforeAll(async () => {
    server = await startPageServer();
    browser = await launchBrowser();
  });
  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });
  afterEach(async () => {
    const errors = open?.errors ?? [];
    // A page that has gone (a test that closed it) has nothing more to show.
    const refused = (await open?.refused().catch(() => [])) ?? [];
    await open?.context.close();
    open = null;
    expect(errors).toEqual([]);
    expect(refused, 'calls the core would refuse').toEqual([]);
  });
  return async (options: OpenOptions = {}) => {
    open = await openMain(browser, server.url, options);
    return open;
  };
}
