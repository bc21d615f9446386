// The members list of the workspace view: search, rows of members, invitations and free seats,
// and each row's actions. One action runs at a time; the others wait disabled.
import * as Dialog from '@radix-ui/react-dialog';
import { Search } from 'lucide-react';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { errorText } from '../../shared/i18n';
import { workspaceInitial } from '../app/workspaces';
import { assignSeat, releaseSeat, removeMember, resendInvitation, revokeInvitation } from './data';
import {
  type FreeSeatRow,
  type Member,
  type PersonRow,
  type Row,
  type Seat,
  type Viewer,
  formatDate,
  formatNumber,
  mayRemove,
  memberName,
  seatQuota,
} from './rules';

export interface MembersProps {
  orgGuid: string;
  rows: readonly Row[];
  /** The members read: its state and, on failure, the error and a retry. */
  status: 'pending' | 'error' | 'success';
  error: unknown;
  onRetry: () => void;
  query: string;
  onQuery: (query: string) => void;
  hint: string | null;
  viewer: Viewer;
  /** The seat list (with a subscription); null leaves the seat columns and actions out. */
  seats: readonly Seat[] | null;
  /** The seat quota in minutes; null is unlimited. */
  quota: number | null;
}

function Placeholder() {
  return (
    <div className="mk-placeholder-rows" aria-busy data-testid="members-loading">
      {[0, 1, 2, 3].map((i) => (
        <div key={i} className="mk-placeholder-row" />
      ))}
    </div>
  );
}

function QuotaCell({ seat, quota }: { seat: Pick<Seat, 'used_minutes'>; quota: number | null }) {
  const { t, i18n: tr } = useTranslation('workspaces');
  const left = seatQuota(seat, quota);
  if (left.kind === 'unlimited') return <span>{t('admin.row.quota_unlimited')}</span>;
  return (
    <span className="mk-admin-quota" data-low={left.low}>
      <span>{t('admin.row.quota_left', { left: formatNumber(left.left, tr.language), limit: formatNumber(left.limit, tr.language) })}</span>
      <span className="mk-admin-bar" aria-hidden>
        <span style={{ width: `${Math.round(left.share * 100)}%` }} />
      </span>
    </span>
  );
}

