// The dialogs over every view: the paywall of a feature, the access dialog of a closed
// recording and the recording cooldown.
export function BillingDialogs() {
  return null;
}
