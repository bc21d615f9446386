// The view "workspace": the active workspace for the people who manage it — its name and guid,
// its plan, seat and usage figures, and its members with their roles and seats. Other members see
// only its name and who may change it.
import { useQuery } from '@tanstack/react-query';
import { ArrowLeft, Copy, Pencil, UserPlus } from 'lucide-react';
import { useMemo, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { errorText } from '../../shared/i18n';
import { openBilling } from '../app/billing';
import { organizationsQuery } from '../app/recordings';
import { workspaceDisplayName } from '../app/workspaces';
import { useBillingGate } from '../stores/billingGate';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { type Organization, useWorkspace } from '../stores/workspace';
import './admin.css';
import { InviteDialog } from './InviteDialog';
import { Members } from './Members';
import { plansQuery, subscriptionQuery } from '../billing/data';
import { membersQuery, outgoingQuery, renameWorkspace, seatsQuery, usageQuery } from './data';
import {
  NAME_MAX,
  type PlanLine,
  type SubscriptionStateLike,
  buildRows,
  formatDate,
  formatNumber,
  inviteHint,
  isContract,
  mayManage,
  planLine,
  planQuota,
  seatFigures,
  usageParts,
  viewerOf,
} from './rules';

type Translate = (key: string, options?: Record<string, unknown>) => string;

const KNOWN_TYPES = new Set(['personal', 'team', 'business', 'enterprise']);

function planText(line: PlanLine, t: Translate, language: string): string {
  switch (line.kind) {
    case 'none':
      return t('admin.plan.none');
    case 'contract':
      return t('admin.plan.contract', { plan: line.plan, count: line.seats, date: formatDate(line.until, language, 'full') });
    case 'paid':
      return t('admin.plan.paid', {
        plan: line.plan,
        seats: t('admin.plan.seats', { count: line.seats, price: formatNumber(line.price, language) }),
        date: formatDate(line.renews, language, 'short'),
      });
    case 'free':
      return t('admin.plan.free', { plan: line.plan, date: formatDate(line.renews, language, 'short') });
  }
}

function usageText(seconds: number | null | undefined, t: Translate): string {
  const { hours, minutes } = usageParts(seconds);
  if (hours === 0) return t('admin.summary.minutes', { value: minutes });
  const h = t('admin.summary.hours', { value: hours });
  return minutes === 0 ? h : `${h} ${t('admin.summary.minutes', { value: minutes })}`;
}

function Header({ org, name, manager }: { org: Organization; name: string; manager: boolean }) {
  const { t } = useTranslation('workspaces');
  const back = useView((s) => s.back);
  const [editing, setEditing] = useState(false);
  const settled = useRef(false);
  const type = typeof org.type === 'string' ? org.type : '';
  const typeName = KNOWN_TYPES.has(type) ? t(`admin.types.${type}`) : type;

  const copy = () => {
    const done = () => toast.success(t('admin.guid_copied'));
    const failed = () => toast.error(t('admin.guid_copy_failed'));
    try {
      navigator.clipboard.writeText(org.guid).then(done, failed);
    } catch {
      failed();
    }
  };
  const finish = (text: string | null) => {
    if (settled.current) return;
    settled.current = true;
    setEditing(false);
    if (text !== null) void renameWorkspace(org.guid, org.name, text);
  };

  return (
    <header className="mk-admin-head">
      <button type="button" className="mk-link-button mk-admin-back" onClick={back}>
        <ArrowLeft size={16} aria-hidden /> {t('admin.back')}
      </button>
      <p className="mk-muted mk-admin-type" data-testid="workspace-type">
        <span>{t('admin.type_line', { type: typeName })}</span>
        <span> · </span>
        <span className="mk-admin-guid" data-testid="workspace-guid">
          {org.guid}
        </span>
        <button type="button" className="mk-icon-button" title={t('admin.copy_guid')} aria-label={t('admin.copy_guid')} onClick={copy}>
          <Copy size={14} aria-hidden />
        </button>
      </p>
      <div className="mk-admin-title-line">
        {editing ? (
          <input
            className="mk-admin-name-field"
            data-testid="workspace-name-field"
            aria-label={t('admin.name_field')}
            defaultValue={org.name}
            maxLength={NAME_MAX}
            autoFocus
            onFocus={(e) => e.currentTarget.select()}
            onKeyDown={(e) => {
              if (e.key === 'Enter') finish(e.currentTarget.value);
              else if (e.key === 'Escape') finish(null);
            }}
            onBlur={(e) => finish(e.currentTarget.value)}
          />
        ) : (
          <h1 className="mk-view-title" data-testid="workspace-name">
            {name}
          </h1>
        )}
        {manager && !editing && (
          <button
            type="button"
            className="mk-icon-button"
            data-testid="workspace-rename"
            title={t('admin.rename')}
            aria-label={t('admin.rename')}
            onClick={() => {
              settled.current = false;
              setEditing(true);
            }}
          >
            <Pencil size={16} aria-hidden />
          </button>
        )}
      </div>
    </header>
  );
}

function Gone() {
  const { t } = useTranslation('workspaces');
  return (
    <section className="mk-view mk-admin" data-view="workspace" data-state="gone">
      <h1 className="mk-view-title">{t('admin.gone_title')}</h1>
      <p className="mk-muted">{t('admin.gone_text')}</p>
    </section>
  );
}

export function WorkspaceView() {
  const { t, i18n: tr } = useTranslation('workspaces');
  const user = useSession((s) => s.user);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const system = useBillingGate((s) => s.system);
  const organizations = useQuery({ ...organizationsQuery, enabled: !!user });
  const org = organizations.data?.find((o) => o.guid === orgGuid) ?? null;
  const userId = user?.id ?? null;
  const manager = !!org && mayManage(org, userId);
  const subscriptionsOn = system !== 'off';

  const members = useQuery(membersQuery(org ? org.guid : null));
  const outgoing = useQuery(outgoingQuery(orgGuid, manager));
  const usage = useQuery(usageQuery(orgGuid, manager));
  const subscription = useQuery(subscriptionQuery(orgGuid, manager && subscriptionsOn && !!orgGuid));
  const plans = useQuery(plansQuery(manager && subscriptionsOn));
  const state: SubscriptionStateLike | null = subscription.isError ? null : (subscription.data ?? null);
  const subKnown = subscription.isError || subscription.isSuccess;
  const sub = state?.subscription ?? null;
  const seats = useQuery(seatsQuery(orgGuid, manager && !!sub));
  const seatList = sub && Array.isArray(seats.data) ? seats.data : null;
  const planList = Array.isArray(plans.data) ? plans.data : null;
  // The plan line and the hints wait for the reads they depend on, so they do not change under
  // the reader's eyes; a failed read counts as settled.
  const settled = (q: { isSuccess: boolean; isError: boolean }) => q.isSuccess || q.isError;
  const planKnown = subKnown && (!sub || settled(plans));
  const seatsKnown = planKnown && (!sub || settled(seats));

  const [query, setQuery] = useState('');
  const [inviting, setInviting] = useState(false);

  const rows = useMemo(
    () =>
      buildRows({
        members: Array.isArray(members.data) ? members.data : [],
        invitations: Array.isArray(outgoing.data) ? outgoing.data : null,
        seats: seatList,
        ownerId: org?.owner?.id,
        query,
      }),
    [members.data, outgoing.data, seatList, org?.owner?.id, query],
  );

  if (!organizations.data) {
    return (
      <section className="mk-view mk-admin" data-view="workspace" data-state="loading">
        {organizations.isError ? (
          <div className="mk-list-state">
            <p className="mk-muted">{errorText(organizations.error)}</p>
            <button type="button" className="mk-button mk-button-secondary" onClick={() => void organizations.refetch()}>
              {t('admin.members.retry')}
            </button>
          </div>
        ) : (
          <div className="mk-placeholder-rows" aria-busy>
            <div className="mk-placeholder-row" />
          </div>
        )}
      </section>
    );
  }
  if (!org) return <Gone />;

  const name = workspaceDisplayName(org, userId, t('admin.personal'));
  if (!manager) {
    return (
      <section className="mk-view mk-admin" data-view="workspace" data-state="member">
        <Header org={org} name={name} manager={false} />
        <div className="mk-card mk-admin-note" data-testid="workspace-member-note">
          <p className="mk-card-title">{t('admin.member_title')}</p>
          <p className="mk-card-text">{t('admin.member_text')}</p>
        </div>
      </section>
    );
  }

  const line = subscriptionsOn && planKnown ? planLine(state, planList) : null;
  const contract = sub ? isContract(sub, planList) : false;
  const figures = seatList ? seatFigures(seatList, Array.isArray(members.data) ? members.data : []) : null;
  const quota = sub ? planQuota(sub, planList) : null;
  const hint = !subscriptionsOn || !seatsKnown
    ? null
    : sub && seatList
      ? quota === null
        ? t('admin.members.hint_unlimited')
        : t('admin.members.hint_quota', { quota: formatNumber(quota, tr.language) })
      : t('admin.members.hint_none');
  const invite = subscriptionsOn && seatsKnown ? inviteHint(!!sub, seatList) : null;
  const billing = () => openBilling('subscription', null);

  return (
    <section className="mk-view mk-admin" data-view="workspace" data-state="manager">
      <Header org={org} name={name} manager />
      <div className="mk-admin-plan">
        {line && (
          <p className="mk-admin-plan-line" data-testid="workspace-plan">
            {planText(line, t, tr.language)}
          </p>
        )}
        <span className="mk-admin-plan-buttons">
          {subscriptionsOn && (
            <button type="button" className="mk-button mk-button-secondary" data-testid="workspace-billing" onClick={billing}>
              {t('admin.billing')}
            </button>
          )}
          <button type="button" className="mk-button mk-button-primary" data-testid="workspace-invite" onClick={() => setInviting(true)}>
            <UserPlus size={16} aria-hidden /> {t('admin.invite')}
          </button>
        </span>
      </div>
      <div className="mk-admin-strip" data-testid="workspace-summary">
        {subscriptionsOn && subKnown && !sub && (
          <div className="mk-admin-figure mk-admin-nosub" data-testid="summary-no-subscription">
            <span>{t('admin.summary.none')}</span>
            <button type="button" className="mk-link-button" onClick={billing}>
              {t('admin.summary.subscribe')}
            </button>
          </div>
        )}
        {sub && figures && (
          <div className="mk-admin-figure" data-testid="summary-taken">
            <span className="mk-admin-figure-label">{t('admin.summary.taken')}</span>
            <span className="mk-admin-figure-value">{t('admin.summary.taken_value', { taken: figures.taken, total: figures.total })}</span>
          </div>
        )}
        {sub && figures && Array.isArray(members.data) && (
          <div className="mk-admin-figure" data-testid="summary-without-seat">
            <span className="mk-admin-figure-label">{t('admin.summary.without_seat')}</span>
            <span className="mk-admin-figure-value">{figures.withoutSeat}</span>
          </div>
        )}
        {usage.data && (
          <div className="mk-admin-figure" data-testid="summary-usage">
            <span className="mk-admin-figure-label">{t('admin.summary.month')}</span>
            <span className="mk-admin-figure-value">
              {usageText(usage.data.seconds, t)}{' '}
              <span className="mk-muted">{t('admin.summary.files', { count: usage.data.files_count ?? 0 })}</span>
            </span>
          </div>
        )}
        {sub && !contract && (
          <button type="button" className="mk-button mk-button-secondary mk-admin-buy" data-testid="summary-buy-seats" onClick={billing}>
            {t('admin.summary.buy_seats')}
          </button>
        )}
      </div>
      <Members
        orgGuid={org.guid}
        rows={rows}
        status={Array.isArray(members.data) ? 'success' : members.isError && !members.isFetching ? 'error' : 'pending'}
        error={members.error}
        onRetry={() => void members.refetch()}
        query={query}
        onQuery={setQuery}
        hint={hint}
        viewer={viewerOf(org, members.data, userId)}
        seats={seatList}
        quota={quota}
      />
      <InviteDialog open={inviting} orgGuid={org.guid} workspaceName={name} hint={invite} onClose={() => setInviting(false)} />
    </section>
  );
}
