// The banner of a workspace where the user cannot record or upload: no subscription, or no seat.
import { AlertTriangle } from 'lucide-react';
import { useEffect } from 'react';
import { useTranslation } from 'react-i18next';
import { toast } from 'sonner';
import { i18n } from '../../shared/i18n';
import { openBilling } from '../app/billing';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { useActiveGate } from './gate/useActiveGate';
import './gate/gate.css';

export function GateBanner() {
  const { t } = useTranslation('subscription');
  const { reason, orgName, canManage } = useActiveGate();
  if (!reason) return null;
  return (
    <div className="mk-gate-banner" role="status" data-testid="gate-banner" data-reason={reason}>
      <AlertTriangle size={18} aria-hidden className="mk-gate-banner-icon" />
      <div className="mk-gate-banner-text">
        <p>{t(`gate.banner_${reason}`, { org: orgName })}</p>
        {!canManage && <p className="mk-muted">{t(`gate.hint_${reason}`)}</p>}
      </div>
      {canManage && (
        <button
          type="button"
          className="mk-button mk-button-primary"
          onClick={() => (reason === 'no_subscription' ? openBilling('subscription', null) : useView.getState().setView('workspace'))}
        >
          {reason === 'no_subscription' ? t('gate.subscribe') : t('gate.manage_seats')}
        </button>
      )}
    </div>
  );
}

// Workspaces already warned about for the signed-in user; a new user starts afresh.
let warned: { user: string | null; orgs: Set<string> } = { user: null, orgs: new Set() };

/** The warning toast, once per workspace, when recording into the active workspace is closed. */
export function useGateWarning(): void {
  const userId = useSession((s) => (s.user ? String(s.user.id) : null));
  const { reason, orgGuid, orgName } = useActiveGate();
  useEffect(() => {
    if (warned.user !== userId) warned = { user: userId, orgs: new Set() };
    if (!reason || !orgGuid || warned.orgs.has(orgGuid)) return;
    warned.orgs.add(orgGuid);
    toast.warning(i18n.t(`gate.banner_${reason}`, { ns: 'subscription', org: orgName }));
  }, [reason, orgGuid, orgName, userId]);
}
