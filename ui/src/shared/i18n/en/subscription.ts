// Subscriptions and seats.
export default {
  gate: {
    no_subscription: 'Recording is unavailable: the workspace “{{org}}” has no subscription.',
    no_seat: 'Recording is unavailable: you have no seat in the workspace “{{org}}”.',
  },
};
