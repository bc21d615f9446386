// The workspaces: the drafts kept on this computer (the scope "local").
import folders from './workspacesFolders';
import admin from './workspacesAdmin';

export default {
  ...folders,
  ...admin,
  local: {
    eyebrow: 'This device',
    title: 'Local',
    intro: 'Everything this recorder has recorded. The files are on disk and belong to no workspace — you choose one when you send.',
    record: 'Record',
    upload: 'Upload a file',
    filter: {
      all: 'All',
      recorded: 'Not sent',
      uploading: 'Uploading',
      failed: 'Errors',
    },
    disk: 'Used on disk: {{size}}',
    clear_sent: 'Clear sent',
    clear_title: 'Delete the sent files?',
    clear_text:
      'The local files of {{count}} sent recordings will be deleted from disk — {{size}} will be freed. The recordings stay on the server.',
    cancel: 'Cancel',
    delete: 'Delete',
    deleting: 'Deleting...',
    file_deleted: 'file deleted',
    empty: 'No recordings on this device yet',
    start: 'Start recording',
    process: 'Process',
    retry: 'Retry',
    download: 'Download audio',
    remove: 'Delete from device',
    remove_title: 'Delete the recording from this device?',
    remove_completed: 'The file “{{name}}” will be deleted from disk. The transcript stays in the workspace.',
    remove_other: 'The file “{{name}}” will be deleted from disk for good.',
    folder_title: 'Where to send',
    folder_all: 'All recordings',
    shortfall: 'About {{minutes}} min short',
    top_up: 'Top up minutes',
    upgrade: 'Upgrade plan',
    distributed:
      'Minutes in this workspace are distributed among members. Ask the owner — buying minutes will not help here',
    size_mb: 'MB',
    size_gb: 'GB',
  },
};
