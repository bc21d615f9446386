// What both AI tabs need before they work: the AI terms accepted and the feature on the plan.
import { useQuery } from '@tanstack/react-query';
import { useState } from 'react';
import { useTranslation } from 'react-i18next';
import { command } from '../../shared/command';
import { DOCUMENTS, openExternal } from '../../shared/links';
import { openBilling } from '../app/billing';
import { mayManage } from '../admin/rules';
import { organizationsQuery } from '../app/recordings';
import { plansQuery, subscriptionQuery } from '../billing/data';
import { useBillingGate } from '../stores/billingGate';
import { type UserProfile, useSession } from '../stores/session';
import { useWorkspace } from '../stores/workspace';
import { type AiFeature, featureAvailable } from './rules';

export type { AiFeature } from './rules';

/** The facts of the active workspace that the gates and the chat's blocks use. */
export function useAiGate(feature: AiFeature) {
  const termsAccepted = useSession((s) => s.user?.did_accept_terms_of_use === true);
  const userId = useSession((s) => s.user?.id ?? null);
  const system = useBillingGate((s) => s.system);
  const orgGuid = useWorkspace((s) => s.activeOrgGuid);
  const orgName = useWorkspace((s) => s.activeOrgName);
  const on = system === 'on' && orgGuid !== null;
  const subscription = useQuery(subscriptionQuery(orgGuid, on));
  const plans = useQuery(plansQuery(on));
  const organizations = useQuery({ ...organizationsQuery, enabled: userId !== null });
  const org = organizations.data?.find((o) => o.guid === orgGuid);
  const canManage = !!org && mayManage(org, userId);
  const sub = subscription.data?.subscription;
  const plan = sub?.plan ?? plans.data?.find((p) => p.code === sub?.plan_code);
  return {
    termsAccepted,
    available: featureAvailable(system, subscription.data, plans.data, feature),
    customPlan: plan?.is_public === false,
    orgName: org?.name ?? orgName ?? '',
    canManage,
  };
}

/** "Функция недоступна" with the link to the AI terms and the button that accepts them. */
export function TermsGate() {
  const { t } = useTranslation('reports');
  const [sending, setSending] = useState(false);
  const [failed, setFailed] = useState(false);
  const accept = async () => {
    setSending(true);
    setFailed(false);
    try {
      const updated = await (command('auth_accept_terms_of_use') as Promise<UserProfile>);
      useSession.getState().setUser(updated);
    } catch {
      setFailed(true);
    } finally {
      setSending(false);
    }
  };
  return (
    <div className="mk-ai-gate" data-testid="ai-terms-gate">
      <h3>{t('gate.terms_title')}</h3>
      <p className="mk-muted">{t('gate.terms_text')}</p>
      <a
        className="mk-link"
        href={DOCUMENTS.aiTerms}
        onClick={(e) => {
          e.preventDefault();
          openExternal(DOCUMENTS.aiTerms);
        }}
      >
        {t('gate.terms_link')}
      </a>
      {failed && (
        <p className="mk-form-message" role="alert">
          {t('gate.accept_failed')}
        </p>
      )}
      <button type="button" className="mk-button mk-button-primary" disabled={sending} onClick={() => void accept()}>
        {sending ? t('gate.accepting') : t('gate.accept')}
      </button>
    </div>
  );
}

/** The note shown instead of a feature that the plan lacks. */
export function PlanNote({ feature }: { feature: AiFeature }) {
  const { t } = useTranslation(feature);
  return (
    <div className="mk-ai-gate" data-testid="ai-plan-gate">
      <h3>{t('gate.plan_title')}</h3>
      <p className="mk-muted">{t('gate.plan_text')}</p>
      <button type="button" className="mk-button mk-button-primary" onClick={() => openBilling('subscription', null)}>
        {t('gate.upgrade')}
      </button>
    </div>
  );
}
