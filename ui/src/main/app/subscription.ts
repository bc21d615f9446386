// The subscription set-up of a newly signed-in user: the free plan when there is none, and
// whether the service sells subscriptions at all.
import { useEffect } from 'react';
import { toast } from 'sonner';
import { type CommandArgsOf, type CommandName, command } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { subscriptionKey } from '../billing/data';
import { WELCOMED_KEY_PREFIX, reactivationDue, retryDelayMs, setupNext, type SetupAnswer, type SetupCall } from '../billing/gate/rules';
import { useBillingGate } from '../stores/billingGate';
import { useSession } from '../stores/session';
import { frontendLog } from './log';
import { queryClient } from './queryClient';

export interface SetupDeps {
  call: <N extends CommandName>(name: N, ...args: CommandArgsOf<N>) => Promise<unknown>;
  setTimer: (run: () => void, ms: number) => unknown;
  clearTimer: (handle: unknown) => void;
  now: () => number;
  storage: Pick<Storage, 'getItem' | 'setItem'>;
  system: () => string;
  setSystem: (system: 'on' | 'off') => void;
  cache: (state: unknown) => void;
  welcome: () => void;
  warn: (line: string) => void;
}

export interface SubscriptionSetup {
  start: () => void;
  /** The network is back: a set-up still retrying tries at once. */
  networkBack: () => void;
  /** The personal state was read: asks for the free plan again when it shows none. */
  personalRead: (state: unknown) => void;
  stop: () => void;
}

/** The set-up of one signed-in user. Its steps run one at a time; `stop` drops what is pending. */
export function createSubscriptionSetup(userId: string, deps: SetupDeps): SubscriptionSetup {
  let stopped = false;
  let running = false;
  let done = false;
  let attempt = 0;
  let timer: unknown = null;
  let lastActivation: number | null = null;
  let reactivating = false;

  const ask = async (call: SetupCall): Promise<SetupAnswer> => {
    try {
      const value =
        call === 'get' ? await deps.call('subscription_get', { organizationGuid: null }) : await deps.call('subscription_activate_free');
      return { call, ok: true, value };
    } catch (error) {
      return { call, ok: false, error };
    }
  };

  const switchSystem = (off: boolean) => {
    deps.setSystem(off ? 'off' : 'on');
    deps.call('subscription_set_system_off', { off }).catch((failure) => deps.warn(`[subscription] set_system_off failed: ${JSON.stringify(failure)}`));
  };

  const welcome = () => {
    const key = WELCOMED_KEY_PREFIX + userId;
    try {
      if (deps.storage.getItem(key) !== null) return;
      deps.storage.setItem(key, '1');
    } catch {
      // Without storage the welcome may repeat; it never stops the set-up.
    }
    deps.welcome();
  };

  /** Runs the steps from `first` until the set-up ends or waits for a retry. */
  const run = async (first: SetupCall): Promise<void> => {
    if (stopped || running || done) return;
    running = true;
    try {
      let call = first;
      let alreadyActive = false;
      for (;;) {
        if (call === 'activate') lastActivation = deps.now();
        const answer = await ask(call);
        if (stopped) return;
        let step = setupNext(answer);
        // "Already active" and then none: the service contradicts itself; asking again would loop.
        if (step.kind === 'activate' && alreadyActive && answer.ok) step = { kind: 'on', state: answer.value as never, activated: false };
        if (step.kind === 'read') alreadyActive = true;
        if (step.kind === 'activate' || step.kind === 'read') {
          call = step.kind === 'activate' ? 'activate' : 'get';
          continue;
        }
        if (step.kind === 'off') {
          done = true;
          switchSystem(true);
          return;
        }
        if (step.kind === 'on') {
          done = true;
          deps.cache(step.state);
          switchSystem(false);
          if (step.activated) welcome();
          return;
        }
        deps.warn(step.line);
        schedule();
        return;
      }
    } finally {
      running = false;
    }
  };

  const schedule = () => {
    const delay = retryDelayMs(attempt++);
    timer = deps.setTimer(() => {
      timer = null;
      void run('get');
    }, delay);
  };

  const clear = () => {
    if (timer !== null) deps.clearTimer(timer);
    timer = null;
  };

  const reactivate = async () => {
    reactivating = true;
    lastActivation = deps.now();
    try {
      const answer = await ask('activate');
      if (stopped) return;
      const step = setupNext(answer);
      if (step.kind === 'off') switchSystem(true);
      else if (step.kind === 'on') deps.cache(step.state);
      else if (step.kind === 'read') {
        const again = setupNext(await ask('get'));
        if (!stopped && again.kind === 'on') deps.cache(again.state);
      } else if (step.kind === 'retry') deps.warn(step.line);
    } finally {
      reactivating = false;
    }
  };

  return {
    start: () => void run('get'),
    networkBack: () => {
      if (stopped || done || running) return;
      clear();
      void run('get');
    },
    personalRead: (state) => {
      if (stopped || !done || reactivating) return;
      if (reactivationDue(deps.system(), state, lastActivation, deps.now())) void reactivate();
    },
    stop: () => {
      stopped = true;
      clear();
    },
  };
}

function pageDeps(): SetupDeps {
  return {
    call: (name, ...args) => command(name, ...args),
    setTimer: (run, ms) => setTimeout(run, ms),
    clearTimer: (handle) => clearTimeout(handle as ReturnType<typeof setTimeout>),
    now: () => Date.now(),
    storage: localStorage,
    system: () => useBillingGate.getState().system,
    setSystem: (system) => useBillingGate.getState().patch({ system }),
    cache: (state) => queryClient.setQueryData(subscriptionKey(null), state),
    welcome: () => toast.success(i18n.t('setup.free_welcome', { ns: 'subscription' })),
    warn: (line) => frontendLog('warn', line),
  };
}

export function useSubscriptionSetup(): void {
  const userId = useSession((s) => (s.user ? String(s.user.id) : null));
  useEffect(() => {
    if (userId === null) return;
    const setup = createSubscriptionSetup(userId, pageDeps());
    setup.start();
    const online = () => setup.networkBack();
    window.addEventListener('online', online);
    // Every fresh read of the personal state may show the subscription gone.
    const key = JSON.stringify(subscriptionKey(null));
    const unsubscribe = queryClient.getQueryCache().subscribe((event) => {
      if (event.type !== 'updated' || event.action.type !== 'success') return;
      if (JSON.stringify(event.query.queryKey) !== key) return;
      setup.personalRead(event.query.state.data);
    });
    return () => {
      setup.stop();
      unsubscribe();
      window.removeEventListener('online', online);
    };
  }, [userId]);
}
