// The reports tab of a recording.
import wizard from './reportsWizard';

export default {
  wizard,
  fields: {
    select: 'Select',
    unselect: 'Remove',
  },
  tab_title: 'Reports',
  gate: {
    terms_title: 'Feature unavailable',
    terms_text: 'To use the AI features (smart chat and reports), accept the terms of use and AI processing.',
    terms_link: 'AI terms of use',
    accept: 'Accept the terms',
    accepting: 'Accepting…',
    accept_failed: 'Could not accept the terms. Please try again.',
    plan_title: 'Not available on your plan',
    plan_text: 'Generate reports from the transcript with templates. Your plan does not include reports.',
    upgrade: 'Upgrade plan',
  },
  tabs: {
    label: 'Reports of the recording',
    more: 'More',
    generating: 'Generating',
    failed: 'Failed',
    test: 'Test',
  },
  list: {
    loading: 'Loading reports…',
    load_failed: 'Could not load the reports',
    retry: 'Retry',
    empty: 'This recording has no reports yet',
  },
  generating: {
    title: 'generating · usually under a minute',
    text: 'You can leave this screen — the report will appear here when it is ready',
  },
  failed: {
    title: 'Could not create the report',
    text: 'The service could not process the recording. Create the report again or delete it to free the slot.',
  },
  report: {
    open_failed: 'Could not open the report',
    retry: 'Retry',
    empty_title: 'The report is empty',
    empty_text: 'The service returned a report without text.',
    my_template: 'My template',
    test: 'Test report',
    toc: 'Contents',
    copy: 'Copy',
    copied: 'Report copied',
    telegram: 'For Telegram',
    telegram_copied: 'Copied for Telegram — paste it into a chat, the formatting appears once it is sent',
    copy_failed: 'Could not copy',
    export: 'DOCX · PDF',
    export_pdf: 'PDF',
    export_docx: 'DOCX',
    exported: 'Report exported as {{format}}',
    export_failed: 'Could not export the report',
    filter_pdf: 'PDF document',
    filter_docx: 'Word document',
  },
};
