// The banner of a workspace where the user cannot record or upload: no subscription, or no seat.
export function GateBanner() {
  return null;
}
