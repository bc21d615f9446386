// The settings view. The settings store pushes what the core needs when a value changes
// (language, notifications, echo cancellation, call detection), so the controls only set it.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery } from '@tanstack/react-query';
import { type ReactNode, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command, normalizeError } from '../../shared/command';
import type { Language } from '../../shared/i18n';
import { DOCUMENTS, openExternal } from '../../shared/links';
import { appVersion, autostart, openDialog } from '../../shared/plugins';
import { useSettings } from '../../shared/settings';
import { track } from '../app/analytics';
import { openBilling } from '../app/billing';
import { useBillingGate } from '../stores/billingGate';
import { type UserProfile, useSession } from '../stores/session';
import { type Theme, useView } from '../stores/view';
import { useWorkspace } from '../stores/workspace';
import { checkForUpdate } from '../update/flow';
import { type AppLabel, countryList, countryName, groupIgnoredApps, longDate, quotaLine } from './rules';

function Section({ id, title, children }: { id: string; title: string; children: ReactNode }) {
  return (
    <section className="mk-settings-section" data-section={id}>
      <h2 className="mk-settings-heading">{title}</h2>
      {children}
    </section>
  );
}

function Toggle(props: {
  id: string;
  label: string;
  hint?: string;
  checked: boolean;
  disabled?: boolean;
  onChange: (value: boolean) => void;
}) {
  return (
    <label className="mk-settings-row mk-check" data-setting={props.id}>
      <input
        type="checkbox"
        checked={props.checked}
        disabled={props.disabled}
        onChange={(e) => props.onChange(e.target.checked)}
      />
      <span>
        <span className="mk-settings-label">{props.label}</span>
        {props.hint && <span className="mk-settings-hint">{props.hint}</span>}
      </span>
    </label>
  );
}

// ---- Subscription ----

function SubscriptionBlock() {
  const { t, i18n: tr } = useTranslation('settings');
  const system = useBillingGate((s) => s.system);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const state = useQuery({
    queryKey: ['subscription', orgGuid ?? 'personal'],
    queryFn: () => command('subscription_get', { organizationGuid: orgGuid }),
    enabled: system === 'on',
    staleTime: 30_000,
  });
  const sub = state.data?.subscription;
  if (system !== 'on' || !sub) return null;
  const line = quotaLine(sub.quota);
  const date = longDate(sub.period_end, tr.language);
  const quota =
    line.kind === 'unlimited'
      ? t('subscription.quota_unlimited', { date })
      : line.kind === 'remaining'
        ? t('subscription.quota_remaining', { remaining: line.remaining, date })
        : t('subscription.quota_of', { remaining: line.remaining, limit: line.limit, date });
  return (
    <Section id="subscription" title={t('subscription.title')}>
      <div className="mk-settings-row">
        <span className="mk-settings-label" data-testid="plan-name">
          {sub.plan?.name ?? sub.plan_code ?? ''}
          {sub.cancelled && <span className="mk-settings-hint"> {t('subscription.no_renewal')}</span>}
        </span>
        <span className="mk-settings-hint" data-testid="quota-line">
          {quota}
        </span>
      </div>
      <button type="button" className="mk-button mk-button-secondary" onClick={() => openBilling('subscription', null)}>
        {t('subscription.manage')}
      </button>
    </Section>
  );
}

// ---- General ----

// Drawn flags: the desktop's emoji font often has no flags.
function Flag({ language }: { language: Language }) {
  return language === 'ru' ? (
    <svg className="mk-flag" viewBox="0 0 9 6" aria-hidden>
      <rect width="9" height="2" fill="#fff" />
      <rect y="2" width="9" height="2" fill="#0039a6" />
      <rect y="4" width="9" height="2" fill="#d52b1e" />
    </svg>
  ) : (
    <svg className="mk-flag" viewBox="0 0 60 30" aria-hidden>
      <rect width="60" height="30" fill="#012169" />
      <path d="M0,0 L60,30 M60,0 L0,30" stroke="#fff" strokeWidth="6" />
      <path d="M0,0 L60,30 M60,0 L0,30" stroke="#c8102e" strokeWidth="2" />
      <path d="M30,0 V30 M0,15 H60" stroke="#fff" strokeWidth="10" />
      <path d="M30,0 V30 M0,15 H60" stroke="#c8102e" strokeWidth="6" />
    </svg>
  );
}

