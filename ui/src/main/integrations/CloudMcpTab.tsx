// The cloud MCP tab: the server's summary, then either the paywall note or the server block, the
// connections (browser sign-ins and personal tokens in one list) and what an agent can do.
import * as Dialog from '@radix-ui/react-dialog';
import { useQuery, useQueryClient } from '@tanstack/react-query';
import { BookOpen, Plus } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { errorText } from '../../shared/i18n';
import { SUPPORT_EMAIL } from '../../shared/i18n/support';
import { openExternal } from '../../shared/links';
import { track } from '../app/analytics';
import { openBilling } from '../app/billing';
import { isCustomPlan, plansWithFeature } from '../billing/gate/rules';
import { useActiveGate } from '../billing/gate/useActiveGate';
import { backendTimeMs } from '../reports/rules';
import { ConnectDialog } from './ConnectDialog';
import { type McpSummary, connectionsQuery, refreshCloudMcp, summaryQuery, tokensQuery, useSummaryOnFocus } from './data';
import { CopyButton, Soon } from './parts';
import { type ConnectionRow, connectionRows, lastUsed, mcpLocked, nowMs } from './rules';
import { ToolsBlock } from './ToolsBlock';

function errorCode(failure: unknown): string {
  const code = typeof failure === 'object' && failure !== null ? (failure as { code?: unknown }).code : undefined;
  return typeof code === 'string' ? code : '';
}

export function CloudMcpTab() {
  const { t } = useTranslation('integrations');
  const summary = useQuery(summaryQuery);
  useSummaryOnFocus();
  const [connecting, setConnecting] = useState(false);

  if (summary.data === undefined) {
    if (summary.isError) {
      if (errorCode(summary.error) === 'cloud_mcp.unavailable') {
        return <Soon title={t('mcp.soon')} text={t('mcp.soon_text')} testId="mcp-unavailable" />;
      }
      return <Failed onRetry={() => void summary.refetch()} busy={summary.isFetching} testId="mcp-failed" />;
    }
    return <Placeholder />;
  }
  const data = summary.data;
  const locked = mcpLocked(data);
  return (
    <div className="mk-mcp" data-locked={locked}>
      {locked ? <McpPaywall /> : <ServerBlock summary={data} />}
      <Connections locked={locked} onConnect={() => setConnecting(true)} />
      {!locked && <ToolsBlock serverUrl={data.server_url} />}
      {connecting && <ConnectDialog serverUrl={data.server_url} onClose={() => setConnecting(false)} />}
    </div>
  );
}

function Placeholder() {
  return (
    <div className="mk-placeholder-rows mk-mcp-placeholder" aria-busy="true">
      <div className="mk-placeholder-row" />
      <div className="mk-placeholder-row" />
    </div>
  );
}

function Failed({ onRetry, busy, testId }: { onRetry: () => void; busy: boolean; testId: string }) {
  const { t } = useTranslation('integrations');
  return (
    <div className="mk-integrations-note" role="alert" data-testid={testId}>
      <p>{t('mcp.failed')}</p>
      <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={onRetry}>
        {t('mcp.retry')}
      </button>
    </div>
  );
}

/** The paywall of the feature "mcp", drawn in place: no workspace of the user has it. */
function McpPaywall() {
  const { t } = useTranslation('subscription');
  const { plans, plan } = useActiveGate();
  const custom = isCustomPlan(plan);
  const names = plansWithFeature(plans, 'mcp');
  return (
    <div className="mk-ai-gate mk-mcp-paywall" data-testid="mcp-paywall">
      <h3>{t('paywall.title')}</h3>
      <p className="mk-muted">{t('paywall.text_mcp')}</p>
      {custom ? (
        <p className="mk-muted">{t('paywall.custom_note', { email: SUPPORT_EMAIL })}</p>
      ) : (
        names !== '' && <p className="mk-gate-plans">{t('paywall.available_in', { plans: names })}</p>
      )}
      <button
        type="button"
        className="mk-button mk-button-primary"
        onClick={() => (custom ? openExternal(`mailto:${SUPPORT_EMAIL}`) : openBilling('subscription', null))}
      >
        {t('paywall.upgrade')}
      </button>
    </div>
  );
}

function ServerBlock({ summary }: { summary: McpSummary }) {
  const { t } = useTranslation('integrations');
  const docs = summary.docs_url;
  return (
    <section className="mk-mcp-block" data-testid="mcp-server">
      <h2 className="mk-mcp-heading">{t('server.title')}</h2>
      <p className="mk-muted">{t('server.text')}</p>
      <span className="mk-mcp-label">{t('server.address')}</span>
      <div className="mk-mcp-address">
        <code className="mk-mcp-url" data-testid="mcp-server-url">
          {summary.server_url}
        </code>
        <CopyButton text={summary.server_url} label={t('server.copy')} testId="mcp-copy-url" />
        {docs && (
          <button type="button" className="mk-link-button mk-mcp-docs" data-testid="mcp-docs" onClick={() => openExternal(docs)}>
            <BookOpen size={14} aria-hidden /> {t('server.docs')}
          </button>
        )}
      </div>
    </section>
  );
}

function formatDate(text: string | null | undefined, language: string): string {
  const ms = backendTimeMs(text);
  if (ms === null) return text ?? '';
  return new Intl.DateTimeFormat(language === 'en' ? 'en-GB' : 'ru-RU', { day: 'numeric', month: 'long', year: 'numeric' }).format(
    new Date(ms),
  );
}

