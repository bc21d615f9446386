// The tab "Отчёты" of the recording view: the recording's AI reports.
export interface ReportsTabProps {
  /** The recording's guid (what the report commands call `confId`). */
  confId: string;
  /** The recording's title, for file names and texts. */
  title: string;
}

export function ReportsTab({ confId }: ReportsTabProps) {
  return <div data-tab="reports" data-conf={confId} />;
}
