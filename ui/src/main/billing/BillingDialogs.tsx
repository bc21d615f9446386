// The dialogs over every view: the paywall of a feature, the access dialog of a closed
// recording and the recording cooldown; with them the gate's warning and the closed-access toast.
import { useEffect } from 'react';
import { toast } from 'sonner';
import type { CommandError } from '../../shared/command';
import { i18n } from '../../shared/i18n';
import { queryClient } from '../app/queryClient';
import { ACCESS_EXPIRED } from '../conference/rules';
import { useSession } from '../stores/session';
import { useView } from '../stores/view';
import { AccessDialog } from './gate/AccessDialog';
import { CooldownDialog } from './gate/CooldownDialog';
import { PaywallDialog } from './gate/PaywallDialog';
import { useGateWarning } from './GateBanner';

/** A recording found closed: the lists are read again, and the toast comes once per recording
 *  unless it is the open one (its view says so itself). */
function useAccessExpiredToast(): void {
  const userId = useSession((s) => (s.user ? String(s.user.id) : null));
  useEffect(() => {
    const told = new Set<string>();
    return queryClient.getQueryCache().subscribe((event) => {
      if (event.type !== 'updated' || event.action.type !== 'error') return;
      const [kind, id] = event.query.queryKey as unknown[];
      if (kind !== 'conference' || typeof id !== 'string') return;
      if ((event.action.error as CommandError | null)?.code !== ACCESS_EXPIRED) return;
      void queryClient.invalidateQueries({ queryKey: ['conferences'] });
      if (told.has(id) || useView.getState().selectedConferenceId === id) return;
      told.add(id);
      toast.warning(i18n.t('conferences.access_expired', { ns: 'errors' }));
    });
  }, [userId]);
}

export function BillingDialogs() {
  useGateWarning();
  useAccessExpiredToast();
  return (
    <>
      <PaywallDialog />
      <AccessDialog />
      <CooldownDialog />
    </>
  );
}