const LANGUAGE_CHOICES: ReadonlyArray<{ value: Language; label: string }> = [
  { value: 'ru', label: 'Русский' },
  { value: 'en', label: 'English' },
];

function RegionPicker() {
  const { t, i18n: tr } = useTranslation('settings');
  const country = useSettings((s) => s.country);
  const set = useSettings((s) => s.set);
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const list = open ? countryList(query, tr.language, country) : [];
  return (
    <div className="mk-settings-row" data-setting="region">
      <span className="mk-settings-label">{t('general.region')}</span>
      <button
        type="button"
        className="mk-button mk-button-secondary"
        data-testid="region-button"
        aria-expanded={open}
        onClick={() => setOpen(!open)}
      >
        {countryName(country, tr.language)}
      </button>
      {open && (
        <div className="mk-region" data-testid="region-list">
          <input
            className="mk-region-search"
            autoFocus
            value={query}
            placeholder={t('general.region_search')}
            aria-label={t('general.region_search')}
            onChange={(e) => setQuery(e.target.value)}
          />
          {list.length === 0 ? (
            <p className="mk-muted">{t('general.region_none')}</p>
          ) : (
            <ul className="mk-region-items">
              {list.map((c) => (
                <li key={c.code}>
                  <button
                    type="button"
                    className="mk-menu-item"
                    data-country={c.code}
                    aria-pressed={c.code === country}
                    onClick={() => {
                      set({ country: c.code });
                      setOpen(false);
                      setQuery('');
                    }}
                  >
                    {c.name}
                  </button>
                </li>
              ))}
            </ul>
          )}
        </div>
      )}
    </div>
  );
}

function AutostartToggle() {
  const { t } = useTranslation('settings');
  const [enabled, setEnabled] = useState<boolean | null>(null);
  const [busy, setBusy] = useState(false);
  useEffect(() => {
    let gone = false;
    autostart
      .isEnabled()
      .then((on) => !gone && setEnabled(on === true))
      .catch((failure) => console.warn(`[settings] autostart state failed: ${normalizeError(failure).message}`));
    return () => {
      gone = true;
    };
  }, []);
  const flip = async (on: boolean) => {
    setBusy(true);
    try {
      await (on ? autostart.enable() : autostart.disable());
      setEnabled(await autostart.isEnabled());
    } catch (failure) {
      console.warn(`[settings] autostart switch failed: ${normalizeError(failure).message}`);
    } finally {
      setBusy(false);
    }
  };
  return (
    <Toggle
      id="autostart"
      label={t('general.autostart')}
      hint={t('general.autostart_hint')}
      checked={enabled === true}
      disabled={enabled === null || busy}
      onChange={(on) => void flip(on)}
    />
  );
}

