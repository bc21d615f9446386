// The recordings list, the player and (from conferencesView) the recording view.
import view from './conferencesView';

export default {
  ...view,
  untitled: 'Untitled',
  chip: {
    recording: 'Recording',
    paused: 'Paused',
    saving: 'Saving...',
  },
  list: {
    load_failed: 'Couldn’t load the recordings',
    retry: 'Retry',
    empty: 'Nothing found',
    empty_folder: 'No recordings in this folder yet',
  },
  draft_state: {
    uploading: 'uploading {{percent}}%',
    processing: 'sent, processing',
    done: 'processed',
    suspect: 'integrity in question',
    not_sent: 'not sent',
  },
  draft_error: {
    minutes_not_enough: 'Not enough minutes',
    send_not_started: 'Not sent',
    upload_stalled: 'The upload got stuck',
    upload_interrupted: 'The upload was interrupted',
    recording_missing: 'The recording file was not found',
    max_file_duration_exceeded: 'The server refused the recording: it is over the length limit (5 hours)',
    organization_subscription_required: 'The target workspace has no subscription — subscribe and send again.',
    seat_required: 'You have no seat in the target workspace’s subscription — ask the owner for a seat and send again.',
    order_gone: 'The recording was deleted on the server',
    network: 'No connection to the server — we’ll retry when it’s back',
    target_not_found: 'The target workspace or folder is unavailable — check them and send again',
    no_own_workspace: 'Couldn’t tell which workspace to send to — refresh the workspaces and try again',
    other: 'Error',
  },
  draft: {
    title: 'Recording',
    recorded_at: 'Recorded: {{date}}',
    failed: 'Error',
  },
};
