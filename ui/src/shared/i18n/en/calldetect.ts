// The call prompt window.
export default {
  detected: {
    title: 'Call started',
    record: 'Record',
    skip: 'Skip',
    ignoreFor: "Don't suggest for {{app}}",
    ignoreConfirm: 'Stop suggesting recordings for {{app}}?',
    ignoreYes: "Don't suggest",
    cancel: 'Cancel',
  },
  ended: {
    title: 'The call ended',
    sub: 'Recording is still running',
    stop: 'Stop',
    continue: 'Keep recording',
  },
  started: {
    title: 'Recording started',
    cancel: 'Cancel recording',
  },
  error: 'Failed to start recording',
  error_updating: 'The app is updating — recording is unavailable until it restarts',
  platforms: {
    telemost: 'Telemost',
    mtslink: 'MTS Link',
    vkcalls: 'VK Calls',
  },
  apps: {
    yandexBrowser: 'Yandex Browser',
  },
  limit_finished: {
    title: 'Recording saved ({{duration}})',
    sub: 'Plan limit reached. The recording was submitted for processing.',
    sub_disk: 'Out of disk space. The recording was submitted for processing.',
    sub_cooldown: 'Plan limit · next recording in 10 min',
    hide: 'Hide',
  },
  unprotected: {
    title: 'Recording is no longer free',
    sub: 'Session was interrupted — minutes will be charged.',
    continue: 'Continue',
    stop: 'Stop',
  },
  cooldown: {
    title: 'Recording in {{time}}',
    sub: 'free plan',
    subscribe: 'Subscribe',
    hide: 'Hide',
  },
  resumed: {
    title: 'Ready to record',
    sub: 'The {{app}} call is still on',
    sub_generic: 'The call is still on',
  },
};