function GeneralBlock() {
  const { t } = useTranslation('settings');
  const language = useSettings((s) => s.language);
  const readyNotifications = useSettings((s) => s.readyNotifications);
  const set = useSettings((s) => s.set);
  const theme = useView((s) => s.theme);
  const setTheme = useView((s) => s.setTheme);
  const themes: Array<[Theme, string]> = [
    ['system', t('general.theme_system')],
    ['light', t('general.theme_light')],
    ['dark', t('general.theme_dark')],
  ];
  return (
    <Section id="general" title={t('general.title')}>
      <div className="mk-settings-row" data-setting="language">
        <span className="mk-settings-label">{t('general.language')}</span>
        <div className="mk-segments" role="radiogroup" aria-label={t('general.language')}>
          {LANGUAGE_CHOICES.map((c) => (
            <button
              key={c.value}
              type="button"
              role="radio"
              className="mk-chip"
              data-language={c.value}
              aria-checked={language === c.value}
              aria-pressed={language === c.value}
              onClick={() => set({ language: c.value })}
            >
              <Flag language={c.value} /> {c.label}
            </button>
          ))}
        </div>
      </div>
      <RegionPicker />
      <div className="mk-settings-row" data-setting="theme">
        <span className="mk-settings-label">{t('general.theme')}</span>
        <div className="mk-segments" role="radiogroup" aria-label={t('general.theme')}>
          {themes.map(([value, label]) => (
            <button
              key={value}
              type="button"
              role="radio"
              className="mk-chip"
              aria-checked={theme === value}
              aria-pressed={theme === value}
              onClick={() => setTheme(value)}
            >
              {label}
            </button>
          ))}
        </div>
      </div>
      <AutostartToggle />
      <Toggle
        id="ready-notifications"
        label={t('general.ready')}
        hint={t('general.ready_hint')}
        checked={readyNotifications}
        onChange={(on) => set({ readyNotifications: on })}
      />
    </Section>
  );
}

// ---- Recordings ----

