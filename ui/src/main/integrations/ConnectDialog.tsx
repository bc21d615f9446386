// "Подключить приложение": pick an assistant, then its browser sign-in or a personal token, then
// the token with the assistant's set-up. The token's text lives only in this dialog's state and is
// gone once it closes; it never reaches a store, the query cache, a log or analytics.
import * as Dialog from '@radix-ui/react-dialog';
import { useQueryClient } from '@tanstack/react-query';
import { ExternalLink, KeyRound } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { errorText } from '../../shared/i18n';
import { openExternal } from '../../shared/links';
import { track } from '../app/analytics';
import { saveInstructions } from './actions';
import { CLIENTS, CLIENT_GROUPS, type ClientInfo, type ClientKind, clientInfo, isChatAssistant } from './clients';
import { type PersonalTokenCreated, refreshCloudMcp } from './data';
import { instructionFile } from './instructions';
import { CodeBlock, CopyButton, Fold } from './parts';
import { DEFAULT_TOKEN_EXPIRY, TOKEN_EXPIRY_DAYS, type TokenExpiry, clampTokenName, mayCreateToken } from './rules';
import { claudeCodeBrowserCommand, setupText, testCall } from './setup';

type Step =
  | { kind: 'pick' }
  | { kind: 'browser'; client: ClientKind }
  | { kind: 'form'; client: ClientKind; from: 'pick' | 'browser' }
  | { kind: 'shown'; client: ClientKind; created: PersonalTokenCreated };

