// What the top level starts once the page is up: the session check and expiry watcher, the
// analytics, the settings the core needs, and the handlers of the core's events that do not
// depend on a signed-in user.
import { useQuery } from '@tanstack/react-query';
import { useEffect, useRef } from 'react';
import { toast } from 'sonner';
import { ANALYTICS_RELAY_EVENT, checkRelayPayload, scrubCrashMessage } from '../../shared/analytics';
import { command, normalizeError } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { appVersion, messageDialog } from '../../shared/plugins';
import { settingsHydrated, useSettings } from '../../shared/settings';
import { defaultSaveOptions } from '../recording/controller';
import { useBillingGate } from '../stores/billingGate';
import { useRecording } from '../stores/recording';
import { userKey, useSession } from '../stores/session';
import { useUpdate } from '../stores/update';
import { onViewOpened, useView } from '../stores/view';
import { chooseWorkspace, useWorkspace } from '../stores/workspace';
import {
  forgetUser,
  identify,
  setAnalyticsEnabled,
  startAnalytics,
  track,
} from './analytics';
import { useBusyWhile } from './busy';
import { detectCountry } from './country';
import { useCoreEvent } from './events';
import { queryClient } from './queryClient';
import { organizationsQuery } from './recordings';
import { type KeptNote, type RecordNotification, READY_TOAST_MS, noteTarget, useOfKeptNote } from './readyNotes';
import { checkSession, installExpiryWatcher, markSessionExpired } from './session';

// The web view's console prints objects as [object Object]: log the error's text.
const warn = (what: string) => (failure: unknown) =>
  console.warn(`[startup] ${what} failed: ${normalizeError(failure).message}`);

function useOnce(effect: () => void | (() => void)): void {
  // eslint-style once: StrictMode mounts twice in development; the effect's cleanup handles it.
  useEffect(effect, []); // eslint-disable-line react-hooks/exhaustive-deps
}

/** Analytics: set up once the settings are read; the relay of the other pages' events. */
async function startAnalyticsOnce(): Promise<void> {
  await settingsHydrated();
  const settings = useSettings.getState();
  const version = await appVersion().catch(() => 'unknown');
  const info = await (command(
    'system_info',
  ) as Promise<{ os?: string; os_version?: string; system_audio_backend?: string } | null>).catch(() => null);
  await startAnalytics(settings.analyticsEnabled, {
    platform: 'desktop',
    release_channel: 'beta',
    app_version: version,
    app_env: 'prod',
    os: info?.os ?? 'unknown',
    os_version: info?.os_version ?? 'unknown',
    system_audio_backend: info?.system_audio_backend ?? 'unknown',
    locale: settings.language,
  });
  const user = useSession.getState().user;
  if (user) identify(user);
  try {
    const last = localStorage.getItem('mk_last_app_version');
    if (last && last !== version) track('app_updated', { from_version: last, to_version: version });
    localStorage.setItem('mk_last_app_version', version);
  } catch {
    // Storage unavailable: no update event.
  }
  track('app_opened', { cold_start: true });
  const report = await (command('take_crash_report') as Promise<string | null>).catch(() => null);
  if (typeof report === 'string' && report !== '') {
    try {
      const crash = JSON.parse(report) as Record<string, unknown>;
      const text = (v: unknown) => (typeof v === 'string' && v !== '' ? v : 'unknown');
      track('app_crashed', {
        panic_location: scrubCrashMessage(text(crash.panic_location)),
        message: scrubCrashMessage(text(crash.message)),
        crashed_version: text(crash.app_version),
      });
    } catch {
      // Not JSON: nothing to send.
    }
  }
}

function pushLanguage(lang: string): void {
  command('i18n_set_locale', { lang }).catch(warn('i18n_set_locale'));
}

