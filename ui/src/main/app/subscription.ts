// The subscription set-up of a newly signed-in user: the free plan when there is none, and
// whether the service sells subscriptions at all.
export function useSubscriptionSetup(): void {}
