// The recordings list.
export default {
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
};