function useSettingsPushes(): void {
  // Language: detect the country once, switch the page, tell the core; then on every change.
  useOnce(() => {
    let stop: (() => void) | null = null;
    let gone = false;
    void settingsHydrated().then(() => {
      if (gone) return;
      const s = useSettings.getState();
      if (!s._detected) {
        const country = detectCountry(Intl.DateTimeFormat().resolvedOptions().timeZone, navigator.language);
        s.set(country ? { country, _detected: true } : { _detected: true });
      }
      if (i18n.language !== s.language) void i18n.changeLanguage(s.language);
      pushLanguage(s.language);
      stop = useSettings.subscribe((next, prev) => {
        if (next.language !== prev.language) {
          void i18n.changeLanguage(next.language);
          pushLanguage(next.language);
          track('ui_language_changed', { to: next.language });
        }
        if (next.analyticsEnabled !== prev.analyticsEnabled) setAnalyticsEnabled(next.analyticsEnabled);
        const changed: Array<[boolean, string]> = [
          [next.recordingsPath !== prev.recordingsPath, 'recordings_path'],
          [next.micEnabled !== prev.micEnabled, 'mic_enabled'],
          [next.autoCheckUpdates !== prev.autoCheckUpdates, 'auto_check_updates'],
          [next.readyNotifications !== prev.readyNotifications, 'ready_notifications'],
          [next.echoCancellation !== prev.echoCancellation, 'echo_cancellation'],
          [next.callDetectionEnabled !== prev.callDetectionEnabled, 'call_detection_enabled'],
          [next.callAutoRecord !== prev.callAutoRecord, 'call_auto_record'],
        ];
        for (const [did, key] of changed) if (did) track('settings_changed', { key });
      });
    });
    return () => {
      gone = true;
      stop?.();
    };
  });

  const readyNotifications = useSettings((s) => s.readyNotifications);
  useEffect(() => {
    command('notifications_set_enabled', { enabled: readyNotifications }).catch(warn('notifications_set_enabled'));
  }, [readyNotifications]);

  const echoCancellation = useSettings((s) => s.echoCancellation);
  useEffect(() => {
    command('recording_set_echo_cancellation', { enabled: echoCancellation }).catch(
      warn('recording_set_echo_cancellation'),
    );
  }, [echoCancellation]);

  const enabled = useSettings((s) => s.callDetectionEnabled);
  const autoRecord = useSettings((s) => s.callAutoRecord);
  const ignored = useSettings((s) => s.callIgnoredApps);
  useEffect(() => {
    command('calldetect_set_config', {
      config: { enabled, auto_record: autoRecord, ignored_apps: ignored },
    }).catch((failure) => console.warn('[calldetect] failed to push config:', normalizeError(failure).message));
  }, [enabled, autoRecord, ignored]);
  useCoreEvent<{ app_name?: string }>('calldetect://app-ignored', (p) => {
    if (typeof p?.app_name === 'string' && p.app_name !== '') useSettings.getState().addIgnoredApp(p.app_name);
  });
}

// ---- Quit confirmation ----

let quitDialogOpen = false;

async function confirmQuit(reason: unknown): Promise<void> {
  if (quitDialogOpen) return;
  quitDialogOpen = true;
  try {
    const recording = reason === 'recording';
    const quit = await messageDialog({
      title: i18n.t('quit.title'),
      message: i18n.t(recording ? 'quit.recording' : 'quit.uploading'),
      kind: 'warning',
      okButtonLabel: i18n.t('quit.quit'),
      cancelButtonLabel: i18n.t('quit.stay'),
    });
    if (!quit) return;
    if (recording) {
      const id = useRecording.getState().recordingId;
      if (id) {
        await command('recording_stop', { id, saveOpts: defaultSaveOptions(), submit: false }).catch((failure) =>
          console.error('[quit] stopping the recording failed:', failure),
        );
      }
    }
    await command('app_quit_confirmed');
  } catch (failure) {
    console.error('[quit] confirmation failed:', failure);
  } finally {
    quitDialogOpen = false;
  }
}

// ---- Ready notifications ----

function openNote(note: RecordNotification): void {
  const target = noteTarget(note);
  if (target.kind === 'conference') useView.getState().selectConference(target.id, target.failure);
  else if (target.kind === 'draft') useView.getState().selectDraft(target.id);
}

function toastNote(note: RecordNotification): void {
  const options = {
    description: note.title ?? undefined,
    duration: note.os_shown ? Infinity : READY_TOAST_MS,
    closeButton: true,
    action: { label: i18n.t('ready.open'), onClick: () => openNote(note) },
  };
  if (note.kind === 'failed') toast.error(i18n.t('ready.failed'), options);
  else toast.success(i18n.t('ready.ready'), options);
}

function useReadyNotifications(): void {
  const kept = useRef<KeptNote[]>([]);
  useCoreEvent<RecordNotification>('record-notification', (note) => {
    if (!note) return;
    for (const key of ['conferences', 'folders', 'organization']) {
      void queryClient.invalidateQueries({ queryKey: [key] });
    }
    if (note.os_shown) kept.current.push({ note, arrivedAt: Date.now() });
    else toastNote(note);
  });
  useCoreEvent('tray://shown', () => {
    track('app_opened', { cold_start: false });
    const now = Date.now();
    for (const k of kept.current.splice(0)) {
      if (useOfKeptNote(k, now) === 'open') openNote(k.note);
      else toastNote(k.note);
    }
  });
  useEffect(() => {
    const onFocus = () => {
      for (const k of kept.current.splice(0)) toastNote(k.note);
    };
    window.addEventListener('focus', onFocus);
    return () => window.removeEventListener('focus', onFocus);
  }, []);
}

// ---- Per-user changes ----

function useUserChanges(): void {
  const user = useSession((s) => s.user);
  const id = userKey(user);
  const previous = useRef<string | null>(null);
  useEffect(() => {
    const before = previous.current;
    previous.current = id;
    if (id === before) return;
    if (before !== null) {
      useView.getState().resetForUser();
      useBillingGate.getState().reset();
      useWorkspace.getState().forget();
      useUpdate.getState().patch({ deferredDraftId: null });
      forgetUser();
    }
    if (id !== null && user) {
      identify(user);
      command('recording_set_user_path', { path: useSettings.getState().recordingsPath }).catch(
        warn('recording_set_user_path'),
      );
    }
  }, [id, user]);
}

