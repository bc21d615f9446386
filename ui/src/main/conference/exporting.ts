// Exports of the recording view: the transcript as DOCX, XLSX or SRT and a report as PDF or DOCX,
// each to a path the user picked in the save dialog, after the pending transcript changes.
import type { TFunction } from 'i18next';
import { toast } from 'sonner';
import { command } from '../../shared/command';
import { errorTextOr } from '../../shared/i18n';
import { saveDialog } from '../../shared/plugins';
import { track } from '../app/analytics';
import { waitForEdits } from './data';
import { exportFileName } from './rules';

export type TranscriptFormat = 'docx' | 'xlsx' | 'srt';
export type ReportFormat = 'pdf' | 'docx';

/** Asks where, waits for pending edits, exports. `t` is the "conferences" table. */
export async function exportTranscript(id: string, title: string, format: TranscriptFormat, t: TFunction): Promise<void> {
  const path = await saveDialog({
    defaultPath: exportFileName(title, format),
    filters: [{ name: t(`view.export.${format}_filter`), extensions: [format] }],
  });
  if (!path) return;
  await waitForEdits();
  try {
    await command(`conference_export_${format}`, { id, savePath: path });
  } catch (failure) {
    toast.error(errorTextOr(failure, t(`view.export.${format}_failed`)));
    return;
  }
  toast.success(t(`view.export.${format}_done`));
  track('transcript_exported', { conference_id: id, format });
}

export async function exportReport(
  id: string,
  report: { guid: string; report_template_name: string },
  format: ReportFormat,
  t: TFunction,
): Promise<void> {
  const path = await saveDialog({
    defaultPath: exportFileName(report.report_template_name, format, 'report'),
    filters: [{ name: format.toUpperCase(), extensions: [format] }],
  });
  if (!path) return;
  try {
    await command('report_export', { confId: id, reportId: report.guid, format, savePath: path });
  } catch (failure) {
    console.warn('[conference] report export failed:', failure);
    toast.error(t('view.export.report_failed'));
    return;
  }
  toast.success(t('view.export.report_done', { format: format.toUpperCase() }));
  track('transcript_exported', { conference_id: id, format: `report_${format}` });
}
