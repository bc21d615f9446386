// The subscription gate, the paywall, access and cooldown dialogs and the profile block.
export default {
  gate: {
    no_subscription: 'Recording is unavailable: the workspace “{{org}}” has no subscription.',
    no_seat: 'Recording is unavailable: you have no seat in the workspace “{{org}}”.',
  },
};