function useWorkspaceChoice(): void {
  const user = useSession((s) => s.user);
  const organizations = useQuery({ ...organizationsQuery, enabled: !!user });
  useEffect(() => {
    const list = organizations.data;
    if (!user || !Array.isArray(list)) return;
    const ws = useWorkspace.getState();
    const choice = chooseWorkspace(list, ws.activeOrgGuid, ws.activeOrgName, user.id);
    if (choice.kind === 'none') return;
    if (choice.kind === 'replace' && choice.lostName !== null) {
      toast.warning(i18n.t('workspace_gone', { name: choice.lostName }));
    }
    ws.setActive(choice.guid, choice.name);
  }, [organizations.data, user]);

  // The recording target follows the active workspace, once the list has confirmed it.
  const active = useWorkspace((s) => s.activeOrgGuid);
  const pushed = useRef<string | null>(null);
  useEffect(() => {
    const list = organizations.data;
    if (!active || active === pushed.current || !Array.isArray(list) || !list.some((o) => o.guid === active)) return;
    pushed.current = active;
    command('recording_set_default_target', { orgGuid: active }).catch(() => {});
  }, [active, organizations.data]);
}

// ---- Deferred draft ----

function useDeferredDraftWatcher(): void {
  useCoreEvent<{ draft_id?: string; status?: string }>('processing-status', (p) => {
    const deferred = useUpdate.getState().deferredDraftId;
    if (deferred && p?.draft_id === deferred && (p.status === 'processing' || p.status === 'completed')) {
      useUpdate.getState().patch({ deferredDraftId: null });
    }
  });
  useCoreEvent('drafts-changed', () => {
    const deferred = useUpdate.getState().deferredDraftId;
    if (!deferred) return;
    (command('drafts_list') as Promise<Array<{ id?: string }>>)
      .then((drafts) => {
        if (!drafts.some((d) => d.id === deferred)) useUpdate.getState().patch({ deferredDraftId: null });
      })
      .catch(warn('drafts_list'));
  });
}

/** Everything the top level starts, in the order the page needs it. */
export function useStartup(): void {
  // 1. Session check, and again when the secret store gave the tokens back.
  useOnce(() => {
    void checkSession();
  });
  useCoreEvent('auth://tokens-restored', () => void checkSession());
  // 2. Session expiry.
  useOnce(() => installExpiryWatcher());
  useCoreEvent('auth://session-expired', () => markSessionExpired());
  // 4. Deferred draft.
  useDeferredDraftWatcher();
  // 5. Analytics and the relay of the other pages' events.
  useOnce(() => {
    void startAnalyticsOnce();
    onViewOpened((view) => track('view_opened', { view }));
    return () => onViewOpened(null);
  });
  useCoreEvent(ANALYTICS_RELAY_EVENT, (payload) => {
    const check = checkRelayPayload(payload);
    if (check.ok) track(check.event, check.props);
    else console.warn('[analytics] relay payload rejected:', payload, check.reason);
  });
  // 6, 10, 13, 14. Settings the core needs.
  useSettingsPushes();
  // 8. Tools of the local MCP server.
  useCoreEvent<{ tool?: string; ok?: boolean; error_code?: string | null }>('mcp:tool-called', (p) => {
    const props: Record<string, unknown> = { tool: p?.tool ?? null, ok: p?.ok ?? null };
    if (p?.error_code) props.error_code = p.error_code;
    track('mcp_tool_called', props);
  });
  // 9. A checkout waiting for the payment service keeps sign-out asking.
  useBusyWhile('payment_wait', useBillingGate((s) => s.pendingOp !== null));
  // 11. The recordings folder fell back.
  useCoreEvent<{ previous?: string; current?: string }>('recordings_path_fallback', (p) => {
    toast.error(i18n.t('path_fallback', { previous: p?.previous ?? '', current: p?.current ?? '' }));
    useSettings.getState().set({ recordingsPath: null });
  });
  // 12. Quit confirmation.
  useCoreEvent('app://quit-needs-confirm', (reason) => void confirmQuit(reason));
  // 13. Ready notifications.
  useReadyNotifications();
  // 15. An update install holds the exit.
  useCoreEvent('update://quit-blocked', () => toast.warning(i18n.t('update_quit_blocked')));
  // 16, 17. Per-user state.
  useUserChanges();
  // 18. Workspace choice.
  useWorkspaceChoice();
}

/** Handlers that exist only while the main layout shows (a user is signed in). */
export function useSignedInHandlers(): void {
  useCoreEvent('tray://open-record-panel', () => useView.getState().setView('recording'));
}