export function ConnectDialog({ serverUrl, onClose }: { serverUrl: string; onClose: () => void }) {
  const { t } = useTranslation('integrations');
  const queryClient = useQueryClient();
  const [step, setStep] = useState<Step>({ kind: 'pick' });
  const [name, setName] = useState('');
  const [expiry, setExpiry] = useState<TokenExpiry>(DEFAULT_TOKEN_EXPIRY);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const displayName = (info: ClientInfo) => info.name ?? t('connect.other');
  const leave = () => {
    if (!busy) onClose();
  };
  const pick = (info: ClientInfo) => {
    setName(clampTokenName(displayName(info)));
    setError(null);
    track('cloud_mcp_connect_opened', { client_kind: info.kind });
    setStep(info.browser ? { kind: 'browser', client: info.kind } : { kind: 'form', client: info.kind, from: 'pick' });
  };
  const create = async (client: ClientKind) => {
    if (!mayCreateToken(name, busy)) return;
    setBusy(true);
    setError(null);
    try {
      const created = await command('cloud_mcp_token_create', { name: name.trim(), expiresInDays: expiry });
      setStep({ kind: 'shown', client, created });
      track('cloud_mcp_token_created', { client_kind: client });
      void refreshCloudMcp(queryClient, 'tokens');
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog.Root open onOpenChange={(open) => !open && leave()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog mk-connect"
          data-testid="connect-dialog"
          data-step={step.kind}
          aria-describedby={undefined}
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
          onPointerDownOutside={(e) => busy && e.preventDefault()}
          onInteractOutside={(e) => busy && e.preventDefault()}
        >
          <Dialog.Title className="mk-dialog-title">
            {step.kind === 'pick' ? t('connect.title') : displayName(clientInfo(step.client))}
          </Dialog.Title>
          {step.kind === 'pick' && <PickStep onPick={pick} onCancel={leave} displayName={displayName} />}
          {step.kind === 'browser' && (
            <BrowserStep
              client={step.client}
              serverUrl={serverUrl}
              onBack={() => setStep({ kind: 'pick' })}
              onDone={leave}
              onToken={() => {
                setError(null);
                setStep({ kind: 'form', client: step.client, from: 'browser' });
              }}
            />
          )}
          {step.kind === 'form' && (
            <TokenForm
              name={name}
              expiry={expiry}
              busy={busy}
              error={error}
              onName={(text) => setName(clampTokenName(text))}
              onExpiry={setExpiry}
              onBack={() => setStep(step.from === 'browser' ? { kind: 'browser', client: step.client } : { kind: 'pick' })}
              onCreate={() => void create(step.client)}
            />
          )}
          {step.kind === 'shown' && (
            <TokenShown client={step.client} token={step.created.token} serverUrl={serverUrl} onDone={leave} />
          )}
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}

function PickStep(props: { onPick: (info: ClientInfo) => void; onCancel: () => void; displayName: (info: ClientInfo) => string }) {
  const { t } = useTranslation('integrations');
  const how = (info: ClientInfo) =>
    info.kind === 'claude_ai'
      ? t('connect.web_and_app')
      : info.browser && info.token
        ? t('connect.by_both')
        : info.browser
          ? t('connect.by_browser')
          : t('connect.by_token');
  return (
    <>
      <p className="mk-dialog-text">{t('connect.pick_text')}</p>
      {CLIENT_GROUPS.map((group) => (
        <div key={group} className="mk-connect-group" data-group={group}>
          {group !== 'other' && <h3 className="mk-connect-group-title">{t(`connect.groups.${group}`)}</h3>}
          <div className="mk-connect-clients">
            {CLIENTS.filter((c) => c.group === group).map((info) => (
              <button
                key={info.kind}
                type="button"
                className="mk-connect-client"
                data-testid={`connect-client-${info.kind}`}
                onClick={() => props.onPick(info)}
              >
                <span className="mk-connect-client-name">{props.displayName(info)}</span>
                <span className="mk-connect-client-how">{how(info)}</span>
              </button>
            ))}
          </div>
        </div>
      ))}
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-secondary" onClick={props.onCancel}>
          {t('connect.cancel')}
        </button>
      </div>
    </>
  );
}

function BrowserStep(props: { client: ClientKind; serverUrl: string; onBack: () => void; onDone: () => void; onToken: () => void }) {
  const { t } = useTranslation('integrations');
  const { client, serverUrl } = props;
  const info = clientInfo(client);
  const prompt = t(client === 'claude_code' ? 'connect.prompt_claude_code' : 'connect.prompt_other', { url: serverUrl });
  const steps = client === 'claude_code' ? [] : (t(`connect.steps.${client}`, { returnObjects: true }) as unknown as string[]);
  return (
    <div className="mk-connect-step" data-testid="connect-browser">
      <section className="mk-connect-section">
        <h3 className="mk-connect-section-title">{t('connect.prompt_title')}</h3>
        <p className="mk-muted">{t('connect.prompt_text')}</p>
        <CodeBlock text={prompt} copyLabel={t('connect.copy_prompt')} testId="connect-prompt" copyTestId="prompt-copy" />
      </section>
      <section className="mk-connect-section">
        <h3 className="mk-connect-section-title">{t('connect.address')}</h3>
        <CodeBlock text={serverUrl} copyLabel={t('connect.copy_address')} copyTestId="address-copy" />
      </section>
      <section className="mk-connect-section">
        <h3 className="mk-connect-section-title">{t('connect.manual')}</h3>
        {client === 'claude_code' ? (
          <>
            <CodeBlock text={claudeCodeBrowserCommand(serverUrl)} copyLabel={t('connect.copy')} testId="connect-command" />
            <p className="mk-muted">{t('connect.claude_code_hint')}</p>
          </>
        ) : (
          <ol className="mk-connect-steps" data-testid="connect-steps">
            {steps.map((text) => (
              <li key={text}>{text}</li>
            ))}
          </ol>
        )}
        {client === 'claude_ai' && <p className="mk-muted">{t('connect.claude_ai_note')}</p>}
        {info.site && (
          <button
            type="button"
            className="mk-button mk-button-secondary mk-button-small"
            data-testid="connect-open-site"
            onClick={() => openExternal(info.site!.url)}
          >
            <ExternalLink size={14} aria-hidden />
            {t('connect.open_site', { site: info.site.label })}
          </button>
        )}
        <p className="mk-muted">{t('connect.browser_allow')}</p>
      </section>
      {info.token && (
        <Fold title={t('connect.by_token_title')} testId="connect-by-token">
          <p className="mk-muted">{t('connect.by_token_text')}</p>
          <button type="button" className="mk-button mk-button-secondary mk-button-small" data-testid="connect-token-form" onClick={props.onToken}>
            <KeyRound size={14} aria-hidden />
            {t('connect.create_token')}
          </button>
        </Fold>
      )}
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-secondary" onClick={props.onBack}>
          {t('connect.back')}
        </button>
        <button type="button" className="mk-button mk-button-primary" data-testid="connect-done" onClick={props.onDone}>
          {t('connect.done')}
        </button>
      </div>
    </div>
  );
}

function TokenForm(props: {
  name: string;
  expiry: TokenExpiry;
  busy: boolean;
  error: string | null;
  onName: (text: string) => void;
  onExpiry: (days: TokenExpiry) => void;
  onBack: () => void;
  onCreate: () => void;
}) {
  const { t } = useTranslation('integrations');
  return (
    <div className="mk-connect-step mk-form" data-testid="connect-token-form-step">
      <div className="mk-field">
        <label htmlFor="mk-token-name">{t('connect.token_name')}</label>
        <input
          id="mk-token-name"
          data-testid="token-name"
          autoFocus
          value={props.name}
          disabled={props.busy}
          onChange={(e) => props.onName(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.nativeEvent.isComposing) {
              e.preventDefault();
              props.onCreate();
            }
          }}
        />
        <span className="mk-dialog-small">{t('connect.token_name_hint')}</span>
      </div>
      <div className="mk-field">
        <label htmlFor="mk-token-expiry">{t('connect.token_expiry')}</label>
        <select
          id="mk-token-expiry"
          className="mk-select"
          data-testid="token-expiry"
          value={props.expiry}
          disabled={props.busy}
          onChange={(e) => props.onExpiry(Number(e.target.value) as TokenExpiry)}
        >
          {TOKEN_EXPIRY_DAYS.map((days) => (
            <option key={days} value={days}>
              {t(`connect.expiry.${days}`)}
            </option>
          ))}
        </select>
      </div>
      {props.error !== null && (
        <p className="mk-form-message" role="alert" data-testid="token-error">
          {props.error}
        </p>
      )}
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-secondary" disabled={props.busy} onClick={props.onBack}>
          {t('connect.back')}
        </button>
        <button
          type="button"
          className="mk-button mk-button-primary"
          data-testid="token-create"
          disabled={!mayCreateToken(props.name, props.busy)}
          onClick={props.onCreate}
        >
          {props.busy ? t('connect.creating') : t('connect.create_token')}
        </button>
      </div>
    </div>
  );
}

const TERMINAL_HINT = new Set<ClientKind>(['claude_code', 'gemini_cli', 'opencode']);

function TokenShown(props: { client: ClientKind; token: string; serverUrl: string; onDone: () => void }) {
  const { t } = useTranslation('integrations');
  const { client, token, serverUrl } = props;
  const setup = isChatAssistant(client) ? null : setupText(client, serverUrl, token);
  const hint = TERMINAL_HINT.has(client) ? t('connect.hints.terminal') : t(`connect.hints.${client}`);
  return (
    <div className="mk-connect-step" data-testid="connect-token-shown">
      <section className="mk-connect-section">
        <h3 className="mk-connect-section-title">{t('connect.token_title')}</h3>
        <div className="mk-code">
          <code className="mk-code-text mk-connect-token" data-testid="token-value">
            {token}
          </code>
          <CopyButton text={token} label={t('connect.copy_token')} testId="token-copy" primary />
        </div>
        <p className="mk-connect-warning">{t('connect.token_once')}</p>
      </section>
      {setup !== null && (
        <section className="mk-connect-section">
          <h3 className="mk-connect-section-title">{t('connect.setup_title')}</h3>
          <p className="mk-muted" data-testid="setup-hint">
            {hint}
          </p>
          <CodeBlock text={setup} copyLabel={t('connect.copy')} testId="setup-text" copyTestId="setup-copy" />
        </section>
      )}
      <Fold title={t('connect.test_title')} testId="connect-test">
        <p className="mk-muted">{t('connect.test_text')}</p>
        <CodeBlock text={testCall(serverUrl, token)} copyLabel={t('connect.copy')} testId="test-call" />
      </Fold>
      <section className="mk-connect-section">
        <button
          type="button"
          className="mk-button mk-button-secondary"
          data-testid="token-save-instructions"
          onClick={() => void saveInstructions(instructionFile({ serverUrl, token }), true)}
        >
          {t('connect.save_instructions')}
        </button>
        <p className="mk-dialog-small">{t('connect.save_warning')}</p>
      </section>
      <div className="mk-dialog-buttons">
        <button type="button" className="mk-button mk-button-primary" data-testid="connect-done" onClick={props.onDone}>
          {t('connect.done')}
        </button>
      </div>
    </div>
  );
}
