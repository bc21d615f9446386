import { describe, expect, it } from 'vitest';
import { type SetupDeps, createSubscriptionSetup } from './subscription';

type Answer = { ok: unknown } | { err: unknown };
const NONE = { subscription: null, billing: null, seats_summary: null };
const FREE = { subscription: { plan_code: 'free', status: 'active' }, billing: null, seats_summary: null };
const err = (code: string) => ({ err: { kind: 'Api', code, message: code, params: {} } });

/** The set-up's world: scripted commands, timers the test fires, a clock it moves. */
function world(script: Record<string, Answer[]>, stored: Record<string, string> = {}) {
  const calls: Array<{ name: string; args?: unknown }> = [];
  const timers: Array<{ run: () => void; ms: number; cleared: boolean }> = [];
  const storage = new Map(Object.entries(stored));
  const seen = { system: 'unknown', cached: [] as unknown[], welcomed: 0, warned: [] as string[], now: 0 };
  const deps: SetupDeps = {
    call: (name: string, args?: unknown) => {
      calls.push({ name, args });
      const queue = script[name] ?? [{ ok: null }];
      const answer = queue.length > 1 ? queue.shift()! : queue[0];
      return 'err' in answer ? Promise.reject(answer.err) : Promise.resolve(answer.ok);
    },
    setTimer: (run, ms) => {
      const t = { run, ms, cleared: false };
      timers.push(t);
      return t;
    },
    clearTimer: (t) => {
      (t as { cleared: boolean }).cleared = true;
    },
    now: () => seen.now,
    storage: { getItem: (k) => storage.get(k) ?? null, setItem: (k, v) => void storage.set(k, v) },
    system: () => seen.system,
    setSystem: (s) => {
      seen.system = s;
    },
    cache: (s) => void seen.cached.push(s),
    welcome: () => void seen.welcomed++,
    warn: (line) => void seen.warned.push(line),
  };
  const settle = () => new Promise((ok) => setTimeout(ok, 0));
  const names = () => calls.map((c) => c.name);
  const fire = async () => {
    const t = timers.filter((x) => !x.cleared).at(-1)!;
    t.cleared = true;
    t.run();
    await settle();
  };
  return { deps, calls, names, timers, storage, seen, settle, fire };
}