function RecordingsBlock() {
  const { t } = useTranslation('settings');
  const stored = useSettings((s) => s.recordingsPath);
  const echo = useSettings((s) => s.echoCancellation);
  const set = useSettings((s) => s.set);
  const [corePath, setCorePath] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const [problem, setProblem] = useState<string | null>(null);
  const readCorePath = () =>
    (command('recording_get_user_path') as Promise<string | null>)
      .then((path) => setCorePath(typeof path === 'string' && path !== '' ? path : null))
      .catch(() => setCorePath(null));
  useEffect(() => {
    if (stored === null) void readCorePath();
  }, [stored]);

  const change = async () => {
    setProblem(null);
    const chosen = await openDialog({ directory: true, multiple: false }).catch(() => null);
    const path = Array.isArray(chosen) ? chosen[0] : chosen;
    if (typeof path !== 'string' || path === '') return;
    setBusy(true);
    try {
      await command('recording_set_user_path', { path });
      set({ recordingsPath: path });
    } catch (failure) {
      setProblem(t('recordings.set_failed', { message: normalizeError(failure).message }));
    } finally {
      setBusy(false);
    }
  };
  const reset = async () => {
    setProblem(null);
    setBusy(true);
    try {
      await command('recording_set_user_path', { path: null });
      set({ recordingsPath: null });
      await readCorePath();
    } catch (failure) {
      setProblem(t('recordings.reset_failed', { message: normalizeError(failure).message }));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Section id="recordings" title={t('recordings.title')}>
      <div className="mk-settings-row" data-setting="folder">
        <span className="mk-settings-label">{t('recordings.folder')}</span>
        <code className="mk-settings-path" data-testid="folder-path">
          {stored ?? corePath ?? '…'}
        </code>
        <div className="mk-settings-actions">
          <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={() => void change()}>
            {t('recordings.change')}
          </button>
          <button
            type="button"
            className="mk-button mk-button-secondary"
            data-testid="folder-reset"
            disabled={busy || stored === null}
            onClick={() => void reset()}
          >
            {t('recordings.reset')}
          </button>
        </div>
        <span className="mk-settings-hint">{t('recordings.folder_hint')}</span>
        {problem !== null && (
          <p className="mk-form-message" role="alert">
            {problem}
          </p>
        )}
      </div>
      <Toggle
        id="echo"
        label={t('recordings.echo')}
        hint={t('recordings.echo_hint')}
        checked={echo}
        onChange={(on) => set({ echoCancellation: on })}
      />
    </Section>
  );
}

// ---- Call detection ----

function labelText(label: AppLabel, t: (key: string) => string): string {
  return 'key' in label ? t(`apps.${label.key}`) : label.name;
}

function CallsBlock() {
  const { t } = useTranslation('settings');
  const detect = useSettings((s) => s.callDetectionEnabled);
  const auto = useSettings((s) => s.callAutoRecord);
  const ignored = useSettings((s) => s.callIgnoredApps);
  const set = useSettings((s) => s.set);
  const permissions = useQuery({
    queryKey: ['permissions'],
    queryFn: () => (command('permissions_check') as Promise<{ window_titles?: boolean }>),
    enabled: detect,
  });
  const groups = groupIgnoredApps(ignored);
  const unignore = (names: readonly string[]) =>
    set({ callIgnoredApps: useSettings.getState().callIgnoredApps.filter((n) => !names.includes(n)) });
  return (
    <Section id="calls" title={t('calls.title')}>
      <Toggle
        id="call-detection"
        label={t('calls.detect')}
        hint={t('calls.detect_hint')}
        checked={detect}
        onChange={(on) => set({ callDetectionEnabled: on })}
      />
      <Toggle
        id="call-auto-record"
        label={t('calls.auto')}
        hint={t('calls.auto_hint')}
        checked={auto}
        disabled={!detect}
        onChange={(on) => set({ callAutoRecord: on })}
      />
      {detect && permissions.data?.window_titles === false && (
        <div className="mk-settings-notice" data-testid="titles-missing">
          <span>{t('calls.titles_missing')}</span>
          <button
            type="button"
            className="mk-link-button"
            onClick={() => void command('permissions_request_screen').catch(() => {})}
          >
            {t('calls.open_settings')}
          </button>
        </div>
      )}
      <div className="mk-settings-row" data-setting="ignored-apps">
        <span className="mk-settings-label">{t('calls.ignored')}</span>
        {groups.length === 0 ? (
          <span className="mk-settings-hint">{t('calls.ignored_empty')}</span>
        ) : (
          <>
            <span className="mk-settings-hint">{t('calls.ignored_hint')}</span>
            <div className="mk-settings-chips">
              {groups.map((g) => (
                <button
                  key={g.names.join('\n')}
                  type="button"
                  className="mk-chip"
                  data-testid="ignored-app"
                  title={t('calls.unignore')}
                  onClick={() => unignore(g.names)}
                >
                  {labelText(g.label, t)} ✕
                </button>
              ))}
            </div>
          </>
        )}
      </div>
    </Section>
  );
}

// ---- Updates ----

function UpdatesBlock() {
  const { t } = useTranslation('settings');
  const auto = useSettings((s) => s.autoCheckUpdates);
  const set = useSettings((s) => s.set);
  const setView = useView((s) => s.setView);
  const [version, setVersion] = useState('');
  const [checking, setChecking] = useState(false);
  useEffect(() => {
    let gone = false;
    appVersion()
      .then((v) => !gone && setVersion(v))
      .catch(() => {});
    return () => {
      gone = true;
    };
  }, []);
  const check = async () => {
    setChecking(true);
    try {
      await checkForUpdate();
    } catch (failure) {
      console.warn(`[settings] update check failed: ${normalizeError(failure).message}`);
    } finally {
      setChecking(false);
    }
  };
  return (
    <Section id="updates" title={t('updates.title')}>
      <Toggle id="auto-updates" label={t('updates.auto')} checked={auto} onChange={(on) => set({ autoCheckUpdates: on })} />
      <div className="mk-settings-row" data-setting="version">
        <span className="mk-settings-label" data-testid="current-version">
          {t('updates.version', { version })}
        </span>
        <div className="mk-settings-actions">
          <button type="button" className="mk-button mk-button-secondary" disabled={checking} onClick={() => void check()}>
            {checking ? t('updates.checking') : t('updates.check')}
          </button>
          <button type="button" className="mk-button mk-button-secondary" onClick={() => setView('release-notes')}>
            {t('updates.whats_new')}
          </button>
        </div>
      </div>
    </Section>
  );
}

// ---- Privacy ----

function AiDialog({ onClose }: { onClose: () => void }) {
  const { t } = useTranslation('settings');
  const { t: ot } = useTranslation('onboarding');
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  const enable = async () => {
    setSending(true);
    setFailed(false);
    try {
      const updated = await (command('auth_accept_terms_of_use') as Promise<UserProfile>);
      useSession.getState().setUser(updated);
      track('ai_consent_accepted', { source: 'settings' });
      onClose();
    } catch {
      setFailed(true);
      setSending(false);
    }
  };
  const cards = ['reports', 'speakers', 'title', 'chat'] as const;
  return (
    <Dialog.Root open onOpenChange={(open) => !open && !sending && onClose()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content className="mk-dialog" data-testid="ai-dialog" aria-describedby={undefined}>
          <Dialog.Title className="mk-dialog-title">{t('privacy.ai_dialog_title')}</Dialog.Title>
          <div className="mk-onboarding-cards">
            {cards.map((c) => (
              <div key={c} className="mk-card">
                <div className="mk-card-title">{ot(`step3.cards.${c}.title`)}</div>
                <div className="mk-card-text">{ot(`step3.cards.${c}.text`)}</div>
              </div>
            ))}
          </div>
          <p className="mk-dialog-small">
            {ot('step3.terms_prefix')}{' '}
            <a
              href={DOCUMENTS.aiTerms}
              onClick={(e) => {
                e.preventDefault();
                openExternal(DOCUMENTS.aiTerms);
              }}
            >
              {ot('step3.terms_link')}
            </a>
          </p>
          {failed && (
            <p className="mk-form-message" role="alert">
              {t('privacy.ai_failed')}
            </p>
          )}
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={sending} onClick={onClose}>
              {t('privacy.ai_cancel')}
            </button>
            <button type="button" className="mk-button mk-button-primary" disabled={sending} onClick={() => void enable()}>
              {sending ? t('privacy.ai_enabling') : t('privacy.ai_confirm')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function PrivacyBlock() {
  const { t } = useTranslation('settings');
  const analytics = useSettings((s) => s.analyticsEnabled);
  const set = useSettings((s) => s.set);
  const aiOn = useSession((s) => s.user?.did_accept_terms_of_use === true);
  const [dialog, setDialog] = useState(false);
  return (
    <Section id="privacy" title={t('privacy.title')}>
      <Toggle
        id="analytics"
        label={t('privacy.analytics')}
        hint={t('privacy.analytics_hint')}
        checked={analytics}
        onChange={(on) => set({ analyticsEnabled: on })}
      />
      <div className="mk-settings-row" data-setting="ai">
        <span className="mk-settings-label">{t('privacy.ai')}</span>
        <span className="mk-settings-hint">{t('privacy.ai_hint')}</span>
        <span data-testid="ai-state">{aiOn ? t('privacy.ai_on') : t('privacy.ai_off')}</span>
        {!aiOn && (
          <button type="button" className="mk-button mk-button-secondary" onClick={() => setDialog(true)}>
            {t('privacy.ai_enable')}
          </button>
        )}
      </div>
      {dialog && <AiDialog onClose={() => setDialog(false)} />}
    </Section>
  );
}

export function SettingsView() {
  const { t } = useTranslation('settings');
  // The main area keeps its scroll between views: start at the top.
  const top = useRef<HTMLElement | null>(null);
  useEffect(() => {
    top.current?.closest('.mk-main')?.scrollTo?.(0, 0);
  }, []);
  return (
    <section ref={top} className="mk-view mk-settings" data-view="settings">
      <h1 className="mk-view-title">{t('title')}</h1>
      <SubscriptionBlock />
      <GeneralBlock />
      <RecordingsBlock />
      <CallsBlock />
      <UpdatesBlock />
      <PrivacyBlock />
    </section>
  );
}