function Connections({ locked, onConnect }: { locked: boolean; onConnect: () => void }) {
  const { t } = useTranslation('integrations');
  const connections = useQuery(connectionsQuery(true));
  const tokens = useQuery(tokensQuery(true));
  const [revoking, setRevoking] = useState<ConnectionRow | null>(null);
  const rows = connectionRows(connections.data, tokens.data);
  const failed = connections.isError || tokens.isError;
  const loading = connections.isPending || tokens.isPending;
  // Without MCP on any plan the list is only there to disconnect what is still connected.
  if (locked && rows.length === 0) return null;

  const retry = () => {
    if (connections.isError) void connections.refetch();
    if (tokens.isError) void tokens.refetch();
  };
  return (
    <section className="mk-mcp-block" data-testid="mcp-connections">
      <div className="mk-mcp-head">
        <h2 className="mk-mcp-heading">{t('connections.title')}</h2>
        {!locked && (
          <button type="button" className="mk-button mk-button-primary" data-testid="mcp-connect" onClick={onConnect}>
            <Plus size={16} aria-hidden />
            {t('connections.connect')}
          </button>
        )}
      </div>
      {rows.length > 0 && (
        <ul className="mk-mcp-connections">
          {rows.map((row) => (
            <Row key={`${row.kind}-${row.id}`} row={row} onRevoke={() => setRevoking(row)} />
          ))}
        </ul>
      )}
      {failed ? (
        <Failed onRetry={retry} busy={connections.isFetching || tokens.isFetching} testId="connections-failed" />
      ) : loading ? (
        <div className="mk-placeholder-row" aria-busy="true" />
      ) : (
        rows.length === 0 && (
          <p className="mk-muted" data-testid="connections-empty">
            {t('connections.empty')}
          </p>
        )
      )}
      {revoking && <RevokeDialog row={revoking} onClose={() => setRevoking(null)} />}
    </section>
  );
}

function Row({ row, onRevoke }: { row: ConnectionRow; onRevoke: () => void }) {
  const { t, i18n } = useTranslation('integrations');
  const used = lastUsed(row.lastUsedAt, nowMs());
  const usedText =
    used.unit === 'never'
      ? t('connections.never_used')
      : t('connections.last_used', {
          when: used.unit === 'now' ? t('connections.just_now') : t(`connections.${used.unit}`, { count: used.count }),
        });
  return (
    <li className="mk-mcp-connection" data-testid="connection-row" data-kind={row.kind} data-id={row.id}>
      <div className="mk-mcp-connection-main">
        <div className="mk-mcp-connection-title">
          <span className="mk-mcp-connection-name" data-testid="connection-name">
            {row.name ?? t('connections.unnamed')}
          </span>
          <span className="mk-mcp-badge">{row.kind === 'browser' ? t('connections.via_browser') : t('connections.via_token')}</span>
          {row.prefix !== null && <code className="mk-mcp-prefix">{row.prefix}…</code>}
        </div>
        <p className="mk-muted mk-mcp-connection-meta" data-testid="connection-meta">
          <span>{t('connections.connected', { date: formatDate(row.createdAt, i18n.language) })}</span>
          <span data-testid="connection-used">{usedText}</span>
          {row.expiresAt !== null && <span>{t('connections.expires', { date: formatDate(row.expiresAt, i18n.language) })}</span>}
        </p>
      </div>
      <button type="button" className="mk-button mk-button-secondary" data-testid="connection-revoke" onClick={onRevoke}>
        {t('connections.revoke')}
      </button>
    </li>
  );
}

function RevokeDialog({ row, onClose }: { row: ConnectionRow; onClose: () => void }) {
  const { t } = useTranslation('integrations');
  const queryClient = useQueryClient();
  const [busy, setBusy] = useState(false);
  const name = row.name ?? t('connections.unnamed');
  const token = row.kind === 'token';

  const revoke = async () => {
    setBusy(true);
    try {
      if (token) await command('cloud_mcp_token_revoke', { tokenId: row.id });
      else await command('cloud_mcp_connection_revoke', { grantId: row.id });
      track(token ? 'cloud_mcp_token_revoked' : 'cloud_mcp_connection_revoked');
      toast.success(t('connections.revoked'));
      void refreshCloudMcp(queryClient, token ? 'tokens' : 'connections');
      onClose();
    } catch (failure) {
      toast.error(errorText(failure));
      // Already gone on the server: the list catches up.
      if (errorCode(failure) === 'cloud_mcp.not_found') void refreshCloudMcp(queryClient, token ? 'tokens' : 'connections');
      setBusy(false);
    }
  };
  const leave = () => {
    if (!busy) onClose();
  };
  return (
    <Dialog.Root open onOpenChange={(open) => !open && leave()}>
      <Dialog.Portal>
        <Dialog.Overlay className="mk-dialog-overlay" />
        <Dialog.Content
          className="mk-dialog"
          data-testid="revoke-dialog"
          onEscapeKeyDown={(e) => busy && e.preventDefault()}
          onPointerDownOutside={(e) => busy && e.preventDefault()}
        >
          <Dialog.Title className="mk-dialog-title">
            {token ? t('connections.revoke_token_title') : t('connections.revoke_app_title')}
          </Dialog.Title>
          <Dialog.Description className="mk-dialog-text">
            {token ? t('connections.revoke_token_text', { name }) : t('connections.revoke_app_text', { name })}
          </Dialog.Description>
          <div className="mk-dialog-buttons">
            <button type="button" className="mk-button mk-button-secondary" disabled={busy} onClick={leave}>
              {t('connections.cancel')}
            </button>
            <button
              type="button"
              className="mk-button mk-button-danger"
              data-testid="revoke-confirm"
              disabled={busy}
              onClick={() => void revoke()}
            >
              {t('connections.revoke')}
            </button>
          </div>
        </Dialog.Content>
      </Dialog.Portal>
    </Dialog.Root>
  );
}