describe('the subscription set-up', () => {
  it('activates the free plan for a new user and welcomes them once', async () => {
    const w = world({ subscription_get: [{ ok: NONE }], subscription_activate_free: [{ ok: FREE }] });
    createSubscriptionSetup('7', w.deps).start();
    await w.settle();
    expect(w.names()).toEqual(['subscription_get', 'subscription_activate_free', 'subscription_set_system_off']);
    expect(w.calls[0].args).toEqual({ organizationGuid: null });
    expect(w.calls[2].args).toEqual({ off: false });
    expect(w.seen).toMatchObject({ system: 'on', cached: [FREE], welcomed: 1 });
    expect(w.storage.get('subscription-free-welcomed-7')).toBe('1');

    // The same user on the next sign-in is not welcomed again.
    const again = world({ subscription_get: [{ ok: NONE }], subscription_activate_free: [{ ok: FREE }] }, { 'subscription-free-welcomed-7': '1' });
    createSubscriptionSetup('7', again.deps).start();
    await again.settle();
    expect(again.seen).toMatchObject({ system: 'on', welcomed: 0 });
  });

  const outcomes: Array<{ name: string; script: Record<string, Answer[]>; calls: string[]; system: string; cached: unknown[] }> = [
    {
      name: 'a subscription needs no activation',
      script: { subscription_get: [{ ok: FREE }] },
      calls: ['subscription_get', 'subscription_set_system_off'],
      system: 'on',
      cached: [FREE],
    },
    {
      name: 'already active reads the state again',
      script: { subscription_get: [{ ok: NONE }, { ok: FREE }], subscription_activate_free: [err('subscription.already_active')] },
      calls: ['subscription_get', 'subscription_activate_free', 'subscription_get', 'subscription_set_system_off'],
      system: 'on',
      cached: [FREE],
    },
    {
      name: 'method unavailable on reading switches subscriptions off',
      script: { subscription_get: [err('subscription.method_unavailable')] },
      calls: ['subscription_get', 'subscription_set_system_off'],
      system: 'off',
      cached: [],
    },
    {
      name: 'method unavailable on activating switches them off too',
      script: { subscription_get: [{ ok: NONE }], subscription_activate_free: [err('subscription.method_unavailable')] },
      calls: ['subscription_get', 'subscription_activate_free', 'subscription_set_system_off'],
      system: 'off',
      cached: [],
    },
  ];
  for (const row of outcomes) {
    it(row.name, async () => {
      const w = world(row.script);
      createSubscriptionSetup('7', w.deps).start();
      await w.settle();
      expect(w.names()).toEqual(row.calls);
      expect(w.seen.system).toBe(row.system);
      expect(w.seen.cached).toEqual(row.cached);
      expect(w.seen.welcomed).toBe(0);
      const off = w.calls.find((c) => c.name === 'subscription_set_system_off')?.args;
      expect(off).toEqual({ off: row.system === 'off' });
      expect(w.timers).toEqual([]);
    });
  }

  it('logs failures and retries after 5, 15, 30, 60 s, then every 120 s, until it succeeds', async () => {
    const failure = err('network.timeout');
    const w = world({ subscription_get: [failure, failure, failure, failure, failure, failure, { ok: FREE }] });
    createSubscriptionSetup('7', w.deps).start();
    await w.settle();
    for (let n = 0; n < 6; n++) await w.fire();
    expect(w.timers.map((t) => t.ms)).toEqual([5_000, 15_000, 30_000, 60_000, 120_000, 120_000]);
    expect(w.seen.warned).toHaveLength(6);
    expect(w.seen.warned[0]).toBe('[subscription] init failed: {"code":"network.timeout","message":"network.timeout","body":null}');
    expect(w.seen.system).toBe('on');
  });

  it('a failed activation is logged as such and the retry reads first', async () => {
    const w = world({ subscription_get: [{ ok: NONE }], subscription_activate_free: [err('api.http_error'), { ok: FREE }] });
    createSubscriptionSetup('7', w.deps).start();
    await w.settle();
    expect(w.seen.warned[0]).toMatch(/^\[subscription\] free activation failed: /);
    await w.fire();
    expect(w.names()).toEqual([
      'subscription_get',
      'subscription_activate_free',
      'subscription_get',
      'subscription_activate_free',
      'subscription_set_system_off',
    ]);
    expect(w.seen.welcomed).toBe(1);
  });

  it('the network coming back retries at once, and a finished set-up ignores it', async () => {
    const w = world({ subscription_get: [err('network.no_connection'), { ok: FREE }] });
    const setup = createSubscriptionSetup('7', w.deps);
    setup.start();
    await w.settle();
    setup.networkBack();
    await w.settle();
    expect(w.timers[0].cleared).toBe(true);
    expect(w.seen.system).toBe('on');
    setup.networkBack();
    await w.settle();
    expect(w.names().filter((n) => n === 'subscription_get')).toHaveLength(2);
  });

  it('a stopped set-up (sign-out) neither answers nor retries', async () => {
    const w = world({ subscription_get: [err('network.timeout')] });
    const setup = createSubscriptionSetup('7', w.deps);
    setup.start();
    setup.stop();
    await w.settle();
    expect(w.seen.system).toBe('unknown');
    expect(w.timers).toEqual([]);
  });

  it('asks for the free plan again at most once a minute while the personal state shows none', async () => {
    const w = world({ subscription_get: [{ ok: FREE }], subscription_activate_free: [{ ok: NONE }, err('subscription.method_unavailable')] });
    const setup = createSubscriptionSetup('7', w.deps);
    setup.start();
    await w.settle();
    setup.personalRead(FREE);
    w.seen.now = 1_000;
    setup.personalRead(NONE);
    await w.settle();
    w.seen.now = 60_999;
    setup.personalRead(NONE);
    await w.settle();
    expect(w.names().filter((n) => n === 'subscription_activate_free')).toHaveLength(1);
    expect(w.seen.cached).toEqual([FREE, NONE]);
    // The second one learns that the service sells no subscriptions.
    w.seen.now = 61_000;
    setup.personalRead(NONE);
    await w.settle();
    expect(w.names().filter((n) => n === 'subscription_activate_free')).toHaveLength(2);
    expect(w.seen.system).toBe('off');
    expect(w.calls.at(-1)).toEqual({ name: 'subscription_set_system_off', args: { off: true } });
  });
});

describe('a service that contradicts itself', () => {
  it('"already active" followed by no subscription ends instead of looping', async () => {
    const w = world({ subscription_get: [{ ok: NONE }], subscription_activate_free: [err('subscription.already_active')] });
    createSubscriptionSetup('7', w.deps).start();
    await w.settle();
    expect(w.names()).toEqual(['subscription_get', 'subscription_activate_free', 'subscription_get', 'subscription_set_system_off']);
    expect(w.seen).toMatchObject({ system: 'on', cached: [NONE], welcomed: 0 });
  });
});