export function Members(props: MembersProps) {
  const { t, i18n: tr } = useTranslation('workspaces');
  const { orgGuid, rows, seats, quota, viewer } = props;
  const [running, setRunning] = useState(false);
  const [removing, setRemoving] = useState<Member | null>(null);
  const withSeats = seats !== null;
  const freeSeats = seats?.filter((s) => s.user_id == null).length ?? 0;

  const run = async (work: () => Promise<unknown>) => {
    if (running) return;
    setRunning(true);
    try {
      await work();
    } finally {
      setRunning(false);
    }
  };

  const roleText = (row: PersonRow) => {
    if (row.owner) return t('admin.roles.owner');
    const role = row.member.role ?? '';
    return role === 'admin' || role === 'editor' || role === 'owner' ? t(`admin.roles.${role}`) : role;
  };

  const person = (row: PersonRow) => {
    const m = row.member;
    const invited = row.status === 'invited';
    const name = memberName(m);
    const hasFullName = (m.full_name ?? '').trim() !== '';
    const sentAt = row.invitation?.created_at ?? m.created_at;
    const sent = sentAt ? formatDate(sentAt, tr.language, 'short') : '';
    const below = invited ? (sent ? t('admin.row.invited_at', { date: sent }) : t('admin.row.invited')) : hasFullName ? m.email : null;
    return (
      <li key={row.key} className="mk-admin-row" data-testid="member-row" data-key={row.key} data-status={row.status}>
        <span className="mk-admin-who">
          <span className="mk-admin-avatar" aria-hidden data-invited={invited}>
            {invited ? '?' : workspaceInitial(name)}
          </span>
          <span className="mk-admin-names">
            <span className="mk-admin-name">{name}</span>
            {below && <span className="mk-admin-below">{below}</span>}
          </span>
        </span>
        <span className="mk-admin-role" data-role={row.owner ? 'owner' : (m.role ?? '')}>
          {roleText(row)}
        </span>
        {withSeats && (
          <span className="mk-admin-seat" data-seat={invited ? 'invited' : row.seat ? 'yes' : 'no'}>
            {invited ? (
              t('admin.row.seat_invited')
            ) : row.seat ? (
              t('admin.row.seat_yes')
            ) : (
              <span title={t('admin.row.seat_no_tip')}>{t('admin.row.seat_no')}</span>
            )}
          </span>
        )}
        {withSeats && (
          <span className="mk-admin-quota-cell">
            {invited ? t('admin.row.quota_after') : row.seat ? <QuotaCell seat={row.seat} quota={quota} /> : t('admin.row.quota_none')}
          </span>
        )}
        <span className="mk-admin-actions">
          {invited ? (
            <>
              <button
                type="button"
                className="mk-link-button"
                data-testid="invite-resend"
                disabled={running}
                onClick={() => void run(() => resendInvitation(orgGuid, m.email ?? ''))}
              >
                {t('admin.actions.resend')}
              </button>
              <button
                type="button"
                className="mk-link-button mk-admin-danger"
                data-testid="invite-revoke"
                disabled={running}
                onClick={() => void run(() => revokeInvitation(orgGuid, m.email ?? ''))}
              >
                {t('admin.actions.revoke')}
              </button>
            </>
          ) : (
            <>
              {withSeats && row.seat && !row.owner && (
                <button
                  type="button"
                  className="mk-link-button"
                  data-testid="seat-release"
                  disabled={running}
                  onClick={() => void run(() => releaseSeat(orgGuid, m.user_id, name))}
                >
                  {t('admin.actions.release')}
                </button>
              )}
              {withSeats && !row.seat && (
                <button
                  type="button"
                  className="mk-link-button"
                  data-testid="seat-assign"
                  disabled={running || freeSeats === 0}
                  title={freeSeats === 0 ? t('admin.actions.no_free_seats') : undefined}
                  onClick={() => void run(() => assignSeat(orgGuid, m.user_id, name))}
                >
                  {t('admin.actions.assign')}
                </button>
              )}
              {mayRemove(viewer, row) && (
                <button
                  type="button"
                  className="mk-link-button mk-admin-danger"
                  data-testid="member-remove"
                  disabled={running}
                  onClick={() => setRemoving(m)}
                >
                  {t('admin.actions.remove')}
                </button>
              )}
            </>
          )}
        </span>
      </li>
    );
  };

  const freeSeat = (row: FreeSeatRow) => (
    <li key={row.key} className="mk-admin-row mk-admin-free" data-testid="free-seat" data-key={row.key}>
      <span className="mk-admin-who">
        <span className="mk-admin-avatar" aria-hidden data-invited>
          +
        </span>
        <span className="mk-admin-names">
          <span className="mk-admin-name">{t('admin.row.free_seat')}</span>
          <span className="mk-admin-below">{t('admin.row.free_seat_next')}</span>
        </span>
      </span>
      <span className="mk-admin-role" />
      <span className="mk-admin-seat" data-seat="free">
        {t('admin.row.seat_free')}
      </span>
      <span className="mk-admin-quota-cell">
        <QuotaCell seat={row.seat} quota={quota} />
      </span>
      <span className="mk-admin-actions" />
    </li>
  );

  const removingName = removing ? memberName(removing) : '';
  return (
    <section className="mk-admin-members" data-testid="members">
      <div className="mk-admin-members-head">
        <div>
          <h2 className="mk-admin-heading">{t('admin.members.title')}</h2>
          {props.hint && (
            <p className="mk-muted mk-admin-hint" data-testid="members-hint">
              {props.hint}
            </p>
          )}
        </div>
        <span className="mk-admin-search">
          <Search size={16} aria-hidden />
          <input
            data-testid="members-search"
            placeholder={t('admin.members.search')}
            aria-label={t('admin.members.search')}
            value={props.query}
            onChange={(e) => props.onQuery(e.target.value)}
          />
        </span>
      </div>
      {props.status === 'pending' ? (
        <Placeholder />
      ) : props.status === 'error' ? (
        <div className="mk-list-state" data-testid="members-failed">
          <p>
            <strong>{t('admin.members.failed')}</strong>
          </p>
          <p className="mk-muted">{errorText(props.error)}</p>
          <button type="button" className="mk-button mk-button-secondary" onClick={props.onRetry}>
            {t('admin.members.retry')}
          </button>
        </div>
      ) : rows.length === 0 ? (
        <p className="mk-muted mk-list-state" data-testid="members-empty">
          {props.query.trim() !== '' ? t('admin.members.nobody_found') : t('admin.members.only_you')}
        </p>
      ) : (
        <ul className="mk-admin-table" data-seats={withSeats}>
          <li className="mk-admin-row mk-admin-columns" aria-hidden>
            <span>{t('admin.columns.member')}</span>
            <span>{t('admin.columns.role')}</span>
            {withSeats && <span>{t('admin.columns.seat')}</span>}
            {withSeats && <span>{t('admin.columns.quota')}</span>}
            <span />
          </li>
          {rows.map((row) => (row.kind === 'person' ? person(row) : freeSeat(row)))}
        </ul>
      )}
      <Dialog.Root open={removing !== null} onOpenChange={(o) => !o && setRemoving(null)}>
        <Dialog.Portal>
          <Dialog.Overlay className="mk-dialog-overlay" />
          <Dialog.Content className="mk-dialog" data-testid="member-remove-dialog">
            <Dialog.Title className="mk-dialog-title">{t('admin.actions.remove_title', { name: removingName })}</Dialog.Title>
            <Dialog.Description className="mk-dialog-text">{t('admin.actions.remove_text')}</Dialog.Description>
            <div className="mk-dialog-buttons">
              <Dialog.Close asChild>
                <button type="button" className="mk-button mk-button-secondary">
                  {t('admin.actions.cancel')}
                </button>
              </Dialog.Close>
              <button
                type="button"
                className="mk-button mk-button-danger"
                data-testid="member-remove-confirm"
                disabled={running}
                onClick={() => {
                  const member = removing;
                  setRemoving(null);
                  if (member) void run(() => removeMember(orgGuid, member.user_id, memberName(member)));
                }}
              >
                {t('admin.actions.remove')}
              </button>
            </div>
          </Dialog.Content>
        </Dialog.Portal>
      </Dialog.Root>
    </section>
  );
}
