// The release notes view.
export default {
  title: 'What’s new',
  current: 'Current version',
  more: 'Show more',
  retry: 'Retry',
  empty: 'No release notes yet',
};
