// Creating a report from a template, and deleting one: the commands, the list read again, the
// toasts, and the reports paywall when the plan lacks the feature.
import type { TFunction } from 'i18next';
import { toast } from 'sonner';
import { command, normalizeError } from '../../../shared/command';
import { track } from '../../app/analytics';
import { withBusy } from '../../app/busy';
import { queryClient } from '../../app/queryClient';
import { useBillingGate } from '../../stores/billingGate';
import type { ReportsReply } from '../rules';
import type { RunReply } from '../templateData';
import { generateFailure } from './rules';

export const reportsListKey = (confId: string) => ['reports', confId] as const;

function dropFromList(confId: string, reportGuid: string): void {
  queryClient.setQueryData<ReportsReply>(reportsListKey(confId), (old) =>
    old && Array.isArray(old.reports) ? { ...old, reports: old.reports.filter((r) => r.guid !== reportGuid) } : old,
  );
}

/** Deletes a report; true when the backend did. */
export async function deleteReport(confId: string, reportGuid: string): Promise<boolean> {
  try {
    await command('report_delete', { confId, reportGuid });
  } catch (failure) {
    console.warn('[reports] report_delete failed:', normalizeError(failure).code);
    return false;
  }
  dropFromList(confId, reportGuid);
  void queryClient.invalidateQueries({ queryKey: reportsListKey(confId) });
  return true;
}

export type CreateOutcome = { kind: 'created'; reportGuid: string } | { kind: 'paywall' } | { kind: 'failed' };

/**
 * Asks the backend for a report of `templateGuid` inside a busy entry "llm_stream"; on success
 * the list is read again. Failures are told through a toast or the reports paywall.
 */
export async function generateReport(
  t: TFunction,
  confId: string,
  templateGuid: string,
  inputValues: Record<string, unknown>,
): Promise<CreateOutcome> {
  let reply: RunReply;
  try {
    reply = await withBusy('llm_stream', () => command('report_generate', { confId, templateGuid, inputValues }));
  } catch (failure) {
    const error = normalizeError(failure);
    const meaning = generateFailure(error);
    console.warn(`[reports] report_generate failed: ${error.kind} ${error.code}`);
    if (meaning === 'paywall') {
      useBillingGate.getState().patch({ paywallFeature: 'reports' });
      return { kind: 'paywall' };
    }
    toast.error(t(`catalog.errors.${meaning}`));
    return { kind: 'failed' };
  }
  const reportGuid = typeof reply?.report_guid === 'string' ? reply.report_guid : '';
  track('transcript_report_generated', { conference_id: confId, report_id: reportGuid });
  void queryClient.invalidateQueries({ queryKey: reportsListKey(confId) });
  toast.success(t('catalog.started'));
  return { kind: 'created', reportGuid };
}
